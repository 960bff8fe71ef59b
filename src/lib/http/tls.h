// TLS settings for the server: the key pair it presents, the pool of CA
// certificates that client certificates must chain to, and the PEM loading
// that builds both. The server turns TLSSettings into an OpenSSL context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

struct ssl_st;  // OpenSSL's SSL

namespace lib::http {

// A certificate chain (leaf first) and the matching private key.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(KeyPair&&) noexcept;
  KeyPair& operator=(KeyPair&&) noexcept;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// CA certificates in the order they were added, each at most once.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(CertPool&&) noexcept;
  CertPool& operator=(CertPool&&) noexcept;
  // Adds every CERTIFICATE block without PEM headers that parses; others are
  // skipped. Returns whether at least one certificate was parsed.
  bool appendCertsFromPEM(std::string_view pem);
  size_t size() const;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Loads the chain from `certFile` (every CERTIFICATE block, in order) and the
// key from `keyFile` (the first "PRIVATE KEY" block: PKCS#1 RSA, PKCS#8 or
// SEC1 EC), and checks that the key matches the first certificate. File read
// errors are returned unchanged.
Result<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// Server TLS: TLS 1.2-1.3, a client certificate required and verified against
// clientCAs, ALPN "h2" then "http/1.1" with the server's preference deciding.
struct TLSSettings {
  KeyPair certificate;
  CertPool clientCAs;
};

namespace detail {

// Makes the client certificate check on `ssl` write why it refused the
// certificate into `*reason`, as the handshake error log line words it
// ("tls: failed to verify certificate: x509: ..."). `reason` must outlive
// the handshake; null stops the reporting.
void reportVerifyFailureTo(ssl_st* ssl, std::string* reason);

// Makes the library context that `ssl`'s server context was made in the
// calling thread's default, so that what the TLS library decodes without
// naming a context (a session read back, for one) stays within the thread's
// own context instead of contending with the other I/O threads for the
// process-wide one. Cheap when it already is.
void useLibraryContextOf(ssl_st* ssl);
// Gives the calling thread its previous default library context back; a
// thread that served TLS connections calls this before their contexts go.
void leaveLibraryContext();

}  // namespace detail
}  // namespace lib::http
