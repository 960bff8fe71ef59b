// The first moments of a connection on the TLS port: recognising plaintext
// HTTP sent there by mistake, the handshake within the header time limit,
// the log line and the count of a failed handshake, and the hand-off to
// HTTP/2 or HTTP/1.1 as ALPN agreed.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "lib/http/connection.h"
#include "lib/http/stats.h"

namespace lib::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

constexpr std::string_view kPlaintextAnswer =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

constexpr size_t kSniffBytes = 5;  // one TLS record header
// The first read takes what has arrived up to this much: usually the whole
// client hello, which then goes to the handshake without a second read.
constexpr size_t kFirstReadBytes = 2048;

// The first bytes of an HTTP/1.x request line, as far as five bytes tell.
bool looksLikeHTTP(std::string_view first) {
  for (std::string_view p : {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"}) {
    if (first == p) return true;
  }
  return false;
}

constexpr unsigned char kHandshakeRecord = 0x16;

// How long the plaintext answer waits for the client to finish sending.
constexpr std::chrono::seconds kLinger{1};

// The subject's last common-name attribute, as UTF-8; empty when none.
std::string lastCommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last)));
  if (n < 0) return {};
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(utf8, [](unsigned char* p) { OPENSSL_free(p); });
  return std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
}

TLSState stateOf(SSL* ssl) {
  TLSState st;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  if (proto) st.negotiatedProtocol.assign(reinterpret_cast<const char*>(proto), len);
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    st.peerCertificatePresent = true;
    st.peerCommonName = lastCommonName(peer);
  }
  return st;
}

using stats::HandshakeFailure;

// The handshake failure as monitoring counts it.
HandshakeFailure handshakeFailureKind(const std::string& verifyFailure, const error_code& ec) {
  if (!verifyFailure.empty()) return HandshakeFailure::kBadCertificate;
  if (ec == beast::error::timeout) return HandshakeFailure::kTimeout;
  if (ec.category() != asio::error::get_ssl_category()) return HandshakeFailure::kOther;
  auto code = static_cast<unsigned long>(ec.value());
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return HandshakeFailure::kOther;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return HandshakeFailure::kNoCertificate;
    case SSL_R_NO_APPLICATION_PROTOCOL:
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
      return HandshakeFailure::kProtocol;
    default:
      return HandshakeFailure::kOther;
  }
}

// The handshake failure as the log line words it.
std::string handshakeErrorText(const std::string& verifyFailure, const error_code& ec) {
  if (!verifyFailure.empty()) return verifyFailure;
  if (ec == beast::error::timeout) return "tls: handshake did not finish in time";
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  if (ec.category() != asio::error::get_ssl_category()) return ec.message();
  auto code = static_cast<unsigned long>(ec.value());
  if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(code)) {
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "tls: client didn't provide a certificate";
      case SSL_R_NO_APPLICATION_PROTOCOL:
        return "tls: client offered no application protocol this server speaks";
      case SSL_R_UNSUPPORTED_PROTOCOL:
        return "tls: client offered only unsupported versions";
      default:
        break;
    }
  }
  const char* reason = ERR_reason_error_string(code);
  return std::string("tls: ") + (reason ? reason : ec.message().c_str());
}

// One connection until the handshake is done; then it hands the stream on
// and goes away.
class TLSHandshake : public std::enable_shared_from_this<TLSHandshake> {
 public:
  TLSHandshake(TCPStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
               std::shared_ptr<ssl_ctx_st> tls)
      : tcp_(std::move(stream)),
        loop_(tcp_.get_executor()),
        ctx_(std::move(ctx)),
        info_(std::move(info)),
        tlsCtx_(std::move(tls)) {}

  void start() {
    // One deadline for sniffing and handshake together.
    tcp_.expires_after(ctx_->limits.readHeaderTimeout);
    readFirst();
  }

