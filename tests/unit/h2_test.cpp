// HTTP/2 behind TLS: the same answers as HTTP/1.1, request fields, streams
// served concurrently on one connection, a faulting handler costing only its
// stream, the body limit, flow control that follows the handler's reading,
// GOAWAY for idle connections and protocol errors, and a second client
// implementation (nghttp).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/http/http.h"
#include "lib/http/router.h"
#include "lib/http/stats.h"
#include "lib/json/scanner.h"
#include "support/http_client.h"
#include "support/process.h"
#include "tls_test_util.h"

namespace {

using namespace tlstest;
using namespace testsupport;
using lib::http::Request;
using lib::http::ResponseWriter;

// What the tests' handlers wait on; each test releases what it blocks.
struct Gates {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> slowStarted{false};
};

// Reads the body to its end (or first failure) through `body`.
std::pair<size_t, std::string> drain(lib::http::Body& body, size_t stopAfter = SIZE_MAX) {
  size_t got = 0;
  char buf[4096];
  while (got < stopAfter) {
    auto n = body.read(std::span<char>(buf, std::min(sizeof buf, stopAfter - got)));
    if (!n) return {got, n.error().message()};
    if (*n == 0) break;
    got += *n;
  }
  return {got, ""};
}

lib::http::Handler routes(Gates& g) {
  return [&g](ResponseWriter& w, Request& r) {
    const std::string& p = r.path;
    if (p == "/small") {
      (void)w.write("ok\n");
    } else if (p == "/big") {
      (void)w.write(std::string(5000, 'x'));
    } else if (p == "/block") {
      if (g.released.wait_for(10s) != std::future_status::ready) throw std::runtime_error("never released");
      (void)w.write("released\n");
    } else if (p == "/panic") {
      throw std::runtime_error("boom");
    } else if (p == "/limit") {
      lib::http::MaxBytesBody limited(w, *r.body, 16384);
      auto [got, err] = drain(limited);
      w.writeHeader(err.empty() ? 200 : 413);
      (void)w.write("read=" + std::to_string(got) + (err.empty() ? "" : " error=" + err) + "\n");
    } else if (p == "/first100") {
      lib::http::MaxBytesBody limited(w, *r.body, 16384);
      auto [got, err] = drain(limited, 100);
      (void)w.write("read=" + std::to_string(got) + err + "\n");
    } else if (p == "/slow") {
      g.slowStarted = true;
      if (g.released.wait_for(10s) != std::future_status::ready) throw std::runtime_error("never released");
      auto [got, err] = drain(*r.body);
      (void)w.write("read=" + std::to_string(got) + err + "\n");
    } else {
      auto [got, err] = drain(*r.body);
      w.header().set("Content-Type", "text/plain");
      (void)w.write(r.method + " path=" + r.path + " query=" + r.rawQuery + " host=" + r.host +
                    " x-test=" + std::string(r.headers.get("X-Test").value_or("")) +
                    " major=" + std::to_string(r.protoMajor) + " cn=" + (r.tls ? r.tls->peerCommonName : "") +
                    " read=" + std::to_string(got) + err + "\n");
    }
  };
}

class H2 : public ::testing::Test {
 protected:
  HttpResponse fetch(HttpRequest req) {
    req.url = srv.url(req.url);
    req.caFile = c.adminCA.certFile;
    req.certFile = c.alice.certFile;
    req.keyFile = c.alice.keyFile;
    return perform(req);
  }

