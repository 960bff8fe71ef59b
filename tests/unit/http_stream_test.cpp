// Streamed answer bodies and gzip answers, against a real server: the bytes
// and the framing over HTTP/1.1 (chunked or with a length), HTTP/1.0 (the
// close ends the body) and HTTP/2; gzip only when the client asks and the
// answer allows; HEAD with GET's headers and without making the body; a slow
// reader that the server runs only a few pieces ahead of, holding no thread;
// a client that goes away, whose body source is let go; a source that fails.
#include <curl/curl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.h"
#include "lib/http/compression.h"
#include "support/gunzip.h"
#include "lib/http/http.h"
#include "lib/http/query.h"
#include "support/http_client.h"
#include "tls_test_util.h"

namespace {

using namespace std::chrono_literals;
using lib::http::Request;
using lib::http::ResponseWriter;
using Clock = std::chrono::steady_clock;

// The bytes [from, from + n) of the endless text every test body is cut
// from: numbered lines, compressible as JSON is.
std::string pattern(size_t from, size_t n) {
  std::string out;
  out.reserve(n + 32);
  size_t line = from / 32;
  size_t skip = from % 32;
  while (out.size() < n + skip) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{\"line\": %08zu, \"ok\": true }\n", line++);  // 32 bytes
    out.append(buf, 32);
  }
  return out.substr(skip, n);
}

// What the sources of a test made, and how many are alive.
struct SourceStats {
  std::atomic<size_t> made{0};
  std::atomic<int> live{0};
  std::atomic<int> pieces{0};
};

// `total` bytes of the pattern from `from` on, in pieces of `piece`
// (parts made apart, with `apart`); throws when asked for piece number
// `failAt`.
class PatternSource final : public lib::http::BodySource {
 public:
  PatternSource(SourceStats& s, size_t from, size_t total, size_t piece, bool hint, int failAt, bool apart)
      : s_(s), at_(from), end_(from + total), piece_(piece), hint_(hint), failAt_(failAt), apart_(apart) {
    ++s_.live;
  }
  size_t parts() const override { return apart_ ? std::max<size_t>(1, (end_ - at_ + piece_ - 1) / piece_) : 0; }
  void makePart(size_t i, std::string& out, std::string* before) const override {
    ++s_.pieces;
    const size_t from = at_ + i * piece_;
    const size_t n = std::min(piece_, end_ - from);
    out += pattern(from, n);
    s_.made += n;
    if (before) *before = pattern(from - std::min<size_t>(from - at_, 300), std::min<size_t>(from - at_, 300));
  }
  ~PatternSource() override { --s_.live; }
  bool next(std::string& out) override {
    ++s_.pieces;
    if (asked_++ == failAt_) throw std::runtime_error("source broke");
    const size_t n = std::min(piece_, end_ - at_);
    out += pattern(at_, n);
    at_ += n;
    s_.made += n;
    return at_ < end_;
  }
  size_t sizeHint() const override { return hint_ ? end_ - at_ : 0; }

 private:
  SourceStats& s_;
  size_t at_;
  const size_t end_, piece_;
  const bool hint_;
  const int failAt_;
  const bool apart_;
  int asked_ = 0;
};

size_t param(const Request& r, const char* name, size_t def) {
  auto q = lib::http::parseQuery(r.rawQuery);
  if (!q) return def;
  for (const auto& p : *q) {
    if (p.name == name) return std::stoul(p.value);
  }
  return def;
}

// /stream?n=&piece=&hint=&prefix=&fail=&apart=   the pattern, streamed
// /buffered?n=                            the pattern, written at once
// /etag?n=, /encoded?n=                   the same, with an ETag or a coding of the handler's
// /put                                    a handler that runs on the pool
lib::http::Handler handler(SourceStats& stats) {
  return [&stats](ResponseWriter& w, Request& r) {
    const size_t n = param(r, "n", 0);
    w.header().set("Content-Type", "text/plain");
    if (r.path == "/stream") {
      const size_t prefix = std::min(param(r, "prefix", 0), n);
      if (prefix > 0) (void)w.write(pattern(0, prefix));
      w.stream(std::make_unique<PatternSource>(stats, prefix, n - prefix, param(r, "piece", 16384),
                                               param(r, "hint", 0) != 0,
                                               static_cast<int>(param(r, "fail", 1000000)),
                                               param(r, "apart", 0) != 0));
    } else if (r.path == "/buffered" || r.path == "/etag" || r.path == "/encoded") {
      if (r.path == "/etag") w.header().set("ETag", "\"v1\"");
      if (r.path == "/encoded") w.header().set("Content-Encoding", "br");
      (void)w.write(pattern(0, n));
    } else if (r.path == "/put") {
      (void)w.write("put\n");
    } else {
      w.writeHeader(404);
    }
  };
}