 private:
  // Reads until at least a record header's worth has arrived.
  void readFirst() {
    tcp_.async_read_some(asio::buffer(first_.data() + got_, first_.size() - got_),
                         [self = shared_from_this()](error_code ec, size_t n) {
                           self->got_ += n;
                           if (!ec && self->got_ < kSniffBytes) return self->readFirst();
                           self->onFirstBytes(ec);
                         });
  }

  void onFirstBytes(const error_code& ec) {
    if (ec) {
      const bool late = ec == beast::error::timeout;
      failed(late ? HandshakeFailure::kTimeout : HandshakeFailure::kOther,
             late ? "tls: handshake did not finish in time" : "EOF");
      return close(tcp_);
    }
    std::string_view first(first_.data(), kSniffBytes);
    if (static_cast<unsigned char>(first_[0]) != kHandshakeRecord) {
      if (looksLikeHTTP(first)) {
        stats::counters().handshakeFailures[static_cast<size_t>(HandshakeFailure::kPlaintext)]++;
        return answerPlaintext();
      }
      failed(HandshakeFailure::kPlaintext, "tls: first record does not look like a TLS handshake");
      return close(tcp_);
    }
    tls_.emplace(std::move(tcp_), std::move(tlsCtx_));
    reportVerifyFailureTo(tls_->native_handle(), &verifyFailure_);
    useLibraryContextOf(tls_->native_handle());
    tls_->async_handshake(std::string_view(first_.data(), got_),
                          [self = shared_from_this()](error_code hec) { self->onHandshake(hec); });
  }

  void answerPlaintext() {
    asio::async_write(tcp_, asio::buffer(kPlaintextAnswer), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return close(self->tcp_);
      // Closing with the rest of the request unread would reset the
      // connection and could destroy the answer before the client reads it;
      // end our side and drain briefly instead.
      error_code ignored;
      self->tcp_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      self->tcp_.expires_after(kLinger);
      self->drain();
    });
  }

  void drain() {
    tcp_.async_read_some(asio::buffer(first_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return close(self->tcp_);
      self->drain();
    });
  }

  void onHandshake(const error_code& ec) {
    // No certificate is checked after the handshake (no renegotiation, no
    // post-handshake authentication), and verifyFailure_ goes with this.
    reportVerifyFailureTo(tls_->native_handle(), nullptr);
    if (ec) {
      failed(handshakeFailureKind(verifyFailure_, ec), handshakeErrorText(verifyFailure_, ec));
      return close(beast::get_lowest_layer(*tls_));
    }
    stats::counters().handshakes++;
    // The next layer sets its own time limits.
    beast::get_lowest_layer(*tls_).expires_never();
    info_.tls = stateOf(tls_->native_handle());
    if (info_.tls->negotiatedProtocol == "h2") {
      runHTTP2(std::move(*tls_), std::move(ctx_), std::move(info_));
    } else {
      runHTTP1(std::move(*tls_), std::move(ctx_), std::move(info_), beast::flat_buffer());
    }
  }

  void failed(HandshakeFailure kind, const std::string& reason) {
    stats::counters().handshakeFailures[static_cast<size_t>(kind)]++;
    ctx_->handshakeLog->log("http: TLS handshake error from " + info_.remoteAddr + ": " + reason,
                            loop_);
  }

  static void close(TCPStream& s) {
    error_code ignored;
    s.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    s.close();
  }

  TCPStream tcp_;
  const asio::any_io_executor loop_;
  std::optional<TLSStream> tls_;
  std::shared_ptr<const ServeContext> ctx_;
  ConnInfo info_;
  std::shared_ptr<ssl_ctx_st> tlsCtx_;  // the loop's, until the handshake starts
  std::string verifyFailure_;   // why the client certificate was refused
  std::array<char, kFirstReadBytes> first_{};  // the first bytes read
  size_t got_ = 0;                             // how many of them
};

}  // namespace

void runTLS(TCPStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info, std::shared_ptr<ssl_ctx_st> tls) {
  std::make_shared<TLSHandshake>(std::move(stream), std::move(ctx), std::move(info), std::move(tls))->start();
}

}  // namespace lib::http::detail