  Certs c;
  Gates g;
  TLSServer srv{routes(g), settingsFor(c.server, {c.adminCA})};
};

TEST_F(H2, AnswersAsHTTP1DoesWithTheServersHeaders) {
  struct Case {
    std::string method;
    std::string path;
    bool hasLength;  // over 2048 bytes: no length known up front
  };
  const Case cases[] = {
      {"GET", "/small", true},
      {"HEAD", "/small", true},
      {"GET", "/big", false},
      {"GET", "/echo?x=1", true},
      {"POST", "/echo", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    HttpRequest req{.method = tc.method, .url = tc.path, .version = HttpVersion::kHTTP2};
    if (tc.method == "POST") req.body = "hi";
    HttpResponse h2 = fetch(req);
    req.version = HttpVersion::kHTTP1_1;
    HttpResponse h1 = fetch(req);
    ASSERT_EQ(h2.status, 200) << h2.error;
    EXPECT_EQ(h2.httpVersion, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h2.status, h1.status);
    std::string h1Body = h1.body;
    if (auto at = h1Body.find("major=1"); at != std::string::npos) h1Body.replace(at, 7, "major=2");
    EXPECT_EQ(h2.body, h1Body);
    if (tc.hasLength) {
      EXPECT_EQ(h2.header("content-length"), tc.method == "HEAD" ? "3" : std::to_string(h2.body.size()));
    } else {
      EXPECT_EQ(h2.header("content-length"), std::nullopt);
      EXPECT_EQ(h2.body.size(), 5000u);
    }
    EXPECT_EQ(h2.headerCount("date"), 1u);
    EXPECT_EQ(h2.header("transfer-encoding"), std::nullopt);
    if (tc.method == "HEAD") {
      EXPECT_EQ(h2.body, "");
    }
  }
}

TEST_F(H2, FillsTheRequestFromPseudoHeaders) {
  HttpResponse r = fetch({.url = "/echo/a%2Fb?q=1&r=%20", .headers = {"X-Test: yes"}, .version = HttpVersion::kHTTP2});
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "GET path=/echo/a%2Fb query=q=1&r=%20 host=127.0.0.1:" + std::to_string(srv.port()) +
                        " x-test=yes major=2 cn=alice read=0\n");
  HttpResponse post = fetch({.method = "PUT", .url = "/echo", .body = std::string(70000, 'b'), .version = HttpVersion::kHTTP2});
  ASSERT_EQ(post.status, 200) << post.error;
  EXPECT_NE(post.body.find("PUT path=/echo "), std::string::npos) << post.body;
  EXPECT_NE(post.body.find(" read=70000\n"), std::string::npos) << post.body;
}

TEST_F(H2, BodyLimitOfTheHandler) {
  struct Case {
    std::string path;
    size_t size;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/limit", 16384, 200, "read=16384\n"},
      {"/limit", 20000, 413, "read=16384 error=http: request body too large\n"},
      {"/first100", 20000, 200, "read=100\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + std::to_string(tc.size));
    HttpResponse r = fetch({.method = "PUT", .url = tc.path, .body = std::string(tc.size, ' '), .version = HttpVersion::kHTTP2});
    EXPECT_EQ(r.status, tc.status) << r.error;
    EXPECT_EQ(r.body, tc.body);
  }
}

// An easy handle that speaks HTTP/2 over TLS to the test server, with the
// client certificate of the administrator "alice".
void asAliceOverH2(CURL* e, const Certs& c) {
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CAINFO, c.adminCA.certFile.c_str());
  curl_easy_setopt(e, CURLOPT_SSLCERT, c.alice.certFile.c_str());
  curl_easy_setopt(e, CURLOPT_SSLKEY, c.alice.keyFile.c_str());
}

// Several transfers at once, multiplexed on one HTTP/2 connection by libcurl.
struct Transfer {
  std::string path;
  std::optional<std::string> body;
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string error;
  long localPort = 0;
  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Runs every transfer; `onDone` is called as each one ends, with how many
// have ended so far. False if they did not all end within `timeout`.
bool runMultiplexed(const Certs& c, unsigned short port, std::vector<Transfer>& ts,
                    const std::function<void(size_t)>& onDone, Millis timeout = 8000ms) {
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  std::vector<CURL*> easies;
  for (auto& tr : ts) {
    CURL* e = curl_easy_init();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + tr.path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    asAliceOverH2(e, c);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &tr.response);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, tr.errbuf);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (tr.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(tr.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, tr.body->data());
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, &tr);
    curl_multi_add_handle(m, e);
    easies.push_back(e);
  }
  size_t done = 0;
  auto deadline = Clock::now() + timeout;
  while (done < ts.size() && Clock::now() < deadline) {
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* tr = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &tr);
      tr->code = msg->data.result;
      tr->error = tr->errbuf;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &tr->status);
      curl_easy_getinfo(msg->easy_handle, CURLINFO_LOCAL_PORT, &tr->localPort);
      onDone(++done);
    }
    if (done < ts.size()) curl_multi_poll(m, nullptr, 0, 50, nullptr);
  }
  for (CURL* e : easies) {
    curl_multi_remove_handle(m, e);
    curl_easy_cleanup(e);
  }
  curl_multi_cleanup(m);
  return done == ts.size();
}

TEST_F(H2, StreamsOfOneConnectionRunConcurrently) {
  std::vector<Transfer> ts(6);
  ts[0].path = "/block";
  for (size_t i = 1; i < ts.size(); ++i) ts[i].path = "/small";
  // The blocked handler is let go only once every other stream has been
  // answered; if they queued behind it, nothing would end.
  bool released = false;
  ASSERT_TRUE(runMultiplexed(c, srv.port(), ts, [&](size_t done) {
    if (done == ts.size() - 1 && !released) {
      released = true;
      g.release.set_value();
    }
  }));
  EXPECT_TRUE(released);
  for (const auto& t : ts) {
    EXPECT_EQ(t.status, 200) << t.path << ": " << t.error;
    EXPECT_EQ(t.localPort, ts[0].localPort) << "not one connection";
  }
  EXPECT_EQ(ts[0].response, "released\n");
}

