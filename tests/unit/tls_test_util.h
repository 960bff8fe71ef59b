// Helpers for the TLS and HTTP/2 tests: a TLS server on a loopback port with
// certificates made at test time, a capture of standard error (where the
// server logs), and a raw OpenSSL client that shows what libcurl hides
// (alerts received, the CA names of the certificate request, ALPN) and can
// speak HTTP/2 frames by hand.
#pragma once

#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "lib/http/tls.h"
#include "support/pki.h"
#include "support/stderr_capture.h"
#include "support/test_server.h"
#include "support/tempdir.h"

namespace tlstest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Server TLS settings from a key pair on disk and the CA certificates of
// `clientCAs`, in that order.
inline std::shared_ptr<lib::http::TLSSettings> settingsFor(const testsupport::Cert& server,
                                                           const std::vector<testsupport::Cert>& clientCAs) {
  auto s = std::make_shared<lib::http::TLSSettings>();
  auto kp = lib::http::loadX509KeyPair(server.chainFile, server.keyFile);
  if (!kp) {
    ADD_FAILURE() << kp.error().message();
    return s;
  }
  s->certificate = std::move(*kp);
  for (const auto& ca : clientCAs) s->clientCAs.appendCertsFromPEM(ca.certPEM());
  return s;
}

// A TLS server on 127.0.0.1, serving from construction until destruction.
class TLSServer : public testsupport::TestServer {
 public:
  TLSServer(lib::http::Handler handler, std::shared_ptr<lib::http::TLSSettings> tls, lib::http::Limits limits = {},
            const Tweak& tweak = nullptr)
      : TestServer(std::move(handler), limits, std::move(tls), tweak) {}
};

using testsupport::StderrCapture;

// A TCP connection to 127.0.0.1:port with bounded sends and receives; -1
// when it cannot connect.
inline int dialLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// TLS alert descriptions.
enum Alert : int {
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kCertificateExpired = 45,
  kUnknownCA = 48,
  kProtocolVersion = 70,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
};

struct ClientOptions {
  std::string certFile;  // chain file; empty: no client certificate
  std::string keyFile;
  std::vector<std::string> alpn{};  // empty: no ALPN extension
  int minVersion = 0;             // TLS1_2_VERSION ...; 0: library default
  int maxVersion = 0;
  bool allowLegacy = false;  // security level 0, so TLS 1.0 and 1.1 are possible
  SSL_SESSION* resume = nullptr;  // a session to offer for resumption
  // When not 0, the client's first write (its hello) goes out in two parts,
  // this many bytes first and the rest a moment later.
  size_t splitFirstWrite = 0;
};

// A filter under the client's TLS connection that sends its first write in
// two parts with a pause between; everything else passes straight through.
class SplitFirstWrite {
 public:
  // Pushes the filter onto `next`; the returned chain belongs to the caller.
  static BIO* over(BIO* next, size_t split) {
    BIO* b = BIO_new(method());
    BIO_set_data(b, new SplitFirstWrite{split});
    BIO_set_init(b, 1);
    return BIO_push(b, next);
  }

 private:
  explicit SplitFirstWrite(size_t split) : split_(split) {}

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "split first write");
      BIO_meth_set_write(bm, write);
      BIO_meth_set_read(bm, read);
      BIO_meth_set_ctrl(bm, ctrl);
      BIO_meth_set_destroy(bm, destroy);
      return bm;
    }();
    return m;
  }
  static int write(BIO* b, const char* data, int len) {
    auto* self = static_cast<SplitFirstWrite*>(BIO_get_data(b));
    BIO* next = BIO_next(b);
    const int first = static_cast<int>(self->split_);
    if (self->done_ || len <= first) return BIO_write(next, data, len);
    self->done_ = true;
    // The socket under this blocks, so each part goes out whole or fails.
    if (BIO_write(next, data, first) != first) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int rest = BIO_write(next, data + first, len - first);
    return rest == len - first ? len : -1;
  }
  static int read(BIO* b, char* out, int len) {
    int n = BIO_read(BIO_next(b), out, len);
    BIO_clear_retry_flags(b);
    BIO_copy_next_retry(b);
    return n;
  }
  static long ctrl(BIO* b, int cmd, long num, void* ptr) { return BIO_ctrl(BIO_next(b), cmd, num, ptr); }
  static int destroy(BIO* b) {
    delete static_cast<SplitFirstWrite*>(BIO_get_data(b));
    BIO_set_data(b, nullptr);
    return 1;
  }

  size_t split_;
  bool done_ = false;
};

