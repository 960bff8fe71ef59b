// Temporary stand-ins for the TLS and HTTP/2 parts of the server, so that the
// plaintext server links while those parts are written. Replaced wholesale.
#include "lib/http/connection.h"

namespace lib::http {
struct KeyPair::Impl {};
KeyPair::KeyPair() = default;
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;
struct CertPool::Impl {};
CertPool::CertPool() = default;
CertPool::~CertPool() = default;
CertPool::CertPool(CertPool&&) noexcept = default;
CertPool& CertPool::operator=(CertPool&&) noexcept = default;
bool CertPool::appendCertsFromPEM(std::string_view) { return false; }
size_t CertPool::size() const { return 0; }
Result<KeyPair> loadX509KeyPair(const std::string&, const std::string&) {
  return fail("TLS is not available yet");
}
namespace detail {
void runTLS(TCPStream, std::shared_ptr<const ServeContext>, ConnInfo) {}
void runHTTP2(TLSStream, std::shared_ptr<const ServeContext>, ConnInfo) {}
Result<std::shared_ptr<boost::asio::ssl::context>> newServerContext(const TLSSettings&) {
  return fail("TLS is not available yet");
}
}  // namespace detail
}  // namespace lib::http