// One connection, one request after another: each stream sees only its own
// request and answers only its own headers and body, whatever the one before
// it on the connection carried (a connection reuses what its streams hold).
TEST_F(H2, RequestsOneAfterAnotherOnAConnectionKeepNothingOfTheOneBefore) {
  StderrCapture log;  // the panic's stack
  struct Case {
    std::string method;
    std::string path;
    std::string header;  // sent when not empty
    std::string body;
    std::string want;  // the answer's body; for /big only its size counts
    std::optional<std::string> length;
  };
  const std::string port = std::to_string(srv.port());
  const std::string tail = " major=2 cn=alice read=";
  const Case cases[] = {
      {"GET", "/echo/one?x=1", "X-Test: first", "", "GET path=/echo/one query=x=1 host=127.0.0.1:" + port +
                                                        " x-test=first" + tail + "0\n", std::nullopt},
      {"PUT", "/echo", "", "abc", "PUT path=/echo query= host=127.0.0.1:" + port + " x-test=" + tail + "3\n",
       std::nullopt},
      {"HEAD", "/small", "", "", "", "3"},
      {"GET", "/big", "", "", std::string(5000, 'x'), std::nullopt},
      {"GET", "/small", "", "", "ok\n", "3"},
      {"GET", "/panic", "", "", "", std::nullopt},
      {"GET", "/echo", "", "", "GET path=/echo query= host=127.0.0.1:" + port + " x-test=" + tail + "0\n",
       std::nullopt},
  };
  CURL* e = curl_easy_init();
  ASSERT_NE(e, nullptr);
  long firstPort = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    std::string body;
    std::string head;
    const std::string url = "https://127.0.0.1:" + port + tc.path;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    asAliceOverH2(e, c);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 8000L);
    curl_easy_setopt(e, CURLOPT_NOBODY, tc.method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, tc.method == "HEAD" ? nullptr : tc.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(tc.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, tc.body.empty() ? nullptr : tc.body.data());
    if (tc.body.empty() && tc.method != "PUT") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (tc.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    curl_slist* fields = tc.header.empty() ? nullptr : curl_slist_append(nullptr, tc.header.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, fields);
    const CURLcode code = curl_easy_perform(e);
    curl_slist_free_all(fields);
    long status = 0;
    long local = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &local);
    if (firstPort == 0) firstPort = local;
    if (tc.path == "/panic") {
      EXPECT_EQ(code, CURLE_HTTP2_STREAM);  // reset; the connection goes on
      continue;
    }
    ASSERT_EQ(code, CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(local, firstPort) << "not one connection";
    if (tc.path == "/big") {
      EXPECT_EQ(body.size(), 5000u);
    } else {
      EXPECT_EQ(body, tc.want);
    }
    const bool hasLength = head.find("content-length:") != std::string::npos;
    if (tc.length) {
      EXPECT_NE(head.find("content-length: " + *tc.length + "\r\n"), std::string::npos) << head;
    } else if (tc.path == "/big") {
      EXPECT_FALSE(hasLength) << head;
    }
    EXPECT_EQ(head.find("content-type: text/plain\r\n") != std::string::npos, tc.path.starts_with("/echo")) << head;
  }
  curl_easy_cleanup(e);
}

TEST_F(H2, AFaultingHandlerResetsOnlyItsStream) {
  StderrCapture log;
  std::vector<Transfer> ts(4);
  ts[0].path = "/small";
  ts[1].path = "/panic";
  ts[2].path = "/small";
  ts[3].path = "/big";
  ASSERT_TRUE(runMultiplexed(c, srv.port(), ts, [](size_t) {}));
  EXPECT_EQ(ts[1].code, CURLE_HTTP2_STREAM) << ts[1].error;
  EXPECT_NE(ts[1].error.find("INTERNAL_ERROR"), std::string::npos) << ts[1].error;
  for (size_t i : {0u, 2u, 3u}) {
    EXPECT_EQ(ts[i].status, 200) << ts[i].path << ": " << ts[i].error;
    EXPECT_EQ(ts[i].localPort, ts[1].localPort) << "not one connection";
  }
  EXPECT_TRUE(log.waitFor("http: panic serving 127.0.0.1:" + std::to_string(ts[1].localPort) + ": boom\n"))
      << log.text();
}

