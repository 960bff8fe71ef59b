// The HTTP/1.x server as clients meet it: answer framing, HEAD, keep-alive,
// request targets, refused requests, the listener's errors.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

#include "lib/http/router.h"
#include "lib/http/stats.h"
#include "support/http_client.h"
#include "support/net.h"
#include "unit/http_test_util.h"

namespace {

using namespace httptest;
using lib::http::Request;
using lib::http::ResponseWriter;

// /bytes?<n> answers n bytes; /info describes the request.
void testHandler(ResponseWriter& w, Request& r) {
  // The query is the body size in decimal. stoul throws if it does not start with a number, so
  // tests must send one with this path.
  if (r.path == "/bytes") {
    w.header().set("Content-Type", "text/plain");
    (void)w.write(std::string(std::stoul(r.rawQuery), 'x'));
    return;
  }
  // The peer address comes last because its port differs on each connection. Tests compare the
  // fixed part as a prefix and look at the port separately.
  std::string info = r.method + "|" + r.target + "|" + r.path + "|" + r.rawQuery + "|" + r.host + "|" +
                     std::to_string(r.protoMajor) + "." + std::to_string(r.protoMinor) + "|" + r.remoteAddr;
  w.header().set("Content-Type", "text/plain");
  (void)w.write(info);
}

class HTTPServer : public ::testing::Test {
 protected:
  TestServer server{[this](ResponseWriter& w, Request& r) {
    ++calls;
    testHandler(w, r);
  }};
  // Raised from the server's side while the test thread reads it, hence atomic. A count of zero
  // proves that refused requests never reached the handler.
  std::atomic<int> calls{0};

  // Builds a GET without a body. extra must consist of whole header lines, each with its own CRLF,
  // because only the blank line that ends the block is added after it.
  std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                  std::string_view extra = "") {
    return std::string("GET ") + std::string(target) + " " + std::string(version) +
           "\r\nHost: test\r\n" + std::string(extra) + "\r\n";
  }
};

TEST_F(HTTPServer, LengthUpTo2048ThenChunked) {
  // 2048 and 2049 sit on either side of the limit: the first is still sent with a length, the
  // second is chunked. Zero bytes also get an explicit length of 0.
  struct Case {
    size_t n;
    bool chunked;
  } cases[] = {{0, false}, {1, false}, {2048, false}, {2049, true}, {100000, true}};
  // All five answers come over this one connection, so an answer with wrong framing would also
  // spoil the reading of the next.
  Client c(server.port());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.n);
    ASSERT_TRUE(c.send(get("/bytes?" + std::to_string(k.n))));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, std::string(k.n, 'x'));
    EXPECT_EQ(r->chunked, k.chunked);
    if (k.chunked) {
      EXPECT_FALSE(r->header("Content-Length"));
    } else {
      EXPECT_EQ(r->header("Content-Length"), std::to_string(k.n));
    }
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
  }
}

TEST_F(HTTPServer, DateOnEveryAnswerInGMT) {
  std::regex imf(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
  // One request for each way an answer is made: with a length, chunked because 5000 is over 2048,
  // and refused by the server because a 1.1 request has no Host.
  const std::string requests[] = {get("/bytes?3"), get("/bytes?5000"), "GET / HTTP/1.1\r\n\r\n"};
  for (const std::string& req : requests) {
    auto r = roundTrip(server.port(), req);
    ASSERT_TRUE(r) << req;
    auto date = r->header("Date");
    ASSERT_TRUE(date) << req;
    EXPECT_TRUE(std::regex_match(*date, imf)) << *date;
    time_t now = time(nullptr);
    tm parsed{};
    ASSERT_TRUE(strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed));
    // timegm reads the fields as UTC, where mktime would apply the local zone. Two seconds allow
    // for the time between the answer and the call to time().
    EXPECT_LE(std::abs(timegm(&parsed) - now), 2);
  }
}

