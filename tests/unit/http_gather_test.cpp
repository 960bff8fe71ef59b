// What the server does with a request before and after its handler, over
// HTTP/1.1: the body gathered on the loop as the route allows, the answer
// sent as soon as the handler is done, and the requests it sheds when its
// handler pool or body memory is full.
#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "lib/http/http.h"
#include "lib/http/router.h"
#include "lib/http/stats.h"
#include "lib/json/scanner.h"
#include "unit/http_test_util.h"

namespace {

using namespace httptest;
using lib::http::HandlerPool;
using lib::http::Request;
using lib::http::ResponseWriter;
using lib::http::RouteOptions;
using lib::http::ServerConfig;

// Reads the body only as far as its first JSON value goes, as the
// desired-state route does, and answers what it read; a read that fails is
// answered 400 with the failure.
void readJSONValue(ResponseWriter& w, Request& r) {
  lib::json::ValueScanner scan;
  std::string got;
  char buf[64];
  while (scan.state() == lib::json::ValueScanner::State::kMore) {
    auto n = r.body->read(buf);
    if (!n) {
      w.writeHeader(400);
      (void)w.write(n.error().message());
      return;
    }
    if (*n == 0) break;
    got.append(buf, *n);
    scan.feed(std::string_view(buf, *n));
  }
  (void)w.write("value " + got.substr(0, scan.offset()));
}

// Reads the body through a limit of 10 bytes, to its end.
void readLimited(ResponseWriter& w, Request& r) {
  lib::http::MaxBytesBody body(w, *r.body, 10);
  std::string got;
  char buf[64];
  for (;;) {
    auto n = body.read(buf);
    if (!n) {
      w.writeHeader(400);
      (void)w.write(n.error().message());
      return;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  (void)w.write("read " + got);
}

// Open descriptors of this process.
int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

std::string put(std::string_view path, std::string_view lengthAndBody) {
  return "PUT " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(lengthAndBody);
}

uint64_t shed() { return lib::http::stats::counters().shedResponses.load(); }

// A server whose routes gather: /json as one JSON value of at most 100
// bytes, /limited up to 10 bytes; /plain gathers nothing. /block waits for
// the test; /healthz never blocks.
class Gather : public ::testing::Test {
 protected:
  explicit Gather(const TestServer::Tweak& tweak = nullptr, lib::http::Limits limits = {})
      : server(
            [this](ResponseWriter& w, Request& r) {
              ++calls;
              mux.serve(w, r);
            },
            limits, nullptr, [this, tweak](ServerConfig& cfg) {
              cfg.routeOptions = [this](const Request& r) { return mux.options(r); };
              if (tweak) tweak(cfg);
            }) {}


  static lib::http::Router makeRouter(std::shared_future<void> released) {
    lib::http::Router m;
    m.handle("PUT /json", readJSONValue, {.bodyLimit = 100, .jsonValue = true});
    m.handle("PUT /limited", readLimited, {.bodyLimit = 10});
    m.handle("PUT /plain", readJSONValue);
    auto block = [released](ResponseWriter& w, Request&) {
      released.wait_for(10s);
      (void)w.write("released");
    };
    m.handle("PUT /block", block, {.bodyLimit = 100});
    m.handle("GET /block", block);
    m.handle("GET /healthz", [](ResponseWriter& w, Request&) { (void)w.write("ok\n"); }, {.nonBlocking = true});
    return m;
  }

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  lib::http::Router mux = makeRouter(released);
  std::atomic<int> calls{0};
  TestServer server;

  ~Gather() override {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
};

// The handler runs with what the loop gathered and answers at once: it never
// waits for the rest of the body, which here never comes, and the answer says
// the connection ends since the rest is unread.
TEST_F(Gather, HandlerRunsOnTheGatheredValueAndIsAnsweredAtOnce) {
  struct Case {
    const char* what;
    std::string request;
    std::string body;
  } cases[] = {
      {"length", put("/json", "Content-Length: 50\r\n\r\n{\"drain\": true}"), "value {\"drain\": true}"},
      {"chunked", put("/json", "Transfer-Encoding: chunked\r\n\r\n6\r\n{\"a\": \r\n3\r\n[1]\r\n1\r\n}\r\n"),
       "value {\"a\": [1]}"},
      // A value that cannot become valid ends the gathering as well.
      {"invalid", put("/json", "Content-Length: 50\r\n\r\n{\"a\" 1"), "value {\"a\" "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(server.port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read(1000ms);
    ASSERT_TRUE(r) << "no answer while the body is unfinished";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(2000ms));
  }
  // Without leave to gather, the same handler waits for the body on its
  // thread as before.
  Client c(server.port());
  ASSERT_TRUE(c.send(put("/plain", "Content-Length: 50\r\n\r\n{\"drain\": ")));
  EXPECT_FALSE(c.read(300ms));
  ASSERT_TRUE(c.send("true}" + std::string(35, ' ')));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "value {\"drain\": true}");
  EXPECT_FALSE(r->header("Connection"));
}

// Gathering stops one byte past the route's limit, which is enough for the
// handler to tell "too large" without waiting for more.
TEST_F(Gather, LimitPlusOneByteIsGathered) {
  Client c(server.port());
  ASSERT_TRUE(c.send(put("/limited", "Content-Length: 100\r\n\r\n0123456789X")));
  auto r = c.read(1000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: request body too large");
  EXPECT_EQ(r->header("Connection"), "close");

  Client fits(server.port());
  ASSERT_TRUE(fits.send(put("/limited", "Content-Length: 10\r\n\r\n0123456789")));
  r = fits.read(1000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 0123456789");
  EXPECT_FALSE(r->header("Connection"));
}

TEST_F(Gather, ContinueIsSentBeforeGathering) {
  Client c(server.port());
  ASSERT_TRUE(c.send(put("/json", "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n")));
  auto interim = c.read(1000ms);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("{}"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "value {}");
  EXPECT_FALSE(r->header("Connection"));
}

// Broken bodies while gathering: malformed framing is the server's own 400,
// the client's end of sending is the handler's to judge, and nothing runs
// for a body that stops arriving (see GatherLimits).
TEST_F(Gather, BrokenBodiesWhileGathering) {
  Client bad(server.port());
  ASSERT_TRUE(bad.send(put("/json", "Transfer-Encoding: chunked\r\n\r\n2\r\n{\"\r\nzz\r\n")));
  auto r = bad.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(calls.load(), 0);

  Client cut(server.port());
  ASSERT_TRUE(cut.send(put("/json", "Content-Length: 50\r\n\r\n{\"a\": ")));
  cut.shutdownSend();
  r = cut.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "unexpected EOF");
  EXPECT_EQ(r->header("Connection"), "close");
}

// The body memory of the server is shared by the requests whose handlers
// have not run yet; one that does not fit is refused, not grown into.
class GatherBudget : public Gather {
 protected:
  GatherBudget() : Gather([](ServerConfig& cfg) { cfg.bodyMemory = 60; }) {}
};

TEST_F(GatherBudget, BodyBeyondTheServersBodyMemoryIsShed) {
  const uint64_t before = shed();
  Client big(server.port());
  ASSERT_TRUE(big.send(put("/json", "Content-Length: 80\r\n\r\n[" + std::string(78, ' ') + "]")));
  auto r = big.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(shed(), before + 1);
  // What fits still does, and the memory came back.
  for (int i = 0; i < 3; ++i) {
    r = roundTrip(server.port(), put("/json", "Content-Length: 40\r\n\r\n[" + std::string(38, ' ') + "]"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
}

class GatherLimits : public Gather {
 protected:
  static lib::http::Limits shortLimits() {
    lib::http::Limits l;
    l.readHeaderTimeout = 200ms;
    l.readTimeout = 400ms;
    return l;
  }
  GatherLimits() : Gather(nullptr, shortLimits()) {}
};

TEST_F(GatherLimits, BodyNotArrivingInTimeClosesUnansweredAndRunsNothing) {
  Client c(server.port());
  auto t0 = Clock::now();
  ASSERT_TRUE(c.send(put("/json", "Content-Length: 50\r\n\r\n{\"drain\"")));
  EXPECT_TRUE(c.closedWithin(2000ms));
  EXPECT_GE(Clock::now() - t0, 350ms);
  EXPECT_EQ(c.received(), "");
  EXPECT_EQ(calls.load(), 0);
}

// A pool that refuses everything stands for one that is full: every request
// that needs it is answered 503 and its connection ends, and nothing it took
// is kept.
class RefusingPool : public Gather {
 protected:
  RefusingPool()
      : Gather([](ServerConfig& cfg) {
          cfg.pool = std::move(*HandlerPool::start(0, 0));
          cfg.spareThreads = 0;  // quick requests need the pool too
        }) {}
};

TEST_F(RefusingPool, RequestsAreShedAndReleased) {
  // Let the server settle (its own descriptors, the logger's).
  ASSERT_TRUE(roundTrip(server.port(), "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(50ms);
  const int fdsBefore = openDescriptors();
  const uint64_t shedBefore = shed();
  const std::string requests[] = {
      put("/json", "Content-Length: 2\r\n\r\n{}"),
      put("/json", "Content-Length: 50\r\n\r\n{}"),
      "GET /block HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /block HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
  };
  for (const std::string& req : requests) {
    SCOPED_TRACE(req);
    Client c(server.port());
    ASSERT_TRUE(c.send(req));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(2000ms));
  }
  EXPECT_EQ(calls.load(), 1);  // the health check only
  EXPECT_EQ(shed(), shedBefore + 4);
  // A handler that never blocks runs on its loop all the same.
  auto health = roundTrip(server.port(), "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Every connection's descriptor is closed once its client has gone.
  auto deadline = Clock::now() + 3s;
  while (openDescriptors() > fdsBefore && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openDescriptors(), fdsBefore);
}

// One pool thread, no queue, no spare: a handler blocked in it leaves
// nothing for the next request that needs a thread, and the server sheds
// that one rather than wait or start a thread; the health check still
// answers on its loop.
class FullPool : public Gather {
 protected:
  FullPool()
      : Gather([](ServerConfig& cfg) {
          cfg.handlerThreads = 1;
          cfg.handlerQueue = 0;
          cfg.spareThreads = 0;
        }) {}
};

TEST_F(FullPool, BeyondThePoolRequestsAreShedWhileTheHealthCheckAnswers) {
  Client blocked(server.port());
  ASSERT_TRUE(blocked.send(put("/block", "Content-Length: 2\r\n\r\n{}")));
  auto deadline = Clock::now() + 3s;
  while (calls.load() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(calls.load(), 1);
  for (std::string req : {put("/json", "Content-Length: 2\r\n\r\n{}"), std::string("GET /block HTTP/1.1\r\nHost: t\r\n\r\n")}) {
    auto r = roundTrip(server.port(), req);
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 503) << req;
  }
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto r = roundTrip(server.port(), "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok\n");
    EXPECT_LT(Clock::now() - t0, 1s);
  }
  release.set_value();
  auto r = blocked.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "released");
}

}  // namespace