// Upload progress as libcurl reads the body from us.
struct Upload {
  std::string data;
  std::atomic<size_t> taken{0};
};

size_t feed(char* buf, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t at = u->taken.load();
  size_t k = std::min(size * n, u->data.size() - at);
  std::memcpy(buf, u->data.data() + at, k);
  u->taken += k;
  return k;
}

TEST_F(H2, AHandlerThatDoesNotReadHoldsBackTheUpload) {
  Upload up;
  up.data.assign(4 << 20, 'u');
  std::string answer;
  long status = 0;
  std::thread client([&] {
    CURL* e = curl_easy_init();
    std::string url = srv.url("/slow");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    asAliceOverH2(e, c);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(up.data.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, feed);
    curl_easy_setopt(e, CURLOPT_READDATA, &up);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 15000L);
    if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
  });
  auto deadline = Clock::now() + 5s;
  while (!g.slowStarted && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(500ms);
  // One stream window (64 KiB) plus what libcurl buffers on its side; without
  // flow control the whole 4 MiB would be gone by now.
  EXPECT_LT(up.taken.load(), size_t{1} << 20);
  g.release.set_value();
  client.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer, "read=" + std::to_string(up.data.size()) + "\n");
}

// --- raw frames -------------------------------------------------------------

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr uint8_t kData = 0x0, kSettings = 0x4, kGoaway = 0x7;

std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  f.append(payload);
  return f;
}

uint32_t be32(std::string_view p) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

// The error code of the first GOAWAY among `bytes`, if any.
std::optional<uint32_t> goawayCode(std::string_view bytes) {
  while (bytes.size() >= 9) {
    size_t len = (static_cast<uint8_t>(bytes[0]) << 16) | (static_cast<uint8_t>(bytes[1]) << 8) |
                 static_cast<uint8_t>(bytes[2]);
    if (bytes.size() < 9 + len) break;
    if (static_cast<uint8_t>(bytes[3]) == kGoaway && len >= 8) return be32(bytes.substr(9 + 4, 4));
    bytes.remove_prefix(9 + len);
  }
  return std::nullopt;
}

TEST(H2Connection, IdleConnectionIsEndedWithGoaway) {
  Certs c;
  Gates g;
  lib::http::Limits limits;
  limits.idleTimeout = 300ms;
  TLSServer srv{routes(g), settingsFor(c.server, {c.adminCA}), limits};
  RawTLSClient cl(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .alpn = {"h2"}});
  ASSERT_TRUE(cl.connected());
  ASSERT_EQ(cl.alpn(), "h2");
  auto start = Clock::now();
  ASSERT_TRUE(cl.write(std::string(kPreface) + frame(kSettings, 0, 0, "")));
  std::string got = cl.read(3000ms);
  EXPECT_TRUE(cl.closed());
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(goawayCode(got), 0u);  // NO_ERROR
}

// Requests coming at a steady pace, each a stream of its own, keep the
// connection open past the idle limit; after the last one the limit runs
// from its end.
TEST(H2Connection, IdleLimitRunsFromTheLastStreamOfABusyConnection) {
  Certs c;
  Gates g;
  lib::http::Limits limits;
  limits.idleTimeout = 300ms;
  TLSServer srv{routes(g), settingsFor(c.server, {c.adminCA}), limits};
  RawTLSClient cl(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .alpn = {"h2"}});
  ASSERT_TRUE(cl.connected());
  ASSERT_EQ(cl.alpn(), "h2");
  ASSERT_TRUE(cl.write(std::string(kPreface) + frame(kSettings, 0, 0, "")));
  // GET / over https, from the static table; END_STREAM | END_HEADERS.
  constexpr std::string_view kGet = "\x82\x87\x84";
  constexpr uint8_t kHeaders = 0x1;
  std::string got;
  Clock::time_point last;  // when the last request went out
  for (uint32_t id = 1; id <= 15; id += 2) {  // 8 requests, 100 ms apart: 800 ms
    ASSERT_TRUE(cl.write(frame(kHeaders, 0x5, id, kGet))) << id;
    last = Clock::now();
    if (id == 15) break;
    got += cl.read(100ms);
    ASSERT_FALSE(cl.closed()) << id;
  }
  got += cl.read(3000ms);
  EXPECT_TRUE(cl.closed());
  EXPECT_GE(Clock::now() - last, 250ms);
  EXPECT_EQ(goawayCode(got), 0u);  // NO_ERROR
}