TEST_F(HTTPServer, HeadSendsLengthButNoBody) {
  Client c(server.port());
  ASSERT_TRUE(c.send("HEAD /bytes?3 HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The client has to be told that this answers a HEAD. Content-Length says 3, and a plain read
  // would take the next three bytes as a body.
  auto r = c.read(3000ms, /*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "3");

  // Beyond the chunking limit neither length nor chunking is announced.
  ASSERT_TRUE(c.send("HEAD /bytes?3000 HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = c.read(3000ms, true);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_FALSE(r->header("Transfer-Encoding"));

  // No body bytes came before the next answer on the same connection.
  ASSERT_TRUE(c.send(get("/bytes?2")));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "xx");
  // Nothing may be left over after the last answer. Stray body bytes from either HEAD would have
  // shown up here or in the status line above.
  EXPECT_EQ(c.received(), "");
}

// HTTP/1.1 stays open unless asked to close, and HTTP/1.0 closes unless asked to stay. The answer
// carries a Connection header only where the request asked for something. "foo, Close" shows that
// the header is read as a list and without regard to case.
TEST_F(HTTPServer, KeepAliveByVersionAndConnectionHeader) {
  struct Case {
    const char* version;
    const char* connection;  // request header, "" for none
    bool keeps;
    const char* answerConnection;  // nullptr: no header in the answer
    const char* statusLine;
  } cases[] = {
      {"HTTP/1.1", "", true, nullptr, "HTTP/1.1 200 OK"},
      {"HTTP/1.1", "Connection: close\r\n", false, "close", "HTTP/1.1 200 OK"},
      {"HTTP/1.1", "Connection: foo, Close\r\n", false, "close", "HTTP/1.1 200 OK"},
      {"HTTP/1.0", "", false, nullptr, "HTTP/1.0 200 OK"},
      {"HTTP/1.0", "Connection: keep-alive\r\n", true, "keep-alive", "HTTP/1.0 200 OK"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.version) + " " + k.connection);
    Client c(server.port());
    ASSERT_TRUE(c.send(get("/bytes?4", k.version, k.connection)));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, k.statusLine);
    EXPECT_EQ(r->header("Content-Length"), "4");
    // Comparing optionals checks absence too: a nullptr in the table fails if the answer has any
    // Connection header.
    EXPECT_EQ(r->header("Connection"), k.answerConnection ? std::optional<std::string>(k.answerConnection)
                                                          : std::nullopt);
    if (k.keeps) {
      // An open socket alone is not enough, so a second request must also be answered on the same
      // connection.
      EXPECT_FALSE(c.closedWithin(150ms));
      ASSERT_TRUE(c.send(get("/bytes?1", k.version, k.connection)));
      EXPECT_TRUE(c.read());
    } else {
      EXPECT_TRUE(c.closedWithin(1000ms));
    }
  }
}

// HTTP/1.0 has no chunked coding and 5000 bytes are over the length limit, so only closing the
// connection can mark the end of the body. That overrides the keep-alive the client asked for.
TEST_F(HTTPServer, HTTP10LargeBodyEndsWithTheConnection) {
  Client c(server.port());
  ASSERT_TRUE(c.send(get("/bytes?5000", "HTTP/1.0", "Connection: keep-alive\r\n")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_FALSE(r->header("Transfer-Encoding"));
  EXPECT_EQ(r->body, std::string(5000, 'x'));  // read to the close
}

TEST_F(HTTPServer, PipelinedRequestsAnswerInOrder) {
  Client c(server.port());
  // All three requests go out before any answer is read. The sizes differ, so a swapped answer is
  // noticed, and the middle one is chunked between two with a length.
  ASSERT_TRUE(c.send(get("/bytes?1") + get("/bytes?3000") + get("/bytes?2")));
  for (size_t n : {1, 3000, 2}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.size(), n);
  }
}

TEST_F(HTTPServer, RequestFieldsAndTargetForms) {
  // The expected strings fix several rules. Escapes in the path stay undecoded, a bare "?" gives
  // an empty query but stays in the target, and the method keeps its case. For an absolute target
  // the host comes from the target, example.com:8080, and not from the Host header, other.
  struct Case {
    std::string request;
    std::string info;  // without the peer address
  } cases[] = {
      {get("/info?a=1&b=%20"), "GET|/info?a=1&b=%20|/info|a=1&b=%20|test|1.1"},
      {get("/a%2Fb/%7e?"), "GET|/a%2Fb/%7e?|/a%2Fb/%7e||test|1.1"},
      {"GET http://example.com:8080/info?q=1 HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET|http://example.com:8080/info?q=1|/info|q=1|example.com:8080|1.1"},
      {"POST /info HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "POST|/info|/info|||1.0"},
      {"get /info HTTP/1.1\r\nHost: h\r\n\r\n", "get|/info|/info||h|1.1"},
  };
  for (const Case& k : cases) {
    auto r = roundTrip(server.port(), k.request);
    ASSERT_TRUE(r) << k.request;
    std::string want = k.info + "|127.0.0.1:";
    EXPECT_EQ(r->body.substr(0, want.size()), want) << k.request;
    EXPECT_GT(std::stoi(r->body.substr(want.size())), 0);
  }
}

TEST_F(HTTPServer, AbsoluteFormIsRoutedByItsPath) {
  lib::http::Router router;
  router.handle("GET /api/hosts", [](ResponseWriter& w, Request&) { (void)w.write("list"); });
  // The handler refers to router, which is declared before routed and is therefore destroyed after
  // the server that uses it.
  TestServer routed([&](ResponseWriter& w, Request& r) { router.serve(w, r); });
  auto r = roundTrip(routed.port(), "GET http://kiosk.example/api/hosts?x=1 HTTP/1.1\r\nHost: k\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "list");
  // This target has no path after the host. The router answers with a redirect to "/" instead of
  // treating the request as one for the root.
  r = roundTrip(routed.port(), "GET http://kiosk.example HTTP/1.1\r\nHost: k\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->header("Location"), "/");
}

TEST_F(HTTPServer, AsteriskTarget) {
  lib::http::Router router;
  // The router has no routes, so the 200 for "OPTIONS *" cannot come from a registered handler.
  TestServer routed([&](ResponseWriter& w, Request& r) { router.serve(w, r); });
  Client c(routed.port());
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");

  // Sent on the same connection, so the OPTIONS answer must have left it open. This 400 has an
  // empty body, unlike the refusals in RefusesMalformedRequests, which repeat the status as text.
  ASSERT_TRUE(c.send("GET * HTTP/1.1\r\nHost: h\r\n\r\n"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_TRUE(c.closedWithin(1000ms));
}

// Requests the server refuses itself: no handler runs and the connection
// closes after the answer.
TEST_F(HTTPServer, RefusesMalformedRequests) {
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad Host on 1.0", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"not HTTP", "GET / FTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"relative target", "GET info HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"header without colon", "GET / HTTP/1.1\r\nHost: a\r\nBroken\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunked and length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"gzip and length", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"differing lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       "HTTP/1.1 400 Bad Request"},
      {"bad length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"other coding", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"coding list", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk overrun", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"version 2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"other expectation", "POST / HTTP/1.1\r\nHost: a\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 417 Expectation Failed"},
      // A malformed escape in the path, whether or not the path is clean.
      {"bad escape", "GET /api/hosts/%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape, unclean path", "GET //a%zz HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"cut escape", "GET /a%4 HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad escape, absolute form", "GET http://a/b%g0 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case needs a connection of its own, since the server closes it after refusing.
    Client c(server.port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    // The answer's version is HTTP/1.1 throughout, even for the cases sent as HTTP/1.0 or
    // HTTP/2.0.
    EXPECT_EQ(r->statusLine, k.statusLine);
    EXPECT_EQ(r->header("Connection"), "close");
    // "HTTP/1.1 " is nine characters long, so the body must be the rest of the status line, such
    // as "400 Bad Request".
    EXPECT_EQ(r->body, r->statusLine.substr(9));
    EXPECT_TRUE(r->header("Date"));
    EXPECT_TRUE(c.closedWithin(1000ms));
  }
  // One server took all the cases, so a single zero covers the whole table. It has to be read
  // before the next request, which does reach the handler.
  EXPECT_EQ(calls.load(), 0);
  // The query is the handler's business.
  auto r = roundTrip(server.port(), "GET /info?q=%zz HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HTTPServer, EqualRepeatedLengthsAreFine) {
  // The two equal values count as one length of 2, whereas the lengths 3 and 4 in
  // RefusesMalformedRequests get a 400.
  auto r = roundTrip(server.port(),
                     "POST /info HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(HTTPServerLimits, HeaderBlockOverLimitGets431) {
  lib::http::Limits limits;
  limits.maxHeaderBytes = 1024;  // the block may hold 1024 + 4096 bytes
  std::atomic<int> calls{0};
  TestServer server(
      [&](ResponseWriter& w, Request&) {
        ++calls;
        (void)w.write("ok");
      },
      limits);
  // The fixed text adds 39 bytes to the filler. 4500 gives 4539, over maxHeaderBytes alone but
  // within the 5120 allowed, and 6000 gives 6039, which is over both.
  auto request = [](size_t filler) {
    return "GET / HTTP/1.1\r\nHost: a\r\nX-Filler: " + std::string(filler, 'f') + "\r\n\r\n";
  };
  auto r = roundTrip(server.port(), request(4500));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  Client c(server.port());
  ASSERT_TRUE(c.send(request(6000)));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(r->body, "431 Request Header Fields Too Large");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(1000ms));
  // Only the first request was counted; the oversized one never reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST(HTTPServerLimits, DefaultHeaderLimitAdmitsALargeBlock) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  std::string big = "GET / HTTP/1.1\r\nHost: a\r\n";
  // Sixteen headers of 60000 bytes make about 960,000 and must pass. X-More takes the same block
  // to about 1,080,000, which must not, so the two requests enclose the default limit.
  for (int i = 0; i < 16; ++i) big += "X-" + std::to_string(i) + ": " + std::string(60000, 'v') + "\r\n";
  auto r = roundTrip(server.port(), big + "\r\n");  // about 960 KB
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = roundTrip(server.port(), big + "X-More: " + std::string(120000, 'v') + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

TEST_F(HTTPServer, WorksWithAStockClient) {
  // 70000 bytes are over the length limit, so the same body ends with the connection on 1.0 and is
  // chunked on 1.1. The client must get it whole either way.
  for (auto version : {testsupport::HttpVersion::kHTTP1_0, testsupport::HttpVersion::kHTTP1_1}) {
    testsupport::HttpRequest req;
    req.url = server.url("/bytes?70000");
    req.version = version;
    auto r = testsupport::perform(req);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, std::string(70000, 'x'));
  }
}

// --- The listener ---

lib::Result<void> listenOnly(std::string addr) {
  // listenAndServe() returns only when listening fails or the server is closed, and nothing closes
  // this one. Pass only addresses that cannot be listened on, or the call blocks.
  lib::http::ServerConfig cfg;
  cfg.addr = std::move(addr);
  cfg.handler = [](ResponseWriter&, Request&) {};
  lib::http::Server server(std::move(cfg));
  return server.listenAndServe();
}

TEST(HTTPListen, ErrorsNameNetworkAddressAndCause) {
  uint16_t port = testsupport::freePort();
  // Keeps the port taken for the whole test, so that the first case finds it in use.
  testsupport::PortHolder holder(port);
  ASSERT_TRUE(holder.ok());
  std::string p = std::to_string(port);
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + p, "listen tcp 127.0.0.1:" + p + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1:nonsuch", "listen tcp: lookup tcp/nonsuch: unknown port"},
      {"192.0.2.1:" + p, "listen tcp 192.0.2.1:" + p + ": bind: cannot assign requested address"},
  };
  for (const Case& k : cases) {
    auto r = listenOnly(k.addr);
    ASSERT_FALSE(r) << k.addr;
    EXPECT_EQ(r.error().message(), k.error);
  }
}

TEST(HTTPListen, EmptyHostListensEverywhere) {
  lib::http::ServerConfig cfg;
  // The empty host stands for all local addresses, and port 0 lets the system choose a free one.
  // The real port is therefore known only through onListening.
  cfg.addr = ":0";
  cfg.handler = [](ResponseWriter& w, Request&) { (void)w.write("ok"); };
  std::promise<unsigned short> listening;
  cfg.onListening = [&](unsigned short port) { listening.set_value(port); };
  lib::http::Server server(std::move(cfg));
  std::thread t([&] { (void)server.listenAndServe(); });
  auto port = listening.get_future();
  ASSERT_EQ(port.wait_for(5s), std::future_status::ready);
  auto r = roundTrip(port.get(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  // close() makes listenAndServe() return, without which join() would wait forever. The checks on
  // r come after the join because a failed ASSERT leaves the test at once, and destroying a thread
  // that is still joinable ends the process.
  server.close();
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(HTTPListen, CloseEndsServing) {
  lib::http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  cfg.handler = [](ResponseWriter&, Request&) {};
  lib::http::Server server(std::move(cfg));
  std::promise<lib::Result<void>> done;
  std::thread t([&] { done.set_value(server.listenAndServe()); });
  // Nothing makes the thread listen first, so close() may come before, during or after the start
  // of listenAndServe(). In each order the call must end with the same "Server closed" error.
  server.close();
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "http: Server closed");
  t.join();
}

// The lowest descriptor number not in use: with the limit set to it, the
// next descriptor anyone asks for is refused.
int lowestFreeDescriptor() {
  // dup returns the lowest free number, and closing it at once leaves that number free again.
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// Running out of descriptors is temporary: the listener logs, backs off and
// serves the waiting connections once descriptors are free again.
TEST(HTTPListen, AcceptRetriesAfterTemporaryErrors) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  // Threads started. The connection stays open and is left to settle into
  // its idle wait: session work while no descriptor is left would trip the
  // sanitizers' own checks, which need one.
  Client warm;
  ASSERT_TRUE(warm.connect(server.port()));
  ASSERT_TRUE(warm.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(warm.read());
  std::this_thread::sleep_for(100ms);
  StderrCapture log;
  // Kept so that the limit can be put back. Only the soft limit is lowered below, and a process
  // may raise that again up to its hard limit.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  Client c;  // its socket exists before the limit bites
  rlimit tight = saved;
  // The limit is one more than the highest number allowed. If 12 is the lowest free descriptor, a
  // limit of 12 permits 0 to 11, so the next accept has no number to use and fails.
  tight.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  // This succeeds although the server cannot accept: the kernel completes the handshake and keeps
  // the connection waiting in the listen queue.
  ASSERT_TRUE(c.connect(server.port()));
  // The 10ms step is logged only after the 5ms retry has failed too, so by then the first message,
  // checked below, is already in the log.
  bool logged = log.waitFor("; retrying in 10ms", 3000ms);
  // The limit is restored before logged is checked, so that a failure there does not leave the
  // whole process short of descriptors.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(logged) << log.text();
  std::string text = log.text();
  std::string want = "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.port()) +
                     ": accept4: too many open files; retrying in 5ms\n";
  EXPECT_NE(text.find(want), std::string::npos) << text;

  // The connection made during the shortage is still waiting and must be accepted by a later
  // retry, without the client connecting again.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// The counters are reached without naming a server, so a test compares with a value taken
// beforehand and does not expect zero.
int64_t openHTTP1() {
  return lib::http::stats::counters().openConnections[static_cast<size_t>(lib::http::stats::Protocol::kHTTP1)].load();
}

// Each open connection counts while it lives, idle or busy, and no longer.
TEST(HTTPStats, OpenConnectionsAreCounted) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  const int64_t before = openHTTP1();
  {
    // The clients live only in this block. Leaving it destroys them and closes their connections,
    // which the count must then follow.
    std::vector<std::unique_ptr<Client>> cs;
    for (int i = 0; i < 3; ++i) {
      cs.push_back(std::make_unique<Client>(server.port()));
      ASSERT_TRUE(cs.back()->send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
      // An answer proves that the server has taken the connection. After connecting alone, it
      // could still be waiting to be accepted and not be counted.
      ASSERT_TRUE(cs.back()->read());
    }
    EXPECT_EQ(openHTTP1(), before + 3);
  }
  // The server notices the closed connections in its own time, so the count is polled for up to 3
  // s before it is judged.
  auto deadline = Clock::now() + 3s;
  while (openHTTP1() != before && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(openHTTP1(), before);
}

// The search goes on one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
size_t occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Every loop's accept fails alike when descriptors run out; the listener
// backs off as one, and logs each step once.
TEST(HTTPListen, AcceptBackOffIsOneSequenceLoggedOncePerStep) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("ok"); },
                    {}, nullptr, [](lib::http::ServerConfig& cfg) { cfg.ioThreads = 4; });
  // Each connection is closed after its answer, so none of them is still active when the
  // descriptors run out.
  for (int i = 0; i < 8; ++i) {  // every loop has run once
    Client warm;
    ASSERT_TRUE(warm.connect(server.port()));
    ASSERT_TRUE(warm.send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(warm.read());
  }
  std::this_thread::sleep_for(100ms);
  StderrCapture log;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  Client c;
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  ASSERT_TRUE(c.connect(server.port()));
  // The delay doubles from 5ms, so the 40ms message means that the steps of 5, 10 and 20 are over
  // and their counts are final. The 40ms step itself is not counted.
  bool logged = log.waitFor("; retrying in 40ms", 3000ms);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(logged) << log.text();
  std::string text = log.text();
  for (const char* step : {"; retrying in 5ms\n", "; retrying in 10ms\n", "; retrying in 20ms\n"}) {
    // If each of the four loops backed off by itself, the same step could appear up to four times.
    EXPECT_EQ(occurrences(text, step), 1u) << step << text;
  }
  // After the shared back-off the listener must still take up the connection that waited through
  // it.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(c.read());
}

}  // namespace