using testsupport::gunzip;

// One answer as the tests compare them, whatever the protocol.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, Date left out
  std::string body;
  bool chunked = false;
  bool closed = false;  // HTTP/1.x: the server closed after it

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Answer fromHTTP1(const httptest::Response& r, bool closed) {
  Answer a;
  a.status = r.status;
  for (const auto& [k, v] : r.headers) {
    if (lower(k) != "date") a.headers.emplace_back(lower(k), v);
  }
  a.body = r.body;
  a.chunked = r.chunked;
  a.closed = closed;
  return a;
}

Answer fromCurl(const testsupport::HttpResponse& r) {
  Answer a;
  a.status = static_cast<int>(r.status);
  for (const auto& [k, v] : r.headers) {
    if (lower(k) != "date") a.headers.emplace_back(lower(k), v);
  }
  a.body = r.body;
  return a;
}

class Streaming : public ::testing::Test {
 protected:
  enum class Proto { kHTTP1_0, kHTTP1_1, kHTTP2 };

  Answer fetch(Proto p, const std::string& method, const std::string& target, const std::string& acceptEncoding = "") {
    if (p == Proto::kHTTP2) {
      testsupport::HttpRequest req{
          .method = method, .url = tls.url(target), .version = testsupport::HttpVersion::kHTTP2};
      if (!acceptEncoding.empty()) req.headers.push_back("Accept-Encoding: " + acceptEncoding);
      req.caFile = certs.adminCA.certFile;
      req.certFile = certs.alice.certFile;
      req.keyFile = certs.alice.keyFile;
      return fromCurl(testsupport::perform(req));
    }
    httptest::Client c(plain.port());
    std::string v = p == Proto::kHTTP1_0 ? "HTTP/1.0" : "HTTP/1.1";
    std::string req = method + " " + target + " " + v + "\r\nHost: t\r\n";
    if (!acceptEncoding.empty()) req += "Accept-Encoding: " + acceptEncoding + "\r\n";
    req += "\r\n";
    if (!c.send(req)) return {};
    auto r = c.read(10000ms, method == "HEAD");
    if (!r) return {};
    return fromHTTP1(*r, c.closedWithin(p == Proto::kHTTP1_0 ? 2000ms : 100ms));
  }

  SourceStats stats;
  tlstest::Certs certs;
  testsupport::TestServer plain{handler(stats)};
  tlstest::TLSServer tls{handler(stats), tlstest::settingsFor(certs.server, {certs.adminCA})};
};

std::string protoName(int p) { return p == 0 ? "HTTP/1.0" : p == 1 ? "HTTP/1.1" : "HTTP/2"; }

TEST_F(Streaming, BodiesMatchTheirSourceInEveryFraming) {
  struct Case {
    std::string target;
    size_t n;
  };
  // Sizes on both sides of the length limit (2048) and the gzip threshold
  // (4096), pieces smaller and larger than the pump's slices, a prefix
  // written before the stream, buffered bodies that gzip makes pieces of.
  const Case cases[] = {
      {"/stream?n=0", 0},
      {"/stream?n=2048&piece=100", 2048},
      {"/stream?n=2049&piece=2049", 2049},
      {"/stream?n=4096&piece=1000&hint=1", 4096},
      {"/stream?n=4097&piece=4097", 4097},
      {"/stream?n=300000&piece=7000", 300000},
      {"/stream?n=300000&piece=100000&hint=1&prefix=70000", 300000},
      {"/stream?n=1000000&piece=65536&hint=1", 1000000},
      {"/stream?n=1000000&piece=30000&apart=1", 1000000},  // parts made apart
      {"/stream?n=1000000&piece=30000&hint=1&apart=1&prefix=100000", 1000000},
      {"/stream?n=3000&piece=1000&apart=1", 3000},
      {"/buffered?n=3000", 3000},
      {"/buffered?n=200000", 200000},
  };
  for (int p = 0; p < 3; ++p) {
    for (bool gz : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(protoName(p) + (gz ? " gzip " : " ") + c.target);
        Answer a = fetch(static_cast<Proto>(p), "GET", c.target, gz ? "gzip" : "");
        ASSERT_EQ(a.status, 200);
        const bool encoded = gz && c.n > lib::http::kCompressAbove;
        EXPECT_EQ(a.header("content-encoding"), encoded ? std::optional<std::string>("gzip") : std::nullopt);
        EXPECT_EQ(a.header("vary"), encoded ? std::optional<std::string>("Accept-Encoding") : std::nullopt);
        std::string body = a.body;
        if (encoded) {
          auto plainBody = gunzip(a.body);
          ASSERT_TRUE(plainBody.has_value()) << "not one gzip member";
          body = *plainBody;
        }
        EXPECT_EQ(body.size(), c.n);
        EXPECT_TRUE(body == pattern(0, c.n));
        // Content-Length only for short bodies as sent; then chunked on
        // HTTP/1.1, and the close on HTTP/1.0.
        const bool short_ = a.body.size() <= 2048;
        EXPECT_EQ(a.header("content-length"),
                  short_ ? std::optional<std::string>(std::to_string(a.body.size())) : std::nullopt);
        if (p == 1) {
          EXPECT_EQ(a.chunked, !short_);
          EXPECT_FALSE(a.closed);
        }
        if (p == 0) {
          EXPECT_EQ(a.header("connection"), short_ ? std::nullopt : std::optional<std::string>("close"));
          EXPECT_TRUE(a.closed);
        }
      }
    }
  }
}