TEST(H2Connection, ProtocolErrorIsAnsweredWithGoaway) {
  Certs c;
  Gates g;
  TLSServer srv{routes(g), settingsFor(c.server, {c.adminCA})};
  RawTLSClient cl(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .alpn = {"h2"}});
  ASSERT_TRUE(cl.connected());
  // DATA on stream 0 is a connection error.
  ASSERT_TRUE(cl.write(std::string(kPreface) + frame(kSettings, 0, 0, "") + frame(kData, 0, 0, "x")));
  std::string got = cl.read(3000ms);
  EXPECT_TRUE(cl.closed());
  EXPECT_EQ(goawayCode(got), 1u);  // PROTOCOL_ERROR
}

// A scripted HTTP/2 client on nghttp2's client session, for what libcurl
// will not send: huge header blocks, a body that stops half-way.
class ScriptedClient {
 public:
  struct Result {
    int status = 0;
    std::string body;
    std::optional<uint32_t> resetCode;  // RST_STREAM received
    bool closed = false;                // the stream ended either way
  };

  // With `streamWindow`, the client's streams open with that window for the
  // server's DATA (0: none until the client gives more, which it never does).
  ScriptedClient(unsigned short port, const Certs& c, std::optional<uint32_t> streamWindow = std::nullopt)
      : tls_(port, {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .alpn = {"h2"}}) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_send_header_block_length(opt, 4 << 20);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (streamWindow) {
      const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, *streamWindow};
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
    } else {
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
  }
  ~ScriptedClient() { nghttp2_session_del(session_); }
  ScriptedClient(const ScriptedClient&) = delete;
  ScriptedClient& operator=(const ScriptedClient&) = delete;

  bool connected() const { return tls_.connected(); }

  // Starts a request. With `bodyEnds` false the body's bytes go out but the
  // stream is never ended from this side.
  int32_t submit(const std::string& method, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 std::optional<std::string> body = std::nullopt, bool bodyEnds = true) {
    std::vector<std::pair<std::string, std::string>> all{
        {":method", method}, {":path", path}, {":scheme", "https"}, {":authority", "127.0.0.1"}};
    all.insert(all.end(), headers.begin(), headers.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    Upload& up = uploads_.emplace_back();
    up.data = std::move(body).value_or("");
    up.ends = bodyEnds;
    nghttp2_data_provider prd{};
    prd.source.ptr = &up;
    prd.read_callback = readUpload;
    bool hasBody = !up.data.empty() || !bodyEnds;
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), hasBody ? &prd : nullptr, nullptr);
  }

  // Exchanges frames until stream `id` ends or `timeout` passes.
  Result wait(int32_t id, Millis timeout = 5000ms) {
    auto deadline = Clock::now() + timeout;
    while (!results_[id].closed && Clock::now() < deadline && !tls_.closed()) {
      const uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(session_, &data)) > 0) {
        tls_.write(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
      }
      std::string in = tls_.read(50ms, 1);
      if (!in.empty()) nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
    }
    return results_[id];
  }
  bool connectionClosed() const { return tls_.closed(); }

 private:
  static ScriptedClient* self(void* u) { return static_cast<ScriptedClient*>(u); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self(u)->results_[f->hd.stream_id].status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    self(u)->results_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* u) {
    if (f->hd.type == NGHTTP2_RST_STREAM) self(u)->results_[f->hd.stream_id].resetCode = f->rst_stream.error_code;
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
    self(u)->results_[id].closed = true;
    return 0;
  }
  static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
    Upload& up = *static_cast<Upload*>(src->ptr);
    size_t n = std::min(length, up.data.size() - up.sent);
    std::memcpy(buf, up.data.data() + up.sent, n);
    up.sent += n;
    if (up.sent == up.data.size()) {
      if (!up.ends && n == 0) return NGHTTP2_ERR_DEFERRED;
      if (up.ends) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  RawTLSClient tls_;
  nghttp2_session* session_ = nullptr;
  // A request body: sent whole, then ended unless `ends` is false.
  struct Upload {
    std::string data;
    size_t sent = 0;
    bool ends = true;
  };
  std::map<int32_t, Result> results_;
  std::list<Upload> uploads_;
};

class H2Limits : public ::testing::Test {
 protected:
  static lib::http::Limits shortLimits() {
    lib::http::Limits l;
    l.readHeaderTimeout = 300ms;
    l.readTimeout = 600ms;
    l.writeTimeout = 1000ms;  // after the read limit, so each shows on its own
    return l;
  }
  ~H2Limits() override { g.release.set_value(); }

