// The bounds of an HTTP/1.x request against the real binary: header fields
// of any length up to the header block limit are served and one byte more
// is answered 431; requests the server refuses are answered, never logged;
// and clients that send endless chunk-size lines, chunk extensions or
// trailers are answered 400 while the service's memory stays flat and other
// clients' health checks go on, in lab mode and over TLS.
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDesired1 = "/api/hosts/a1b2c3d4e5f60001/desired";
constexpr size_t kHeadLimit = (1u << 20) + 4096;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine and adds redzones.
constexpr size_t kMemoryBound = 1024u << 20;
#elif defined(__SANITIZE_THREAD__)
constexpr size_t kMemoryBound = 400u << 20;
#else
constexpr size_t kMemoryBound = 100u << 20;
#endif

size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

std::string mb(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

// A GET whose head is exactly `size` bytes, made up by one field's value.
std::string headOfSize(size_t size, std::string_view target = "/healthz") {
  std::string start = "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nX-Big: ";
  return start + std::string(size - start.size() - 4, 'v') + "\r\n\r\n";
}

// --- Clients that send raw bytes, plain or over TLS --------------------------

class Wire {
 public:
  virtual ~Wire() = default;
  // Sends all of `data`; false once the connection is gone.
  virtual bool write(std::string_view data) = 0;
  // What arrives within `timeout` (none: only what is there already); sets
  // closed() when the connection ends.
  virtual std::string read(std::chrono::milliseconds timeout) = 0;
  bool closed() const { return closed_; }

 protected:
  // A blocking socket whose sends and receives give up after 3 s.
  static int dial(uint16_t port) {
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
  static bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }
  bool closed_ = false;
};

class PlainWire final : public Wire {
 public:
  explicit PlainWire(uint16_t port) : fd_(dial(port)) {}
  ~PlainWire() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  std::string read(std::chrono::milliseconds timeout) override {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (!closed_) {
      auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!readable(fd_, out.empty() ? left : 0ms)) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

// HTTP/1.1 over TLS with a client certificate; the server's certificate is
// not checked.
class TLSWire final : public Wire {
 public:
  TLSWire(uint16_t port, SSL_CTX* ctx) : fd_(dial(port)) {
    if (fd_ < 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TLSWire() override {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  bool write(std::string_view data) override {
    bool sent = SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
    ERR_clear_error();
    return sent;
  }
  std::string read(std::chrono::milliseconds timeout) override {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (!closed_) {
      auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (SSL_pending(ssl_) == 0 && !readable(fd_, out.empty() ? left : 0ms)) break;
      char buf[4096];
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) closed_ = true;
      if (!closed_ && out.empty() && Clock::now() < deadline) continue;
      break;
    }
    ERR_clear_error();
    return out;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

// /healthz again and again on one kept-alive connection, timed, until
// stopped.
class HealthProbe {
 public:
  struct TLSFiles {
    std::string ca, cert, key;
  };
  HealthProbe(std::string url, std::optional<TLSFiles> tls) : url_(std::move(url)), tls_(std::move(tls)) {}
  ~HealthProbe() { stop(); }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  size_t failures() const { return failures_; }
  std::string summary() const {
    std::vector<double> v = millis_;
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu requests (%zu failed), p50 %.2f ms, p99 %.2f ms, max %.2f ms", v.size(),
                  failures_, at(0.5), at(0.99), v.empty() ? 0.0 : v.back());
    return buf;
  }

 private:
  void run() {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    if (tls_) {
      curl_easy_setopt(e, CURLOPT_CAINFO, tls_->ca.c_str());
      curl_easy_setopt(e, CURLOPT_SSLCERT, tls_->cert.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, tls_->key.c_str());
    }
    curl_easy_perform(e);  // the connection is made before the first timed request
    while (running_) {
      auto t0 = Clock::now();
      long status = 0;
      if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      millis_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (status != 200) ++failures_;
      std::this_thread::sleep_for(2ms);
    }
    curl_easy_cleanup(e);
  }

  std::string url_;
  std::optional<TLSFiles> tls_;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::vector<double> millis_;
  size_t failures_ = 0;
};

// --- Header blocks -----------------------------------------------------------

class RequestBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    inventory = dir.file("inventory.json");
    auto s = LabService::start(inventory, {{"KORVANE_SEED", "true"}});
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  // The answer's head and whether the connection then closed.
  ReadResult exchange(const std::string& request) {
    auto c = RawConn::dial(svc->port(), 2s);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    (void)c->send(request, 5s);  // the server may answer and close before all is sent
    ReadResult r = c->readUntil("\r\n\r\n", 5s);
    ReadResult rest = c->readUntilClose(r.data.find("Connection: close") != std::string::npos ? 3s : 100ms);
    r.data += rest.data;
    r.closed = rest.closed;
    return r;
  }

  TempDir dir;
  std::string inventory;
  std::unique_ptr<LabService> svc;
};

TEST_F(RequestBounds, HeaderFieldsOfAnyLengthUpToTheBlockLimit) {
  struct Case {
    const char* what;
    std::string request;
    std::string statusLine;
    bool closes;
  } cases[] = {
      {"a 70 KB field", headOfSize(70 * 1000), "HTTP/1.1 200 OK", false},
      {"one field, the head at the limit", headOfSize(kHeadLimit), "HTTP/1.1 200 OK", false},
      {"one byte over", headOfSize(kHeadLimit + 1), "HTTP/1.1 431 Request Header Fields Too Large", true},
      {"far over", headOfSize(4 * kHeadLimit), "HTTP/1.1 431 Request Header Fields Too Large", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ReadResult r = exchange(k.request);
    EXPECT_TRUE(r.data.starts_with(k.statusLine + "\r\n")) << r.data.substr(0, 200);
    EXPECT_EQ(r.data.find("\r\nConnection: close\r\n") != std::string::npos, k.closes) << r.data.substr(0, 200);
    if (k.closes) {
      EXPECT_TRUE(r.closed);
    }
  }

  // A change with a long field is saved and answered like any other.
  const std::string body = "{\"target_version\": \"big-cookie\"}";
  ReadResult r = exchange(std::string("PUT ") + kDesired1 + " HTTP/1.1\r\nHost: t\r\nCookie: " +
                          std::string(200 * 1000, 'c') + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
  EXPECT_TRUE(r.data.starts_with("HTTP/1.1 200 OK\r\n")) << r.data.substr(0, 200);
  EXPECT_NE(readTextFile(inventory).find("\"target_version\": \"big-cookie\""), std::string::npos);
  EXPECT_EQ(svc->process().log().find("fault"), std::string::npos) << svc->process().log();
}

// What the server refuses is answered and is no fault of the service: the
// log stays as it was.
TEST_F(RequestBounds, RefusedRequestsAreAnsweredAndNotLogged) {
  const std::string chunkedPut =
      std::string("PUT ") + kDesired1 + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"folded line", "GET /healthz HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape", "GET /api/hosts/%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"other major version", "GET /healthz HTTP/2.0\r\nHost: t\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"bad chunk size", chunkedPut + "zz\r\n", "HTTP/1.1 400 Bad Request"},
      {"long chunk extension", chunkedPut + "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"head over the limit", headOfSize(kHeadLimit + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  const std::string before = svc->process().log();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ReadResult r = exchange(k.request);
    EXPECT_TRUE(r.data.starts_with(std::string(k.statusLine) + "\r\n")) << r.data.substr(0, 200);
    EXPECT_NE(r.data.find("\r\nConnection: close\r\n"), std::string::npos);
  }
  // One more request, so that anything logged on the way is in by now.
  EXPECT_TRUE(exchange("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n").data.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(svc->process().log(), before);
}

// --- Endless chunk lines -----------------------------------------------------

// Each attack sends a chunked PUT and then `endless` again and again, as
// fast as the server takes it, until it is answered.
struct Attack {
  const char* what;
  std::string start;  // after the head
  char endless;
};
const Attack kAttacks[] = {
    {"leading zeros", "", '0'},
    {"chunk extension", "1;", 'e'},
    {"trailer", "0\r\nX-Trailer: ", 't'},
};

struct AttackTally {
  size_t answered400 = 0;
  size_t other = 0;  // another answer, none, or no connection
  std::string lastOther;
};

template <class Dial>
void attack(const Attack& a, Dial dial, Clock::time_point until, AttackTally& tally) {
  const std::string head =
      std::string("PUT ") + kDesired1 + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + a.start;
  const std::string block(16384, a.endless);
  while (Clock::now() < until) {
    auto w = dial();
    if (!w) {
      ++tally.other;
      tally.lastOther = "no connection";
      continue;
    }
    std::string in;
    bool sent = w->write(head);
    while (sent && in.find("\r\n\r\n") == std::string::npos && !w->closed() && Clock::now() < until + 5s) {
      sent = w->write(block);
      in += w->read(0ms);
    }
    if (in.find("\r\n\r\n") == std::string::npos) in += w->read(2s);
    if (in.starts_with("HTTP/1.1 400 Bad Request\r\n") && in.find("\r\nConnection: close\r\n") != std::string::npos) {
      ++tally.answered400;
    } else {
      ++tally.other;
      tally.lastOther = in.substr(0, 120);
    }
  }
}

// Runs every attack from `perKind` clients at once for `duration` while
// /healthz is probed and the service's memory sampled; checks that every
// attack was answered 400, that the memory stayed within the bound, and
// that no health check failed.
template <class Dial>
void attackAll(pid_t pid, Dial dial, HealthProbe& probe, const char* mode) {
  constexpr size_t kPerKind = 2;
  constexpr auto kFor = 2s;
  probe.start();
  std::this_thread::sleep_for(200ms);
  const size_t idle = residentBytes(pid);
  std::vector<AttackTally> tallies(std::size(kAttacks) * kPerKind);
  std::vector<std::thread> attackers;
  const auto until = Clock::now() + kFor;
  for (size_t i = 0; i < tallies.size(); ++i) {
    attackers.emplace_back([&, i] { attack(kAttacks[i / kPerKind], dial, until, tallies[i]); });
  }
  size_t peak = idle;
  while (Clock::now() < until) {
    peak = std::max(peak, residentBytes(pid));
    std::this_thread::sleep_for(10ms);
  }
  for (auto& t : attackers) t.join();
  probe.stop();
  peak = std::max(peak, residentBytes(pid));
  std::printf("[ figures  ] %s, %zu attackers for %lld ms: resident %s idle, peak %s; /healthz %s\n", mode,
              tallies.size(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kFor).count()),
              mb(idle).c_str(), mb(peak).c_str(), probe.summary().c_str());
  for (size_t i = 0; i < tallies.size(); ++i) {
    SCOPED_TRACE(std::string(kAttacks[i / kPerKind].what) + ", attacker " + std::to_string(i % kPerKind));
    std::printf("[ figures  ]   %s: %zu answered 400\n", kAttacks[i / kPerKind].what, tallies[i].answered400);
    EXPECT_GT(tallies[i].answered400, 0u);
    EXPECT_EQ(tallies[i].other, 0u) << tallies[i].lastOther;
  }
  EXPECT_LT(peak, idle + kMemoryBound);
  EXPECT_EQ(probe.failures(), 0u);
}

TEST_F(RequestBounds, EndlessChunkLinesAreAnsweredWithMemoryFlat) {
  HealthProbe probe(svc->url("/healthz"), std::nullopt);
  const pid_t pid = svc->process().pid();
  const uint16_t port = svc->port();
  attackAll(
      pid,
      [port]() -> std::unique_ptr<Wire> {
        auto w = std::make_unique<PlainWire>(port);
        if (!w->ok()) return nullptr;
        return w;
      },
      probe, "lab mode");
  EXPECT_EQ(svc->process().log().find("fault"), std::string::npos) << svc->process().log();
}

TEST(RequestBoundsTLS, EndlessChunkLinesAreAnsweredWithMemoryFlat) {
  ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the server closed fails
  TempDir dir;
  const std::string inventory = dir.file("inventory.json");
  CertFactory factory(dir.path());
  Cert ca = factory.ca("admin-ca");
  Cert server = factory.server(ca, "server");
  Cert alice = factory.leaf(ca, "alice");
  const uint16_t port = freePort();
  auto proc = startKorvane({{"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
                            {"KORVANE_INVENTORY", inventory},
                            {"KORVANE_SEED", "true"},
                            {"KORVANE_ADMIN_CERT", server.chainFile},
                            {"KORVANE_ADMIN_KEY", server.keyFile},
                            {"KORVANE_ADMIN_CLIENT_CA", ca.certFile}});
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(waitForPort(port, kStartTimeout)) << (*proc)->log();

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // A read that finds only a session ticket comes back rather than waiting
  // for an answer that comes only once more is sent.
  SSL_CTX_clear_mode(ctx.get(), SSL_MODE_AUTO_RETRY);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), alice.chainFile.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), alice.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
  static const unsigned char kHTTP11[] = "\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx.get(), kHTTP11, sizeof kHTTP11 - 1);

  HealthProbe probe("https://127.0.0.1:" + std::to_string(port) + "/healthz",
                    HealthProbe::TLSFiles{ca.certFile, alice.certFile, alice.keyFile});
  attackAll(
      (*proc)->pid(),
      [port, c = ctx.get()]() -> std::unique_ptr<Wire> {
        auto w = std::make_unique<TLSWire>(port, c);
        if (!w->ok()) return nullptr;
        return w;
      },
      probe, "TLS, HTTP/1.1");
  EXPECT_EQ((*proc)->log().find("fault"), std::string::npos) << (*proc)->log();
}

}  // namespace