// One TLS connection made with OpenSSL directly; the server certificate is
// not checked (these tests are about the server's checks).
class RawTLSClient {
 public:
  RawTLSClient(unsigned short port, const ClientOptions& o) {
    // Writing to a connection the server closed must fail, not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* c = ctx_.get();
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    if (o.allowLegacy) {
      SSL_CTX_set_security_level(c, 0);
      SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
    }
    if (o.minVersion) SSL_CTX_set_min_proto_version(c, o.minVersion);
    if (o.maxVersion) SSL_CTX_set_max_proto_version(c, o.maxVersion);
    if (!o.certFile.empty()) {
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(c, o.certFile.c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(c, o.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
    }
    if (!o.alpn.empty()) {
      std::string wire;
      for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
      SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    SSL_CTX_set_info_callback(c, onInfo);
    fd_ = dialLoopback(port);
    if (fd_ < 0) return;
    ssl_.reset(SSL_new(c));
    SSL_set_app_data(ssl_.get(), this);
    if (o.splitFirstWrite > 0) {
      BIO* chain = SplitFirstWrite::over(BIO_new_socket(fd_, BIO_NOCLOSE), o.splitFirstWrite);
      SSL_set_bio(ssl_.get(), chain, chain);
    } else {
      SSL_set_fd(ssl_.get(), fd_);
    }
    if (o.resume) SSL_set_session(ssl_.get(), o.resume);
    connected_ = SSL_connect(ssl_.get()) == 1;
    if (connected_) captureCANames();
  }
  ~RawTLSClient() {
    // Freed without a shutdown OpenSSL would mark the session unresumable;
    // a quiet one sends nothing the server would have to read.
    if (connected_ && !notified_) {
      SSL_set_quiet_shutdown(ssl_.get(), 1);
      SSL_shutdown(ssl_.get());
    }
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  RawTLSClient(const RawTLSClient&) = delete;
  RawTLSClient& operator=(const RawTLSClient&) = delete;

  // Whether the client side of the handshake finished. Under TLS 1.3 the
  // server checks the client certificate after that, so a refusal shows up
  // as an alert on the first read.
  bool connected() const { return connected_; }
  // Alert descriptions received (the numbers of RFC 8446 section 6).
  const std::vector<int>& alertsReceived() const { return alerts_; }
  bool receivedAlert(int desc) const {
    for (int a : alerts_) {
      if (a == desc) return true;
    }
    return false;
  }
  std::string alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  // The acceptable CA subjects of the server's certificate request, one-line
  // form ("O = Test Lab, CN = admin-ca").
  const std::vector<std::string>& caNames() const { return caNames_; }
  int version() const { return SSL_version(ssl_.get()); }
  // How many certificates the server sent.
  int serverChainLength() const {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    return chain ? sk_X509_num(chain) : 0;
  }
  bool resumed() const { return SSL_session_reused(ssl_.get()) == 1; }
  // The server certificate's subject, one-line form ("O = Test Lab, CN =
  // localhost"), and its serial number in hex.
  std::string serverSubject() const {
    X509* x = SSL_get0_peer_certificate(ssl_.get());
    if (!x) return {};
    char buf[512] = {};
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(x), 0, XN_FLAG_ONELINE);
    int n = BIO_read(bio.get(), buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
  }
  std::string serverSerial() const {
    X509* x = SSL_get0_peer_certificate(ssl_.get());
    if (!x) return {};
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(x), nullptr), BN_free);
    char* hex = BN_bn2hex(bn.get());
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    return out;
  }
  // Whether the server's close_notify has arrived.
  bool receivedCloseNotify() const { return (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0; }
  // Sends close_notify, so that the server sees the connection end cleanly.
  void closeNotify() {
    if (!connected_) return;
    SSL_shutdown(ssl_.get());
    notified_ = true;
  }
  // The session to resume later (the caller frees it with SSL_SESSION_free).
  SSL_SESSION* session() const { return SSL_get1_session(ssl_.get()); }

  bool write(std::string_view data) {
    return connected_ && SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // Reads what arrives within `timeout`; stops early when the connection
  // ends (closed() then tells).
  std::string read(Millis timeout = 3000ms, size_t atLeast = SIZE_MAX) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (!closed_ && out.size() < atLeast && Clock::now() < deadline) {
      if (SSL_pending(ssl_.get()) == 0) {
        pollfd p{fd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      }
      char buf[16384];
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_.get(), n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) closed_ = true;
    }
    ERR_clear_error();
    return out;
  }
  bool closed() const { return closed_; }

 private:
  static void onInfo(const SSL* ssl, int where, int ret) {
    if ((where & SSL_CB_READ_ALERT) == 0) return;
    auto* self = static_cast<RawTLSClient*>(SSL_get_app_data(ssl));
    if (self) self->alerts_.push_back(ret & 0xff);
  }
  void captureCANames() {
    STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl_.get());
    for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
      char buf[512];
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
      X509_NAME_print_ex(bio.get(), sk_X509_NAME_value(names, i), 0, XN_FLAG_ONELINE);
      int n = BIO_read(bio.get(), buf, sizeof buf);
      caNames_.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
  }

  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool notified_ = false;  // close_notify sent
  std::vector<int> alerts_;
  std::vector<std::string> caNames_;
};

// The certificates most tests need, made once per test in a scratch folder.
struct Certs {
  testsupport::TempDir dir;
  testsupport::CertFactory pki{dir.path()};
  testsupport::Cert adminCA = pki.ca("admin-ca");
  testsupport::Cert fleetCA = pki.ca("fleet-ca");
  testsupport::Cert server = pki.server(adminCA);
  testsupport::Cert alice = pki.leaf(adminCA, "alice", {.commonNames = {"alice"}});
};

}  // namespace tlstest