  Certs c;
  Gates g;
  TLSServer srv{routes(g), settingsFor(c.server, {c.adminCA}), shortLimits()};
};

TEST_F(H2Limits, HeaderBlockOverTheLimitIsAnswered431) {
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  // 130 fields of 8 KiB: over 1 MiB + 4 KiB, in many CONTINUATION frames.
  std::vector<std::pair<std::string, std::string>> big;
  for (int i = 0; i < 130; ++i) big.emplace_back("x-filler-" + std::to_string(i), std::string(8192, 'f'));
  int32_t tooBig = cl.submit("GET", "/small", big);
  auto r = cl.wait(tooBig);
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  // The connection goes on.
  int32_t next = cl.submit("GET", "/small", {});
  auto ok = cl.wait(next);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
}

// A handler waiting for a body that does not arrive in time sees its read
// fail, and the stream is reset unanswered, as HTTP/1.1 closes the
// connection.
TEST_F(H2Limits, BodyNotFinishedInTimeIsResetUnanswered) {
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  auto start = Clock::now();
  int32_t id = cl.submit("PUT", "/echo", {}, std::string("part"), false);
  auto r = cl.wait(id);
  EXPECT_GE(Clock::now() - start, 550ms);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.resetCode, NGHTTP2_CANCEL);
  // Only that stream.
  auto ok = cl.wait(cl.submit("GET", "/small", {}));
  EXPECT_EQ(ok.status, 200);
}

TEST_F(H2Limits, AnswerNotWrittenInTimeResetsTheStream) {
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  auto start = Clock::now();
  int32_t blocked = cl.submit("GET", "/block", {});
  auto r = cl.wait(blocked);
  EXPECT_GE(Clock::now() - start, 950ms);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.resetCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(r.status, 0);
  // Only that stream.
  auto ok = cl.wait(cl.submit("GET", "/small", {}));
  EXPECT_EQ(ok.status, 200);
}

// A quick request's answer is made at once, but a client that gives no
// window for it cannot take its body: the write limit still ends the stream,
// and only that stream.
TEST_F(H2Limits, QuickAnswerTheClientDoesNotTakeIsResetInTime) {
  ScriptedClient cl(srv.port(), c, 0);
  ASSERT_TRUE(cl.connected());
  auto start = Clock::now();
  auto r = cl.wait(cl.submit("GET", "/small", {}));
  EXPECT_GE(Clock::now() - start, 950ms);
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.status, 200);  // the headers went out
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.resetCode, NGHTTP2_INTERNAL_ERROR);
  EXPECT_FALSE(cl.connectionClosed());
}

TEST_F(H2Limits, ConnectionStuckInAHeaderBlockIsDropped) {
  RawTLSClient cl(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .alpn = {"h2"}});
  ASSERT_TRUE(cl.connected());
  // HEADERS without END_HEADERS, then nothing: no other frame may follow on
  // this connection until the block is complete.
  const std::string fields("\x82\x87\x84", 3);  // :method GET, :scheme https, :path /
  auto start = Clock::now();
  ASSERT_TRUE(cl.write(std::string(kPreface) + frame(kSettings, 0, 0, "") + frame(0x1, 0x1, 1, fields)));
  cl.read(3000ms);
  EXPECT_TRUE(cl.closed());
  EXPECT_GE(Clock::now() - start, 250ms);
}

// Runs nghttp (a second HTTP/2 client) with the client certificate; its
// standard output (bodies, and frames with -v) goes where Process reads.
struct NghttpRun {
  std::optional<int> status;
  std::string output;
};
NghttpRun nghttp(const Certs& c, const std::string& args) {
  std::string cmd = "exec /usr/bin/nghttp --timeout=5 --cert=" + c.alice.certFile + " --key=" + c.alice.keyFile +
                    " " + args + " 1>&2";
  auto p = Process::start({.exe = "/bin/sh", .args = {"-c", cmd}, .env = {}});
  if (!p) return {std::nullopt, p.error().message()};
  auto status = (*p)->waitExit(10s);
  return {status, (*p)->log()};
}