TEST_F(Streaming, KeepAliveGoesOnAfterAStreamedAnswer) {
  httptest::Client c(plain.port());
  for (const char* target : {"/stream?n=100000&piece=3000", "/stream?n=100", "/buffered?n=9000"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(c.send(std::string("GET ") + target + " HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto r = c.read(5000ms);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_TRUE(c.send("GET /put HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.read(5000ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "put\n");
}

TEST_F(Streaming, GzipOnlyWhenAskedAndWhenTheAnswerAllows) {
  struct Case {
    std::string acceptEncoding;
    std::string target;
    bool gzip;
  };
  const Case cases[] = {
      {"", "/buffered?n=10000", false},
      {"gzip", "/buffered?n=10000", true},
      {"gzip;q=0", "/buffered?n=10000", false},
      {"br, deflate", "/buffered?n=10000", false},
      {"*", "/stream?n=10000", true},
      {"identity", "/stream?n=10000", false},
      {"gzip", "/buffered?n=4096", false},  // too small to bother
      {"gzip", "/etag?n=10000", false},     // the tag names the plain bytes
      {"gzip", "/encoded?n=10000", false},  // the handler's own coding
  };
  for (int p = 1; p < 3; ++p) {
    for (const Case& c : cases) {
      SCOPED_TRACE(protoName(p) + " [" + c.acceptEncoding + "] " + c.target);
      Answer a = fetch(static_cast<Proto>(p), "GET", c.target, c.acceptEncoding);
      ASSERT_EQ(a.status, 200);
      EXPECT_EQ(a.header("content-encoding").has_value(), c.gzip || c.target.starts_with("/encoded"));
      if (c.gzip) continue;
      // Not compressed: byte for byte what a client that asks nothing gets.
      Answer asked = fetch(static_cast<Proto>(p), "GET", c.target);
      EXPECT_EQ(a.headers, asked.headers);
      EXPECT_TRUE(a.body == asked.body);
    }
  }
}

TEST_F(Streaming, HeadHasGetsHeadersAndMakesNoMoreThanTheFramingNeeds) {
  struct Case {
    std::string target;
    std::string acceptEncoding;
    int maxPieces;  // the source's pieces a HEAD may make
  };
  const Case cases[] = {
      {"/stream?n=100000&piece=10000&hint=1", "", 0},             // the size tells it all
      {"/stream?n=3000000&piece=65536&hint=1", "gzip", 0},        // so large no compression brings it under 2048
      {"/stream?n=100000&piece=10000", "", 1},                    // unknown size: one piece shows it is long
      {"/stream?n=100000&piece=10000&hint=1", "gzip", 4},         // what it compresses to: a few pieces
      {"/stream?n=1000&piece=10000", "", 1},                      // short: the length, as GET
      {"/stream?n=0", "", 1},
      {"/buffered?n=10000", "gzip", 0},
      {"/buffered?n=1000", "", 0},
  };
  for (int p = 1; p < 3; ++p) {
    for (const Case& c : cases) {
      SCOPED_TRACE(protoName(p) + " [" + c.acceptEncoding + "] " + c.target);
      const int before = stats.pieces.load();
      Answer head = fetch(static_cast<Proto>(p), "HEAD", c.target, c.acceptEncoding);
      const int made = stats.pieces.load() - before;
      Answer get = fetch(static_cast<Proto>(p), "GET", c.target, c.acceptEncoding);
      ASSERT_EQ(head.status, 200);
      EXPECT_EQ(head.body, "");
      EXPECT_LE(made, c.maxPieces);
      // HEAD carries the length only for a non-empty body, and no chunking,
      // as ever.
      auto want = get.headers;
      std::erase_if(want, [&](const auto& f) {
        return (get.body.empty() && f.first == "content-length") || f.first == "transfer-encoding";
      });
      EXPECT_EQ(head.headers, want);
    }
  }
  // Nothing of a HEAD's source outlives its answer.
  for (int i = 0; i < 100 && stats.live.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stats.live.load(), 0);
}

// --- Slow and vanishing clients ---------------------------------------------

// A raw HTTP/1.1 client with a small receive buffer (no autotuning), which
// reads an answer's bytes as slowly as it is told.
class SlowClient {
 public:
  explicit SlowClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rcv = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SlowClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  bool send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads up to `n` bytes; 0 at the end or on a time-out.
  size_t read(char* buf, size_t n) {
    ssize_t got = ::recv(fd_, buf, n, 0);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// How far the server may run ahead of a client that has stopped reading: the
// socket's send buffer (at most 4 MiB here), the client's receive buffer,
// the pump's window of pieces and a write in flight, with room to spare.
constexpr size_t kAheadBound = 6u << 20;

class SlowReaders : public ::testing::Test {
 protected:
  // One pool thread: a slow reader must not hold it.
  static void onePoolThread(lib::http::ServerConfig& cfg) { cfg.handlerThreads = 1; }

  SourceStats stats;
  tlstest::Certs certs;
  testsupport::TestServer plain{handler(stats), {}, nullptr, onePoolThread};
  tlstest::TLSServer tls{handler(stats), tlstest::settingsFor(certs.server, {certs.adminCA}), {}, onePoolThread};
};

TEST_F(SlowReaders, HTTP1ServerStaysAFewPiecesAheadAndHoldsNoThread) {
  constexpr size_t kTotal = 32u << 20;
  SlowClient c(plain.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send("GET /stream?n=" + std::to_string(kTotal) + "&piece=65536 HTTP/1.1\r\nHost: t\r\n\r\n"));
  size_t received = 0;
  size_t worstAhead = 0;
  bool putAnswered = false;
  std::vector<char> buf(64 * 1024);
  for (int i = 0;; ++i) {
    size_t n = c.read(buf.data(), buf.size());
    if (n == 0) break;
    received += n;
    worstAhead = std::max(worstAhead, stats.made.load() - std::min(stats.made.load(), received));
    if (i % 16 == 0) std::this_thread::sleep_for(3ms);
    if (!putAnswered && received > kTotal / 4) {
      // Halfway through, the one pool thread is free for other requests.
      auto t0 = Clock::now();
      auto r = httptest::roundTrip(plain.port(), "PUT /put HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, "put\n");
      EXPECT_LT(Clock::now() - t0, 2s);
      EXPECT_LT(stats.made.load(), kTotal) << "the whole body was made before the client took it";
      putAnswered = true;
    }
    if (received > kTotal + 4096) break;
  }
  EXPECT_TRUE(putAnswered);
  EXPECT_GT(received, kTotal);  // the body and its chunk framing
  EXPECT_LE(worstAhead, kAheadBound);
}

// libcurl over HTTP/2 with a small receive buffer, reading slowly through
// its write callback, or giving up after `abortAfter` bytes.
struct CurlRead {
  size_t received = 0;
  size_t worstAhead = 0;
  size_t abortAfter = SIZE_MAX;
  SourceStats* stats = nullptr;
  long status = 0;
  CURLcode result = CURLE_OK;
};

size_t onCurlBody(char*, size_t, size_t n, void* p) {
  auto* r = static_cast<CurlRead*>(p);
  r->received += n;
  const size_t made = r->stats->made.load();
  r->worstAhead = std::max(r->worstAhead, made - std::min(made, r->received));
  if (r->received > r->abortAfter) return 0;
  std::this_thread::sleep_for(1ms);
  return n;
}

int smallReceiveBuffer(void*, curl_socket_t fd, curlsocktype) {
  int rcv = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  return CURL_SOCKOPT_OK;
}

CurlRead curlRead(const tlstest::Certs& certs, const std::string& url, SourceStats& stats, size_t abortAfter) {
  CurlRead r;
  r.stats = &stats;
  r.abortAfter = abortAfter;
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_CAINFO, certs.adminCA.certFile.c_str());
  curl_easy_setopt(e, CURLOPT_SSLCERT, certs.alice.certFile.c_str());
  curl_easy_setopt(e, CURLOPT_SSLKEY, certs.alice.keyFile.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 16384L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, smallReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onCurlBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  r.result = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(e);
  return r;
}

TEST_F(SlowReaders, HTTP2ServerStaysAFewPiecesAhead) {
  constexpr size_t kTotal = 16u << 20;
  const std::string target = "/stream?n=" + std::to_string(kTotal) + "&piece=65536&apart=1";
  CurlRead r = curlRead(certs, tls.url(target), stats, SIZE_MAX);
  EXPECT_EQ(r.result, CURLE_OK) << curl_easy_strerror(r.result);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.received, kTotal);
  EXPECT_LE(r.worstAhead, kAheadBound);
}

TEST_F(SlowReaders, AClientThatGoesAwayLetsTheSourceGo) {
  constexpr size_t kTotal = 256u << 20;  // never made whole
  const std::string target = "/stream?n=" + std::to_string(kTotal) + "&piece=65536";
  auto released = [&] {
    for (int i = 0; i < 300 && stats.live.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    return stats.live.load() == 0;
  };
  {
    SlowClient c(plain.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\nAccept-Encoding: gzip\r\n\r\n"));
    std::vector<char> buf(65536);
    size_t got = 0;
    while (got < (1u << 20)) {
      size_t n = c.read(buf.data(), buf.size());
      ASSERT_GT(n, 0u);
      got += n;
    }
    EXPECT_EQ(stats.live.load(), 1);
  }
  EXPECT_TRUE(released()) << "HTTP/1.1: the source outlived its client";
  EXPECT_LT(stats.made.load(), kTotal / 4);

  CurlRead r = curlRead(certs, tls.url(target), stats, 1u << 20);
  EXPECT_EQ(r.result, CURLE_WRITE_ERROR);
  EXPECT_TRUE(released()) << "HTTP/2: the source outlived its stream";

  // Both servers go on serving.
  auto h1 = httptest::roundTrip(plain.port(), "GET /stream?n=10 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(h1.has_value());
  EXPECT_EQ(h1->body, pattern(0, 10));
}

TEST_F(Streaming, AFailingSourceCutsTheAnswerShortAndIsLogged) {
  testsupport::StderrCapture log;
  const std::string target = "/stream?n=1000000&piece=20000&fail=3";
  {
    httptest::Client c(plain.port());
    ASSERT_TRUE(c.send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_FALSE(c.read(5000ms).has_value());  // no last chunk: the answer never ends well
    EXPECT_TRUE(c.closedWithin(2000ms));
  }
  EXPECT_TRUE(log.waitFor("http: panic serving 127.0.0.1:"));
  EXPECT_TRUE(log.waitFor("source broke"));
  Answer h2 = fetch(Proto::kHTTP2, "GET", target);
  EXPECT_EQ(h2.status, 0);  // the stream is reset
  // Both go on serving.
  EXPECT_EQ(fetch(Proto::kHTTP1_1, "GET", "/stream?n=5").body, pattern(0, 5));
  EXPECT_EQ(fetch(Proto::kHTTP2, "GET", "/stream?n=5").body, pattern(0, 5));
}

// With a pool that takes nothing, the pieces are made on the loop: the
// answer is slower, never stuck.
TEST(StreamingRefusingPool, PiecesAreMadeOnTheLoop) {
  SourceStats stats;
  testsupport::TestServer srv(handler(stats), {}, nullptr, [](lib::http::ServerConfig& cfg) {
    cfg.pool = std::move(*lib::http::HandlerPool::start(0, 0));
  });
  for (const char* ae : {"", "gzip"}) {
    SCOPED_TRACE(ae);
    httptest::Client c(srv.port());
    ASSERT_TRUE(c.send(std::string("GET /stream?n=500000&piece=30000 HTTP/1.1\r\nHost: t\r\nAccept-Encoding: ") + ae +
                       "\r\n\r\n"));
    auto r = c.read(10000ms);
    ASSERT_TRUE(r.has_value());
    std::string body = r->body;
    if (r->header("Content-Encoding")) body = gunzip(body).value_or("");
    EXPECT_TRUE(body == pattern(0, 500000));
  }
}

}  // namespace