TEST(H2Connection, NghttpFetchesWithTheClientCertificate) {
  Certs c;
  Gates g;
  TLSServer srv{routes(g), settingsFor(c.server, {c.adminCA})};
  NghttpRun r = nghttp(c, srv.url("/echo?via=nghttp"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("GET path=/echo query=via=nghttp"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" major=2 cn=alice read=0\n"), std::string::npos) << r.output;
}

TEST(H2Connection, UnreadUploadEndsWithResetAfterTheAnswer) {
  Certs c;
  Gates g;
  TLSServer srv{routes(g), settingsFor(c.server, {c.adminCA})};
  // Far more than one flow-control window, so the client is still sending
  // when the answer is complete.
  ASSERT_TRUE(writeTextFile(c.dir.file("upload"), std::string(300000, ' ')));
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"/limit", "read=16384 error=http: request body too large\n"},
      {"/first100", "read=100\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    NghttpRun r = nghttp(c, "-v -d " + c.dir.file("upload") + " " + srv.url(tc.path));
    ASSERT_EQ(r.status, 0) << r.output;
    size_t answer = r.output.find(tc.answer);
    size_t reset = r.output.find("recv RST_STREAM frame");
    ASSERT_NE(answer, std::string::npos) << r.output;
    ASSERT_NE(reset, std::string::npos) << r.output;
    EXPECT_LT(answer, reset);
    EXPECT_NE(r.output.find("error_code=NO_ERROR(0x00)", reset), std::string::npos) << r.output;
  }
}

// --- gathering and shedding -------------------------------------------------

// A server whose routes gather: PUT /json as one JSON value of at most 100
// bytes; GET /block waits for the test; GET /healthz never blocks.
class H2Gather : public ::testing::Test {
 protected:
  explicit H2Gather(const TestServer::Tweak& tweak = nullptr, lib::http::Limits limits = {})
      : srv(
            [this](ResponseWriter& w, Request& r) {
              ++calls;
              mux.serve(w, r);
            },
            settingsFor(c.server, {c.adminCA}), limits, [this, tweak](lib::http::ServerConfig& cfg) {
              cfg.routeOptions = [this](const Request& r) { return mux.options(r); };
              if (tweak) tweak(cfg);
            }) {}
  ~H2Gather() override { g.release.set_value(); }

  lib::http::Router makeRouter() {
    lib::http::Router m;
    m.handle("PUT /json", [](ResponseWriter& w, Request& r) {
      // As the desired-state route reads: up to the value's end.
      lib::json::ValueScanner scan;
      std::string got;
      char buf[64];
      while (scan.state() == lib::json::ValueScanner::State::kMore) {
        auto n = r.body->read(buf);
        if (!n || *n == 0) break;
        got.append(buf, *n);
        scan.feed(std::string_view(buf, *n));
      }
      (void)w.write("value " + got.substr(0, scan.offset()));
    }, {.bodyLimit = 100, .jsonValue = true});
    // Gathers more than one stream window; reads the whole body.
    m.handle("PUT /big", [](ResponseWriter& w, Request& r) {
      auto [got, err] = drain(*r.body);
      (void)w.write("read=" + std::to_string(got) + err);
    }, {.bodyLimit = 100000});
    m.handle("GET /block", [this](ResponseWriter& w, Request&) {
      g.released.wait_for(10s);
      (void)w.write("released");
    });
    m.handle("GET /healthz", [](ResponseWriter& w, Request&) { (void)w.write("ok\n"); }, {.nonBlocking = true});
    return m;
  }

  Certs c;
  Gates g;
  lib::http::Router mux = makeRouter();
  std::atomic<int> calls{0};
  TLSServer srv;
};

uint64_t refusedStreams() { return lib::http::stats::counters().refusedStreams.load(); }

// The handler runs once the value is in, while the client still sends; the
// answer goes out and the rest of the upload is declined without error.
TEST_F(H2Gather, HandlerRunsOnTheGatheredValue) {
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  int32_t id = cl.submit("PUT", "/json", {}, std::string("{\"drain\": true} "), /*bodyEnds=*/false);
  auto r = cl.wait(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "value {\"drain\": true}");
  EXPECT_EQ(r.resetCode, NGHTTP2_NO_ERROR);
}

// Gathering gives the stream's window back as the bytes arrive, so a route
// may gather more than one window; what the handler then reads is not given
// back twice.
TEST_F(H2Gather, GatheringBeyondOneWindowAndReadingOn) {
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  for (size_t size : {size_t{90000}, size_t{250000}}) {
    SCOPED_TRACE(size);
    auto r = cl.wait(cl.submit("PUT", "/big", {}, std::string(size, 'b')));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "read=" + std::to_string(size));
  }
  EXPECT_FALSE(cl.connectionClosed());
}

int64_t open(lib::http::stats::Protocol p) {
  return lib::http::stats::counters().openConnections[static_cast<size_t>(p)].load();
}

// Connections count by the protocol they agreed on, while they last.
TEST_F(H2Gather, OpenConnectionsAreCountedByProtocol) {
  using lib::http::stats::Protocol;
  const int64_t h2Before = open(Protocol::kHTTP2), h1Before = open(Protocol::kHTTP1TLS);
  {
    ScriptedClient h2(srv.port(), c);
    ASSERT_EQ(h2.wait(h2.submit("GET", "/healthz", {})).status, 200);
    RawTLSClient h1(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .alpn = {"http/1.1"}});
    ASSERT_TRUE(h1.write("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n"));
    std::string answer;
    for (auto deadline = Clock::now() + 3s; answer.find("ok\n") == std::string::npos && Clock::now() < deadline;) {
      answer += h1.read(100ms, 1);
    }
    EXPECT_NE(answer.find("ok\n"), std::string::npos) << answer;
    EXPECT_EQ(open(Protocol::kHTTP2), h2Before + 1);
    EXPECT_EQ(open(Protocol::kHTTP1TLS), h1Before + 1);
  }
  auto deadline = Clock::now() + 3s;
  while ((open(Protocol::kHTTP2) != h2Before || open(Protocol::kHTTP1TLS) != h1Before) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(open(Protocol::kHTTP2), h2Before);
  EXPECT_EQ(open(Protocol::kHTTP1TLS), h1Before);
}

// A path with a malformed escape is a malformed request: the stream is
// reset before any handler, and the connection goes on.
TEST_F(H2Gather, MalformedEscapeResetsTheStream) {
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  for (const char* path : {"/api/hosts/%zz", "//a%zz", "/a%4"}) {
    SCOPED_TRACE(path);
    auto r = cl.wait(cl.submit("GET", path, {}));
    EXPECT_EQ(r.resetCode, NGHTTP2_PROTOCOL_ERROR);
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(cl.wait(cl.submit("GET", "/healthz", {})).status, 200);
}

class H2GatherLimits : public H2Gather {
 protected:
  static lib::http::Limits shortLimits() {
    lib::http::Limits l;
    l.readHeaderTimeout = 300ms;
    l.readTimeout = 600ms;
    return l;
  }
  H2GatherLimits() : H2Gather(nullptr, shortLimits()) {}
};

TEST_F(H2GatherLimits, BodyNotArrivingInTimeIsResetAndRunsNothing) {
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  auto start = Clock::now();
  auto r = cl.wait(cl.submit("PUT", "/json", {}, std::string("{\"drain\""), false));
  EXPECT_GE(Clock::now() - start, 550ms);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.resetCode, NGHTTP2_CANCEL);
  EXPECT_EQ(calls.load(), 0);
}

// One connection's gathered bodies have a bound of their own: a stream that
// would pass it is refused, the others go on.
class H2ConnectionBudget : public H2Gather {
 protected:
  H2ConnectionBudget() : H2Gather([](lib::http::ServerConfig& cfg) { cfg.bodyMemoryPerConnection = 100; }) {}
};

TEST_F(H2ConnectionBudget, StreamBeyondTheConnectionsBodyMemoryIsRefused) {
  const uint64_t before = refusedStreams();
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  // Two unfinished values of 60 bytes: the second does not fit beside the
  // first.
  const std::string open60 = "[" + std::string(59, ' ');
  int32_t first = cl.submit("PUT", "/json", {}, open60, false);
  int32_t second = cl.submit("PUT", "/json", {}, open60, false);
  auto refused = cl.wait(second);
  EXPECT_EQ(refused.resetCode, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(refusedStreams(), before + 1);
  // The first is still served once its value ends.
  int32_t third = cl.submit("PUT", "/json", {}, std::string("{}"));
  EXPECT_EQ(cl.wait(third).body, "value {}");
  (void)first;
}

// A pool that refuses everything stands for one that is full.
class H2RefusingPool : public H2Gather {
 protected:
  H2RefusingPool()
      : H2Gather([](lib::http::ServerConfig& cfg) {
          cfg.pool = std::move(*lib::http::HandlerPool::start(0, 0));
          cfg.spareThreads = 0;
        }) {}
};

TEST_F(H2RefusingPool, StreamsAreRefusedAndTheHealthCheckAnswers) {
  const uint64_t before = refusedStreams();
  ScriptedClient cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  auto put = cl.wait(cl.submit("PUT", "/json", {}, std::string("{}")));
  EXPECT_EQ(put.resetCode, NGHTTP2_REFUSED_STREAM);
  auto get = cl.wait(cl.submit("GET", "/block", {}));
  EXPECT_EQ(get.resetCode, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(refusedStreams(), before + 2);
  EXPECT_EQ(calls.load(), 0);
  auto health = cl.wait(cl.submit("GET", "/healthz", {}));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
}

}  // namespace
