// The server's time limits, handlers that block, and handlers that fault.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "lib/http/http.h"
#include "unit/http_test_util.h"

namespace {

using namespace httptest;
using lib::http::Limits;
using lib::http::Request;
using lib::http::ResponseWriter;

Limits shortLimits() {
  Limits l;
  l.readHeaderTimeout = 200ms;
  l.readTimeout = 400ms;
  l.writeTimeout = 700ms;
  l.idleTimeout = 300ms;
  return l;
}

Millis since(Clock::time_point t0) { return std::chrono::duration_cast<Millis>(Clock::now() - t0); }

const std::string kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";

class HTTPTimeLimits : public ::testing::Test {
 protected:
  explicit HTTPTimeLimits(Limits limits = shortLimits())
      : server([this](ResponseWriter& w, Request& r) { handle(w, r); }, limits) {}

  void handle(ResponseWriter& w, Request& r) {
    ++calls;
    if (r.path == "/sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(r.rawQuery)));
    if (r.path == "/read") {
      char buf[64];
      for (;;) {
        auto n = r.body->read(buf);
        if (!n) {
          std::lock_guard lock(mu);
          readError = n.error().message();
          break;
        }
        if (*n == 0) break;
      }
    }
    (void)w.write("ok");
  }

  // Sends `data`, then expects the connection to close without an answer
  // between `atLeast` and `atMost` after the send.
  void expectSilentClose(Client& c, std::string_view data, Millis atLeast, Millis atMost) {
    auto t0 = Clock::now();
    ASSERT_TRUE(c.send(data));
    EXPECT_TRUE(c.closedWithin(atMost + 500ms));
    Millis took = since(t0);
    EXPECT_GE(took, atLeast);
    EXPECT_LE(took, atMost);
    EXPECT_EQ(c.received(), "");
  }

  TestServer server;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string readError;
};

TEST_F(HTTPTimeLimits, SlowHeaderIsCutOff) {
  Client c(server.port());
  expectSilentClose(c, "GET / HTTP/1.1\r\nHo", 150ms, 700ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(HTTPTimeLimits, SilentConnectionIsCutOffByTheHeaderLimit) {
  Client c(server.port());
  expectSilentClose(c, "", 150ms, 700ms);
}

TEST_F(HTTPTimeLimits, SlowBodyIsCutOffWithoutAnAnswer) {
  Client c(server.port());
  expectSilentClose(c, "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345", 350ms, 900ms);
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(readError, "i/o timeout");
}

TEST_F(HTTPTimeLimits, HandlerPastTheWriteLimitCostsTheConnection) {
  Client c(server.port());
  expectSilentClose(c, "GET /sleep?1200 HTTP/1.1\r\nHost: t\r\n\r\n", 650ms, 1100ms);
  // Others are served meanwhile and after.
  auto r = roundTrip(server.port(), kGet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  std::this_thread::sleep_for(900ms);  // let the sleeper finish before the server goes
}

TEST_F(HTTPTimeLimits, HandlerPastTheWriteLimitCostsABusyConnection) {
  // The second request is already there when the first is answered, so the
  // thread that answered serves it too.
  Client c(server.port());
  auto t0 = Clock::now();
  ASSERT_TRUE(c.send(kGet + "GET /sleep?1500 HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(c.closedWithin(2000ms));
  Millis took = since(t0);
  EXPECT_GE(took, 650ms);
  EXPECT_LE(took, 1100ms);
  EXPECT_EQ(c.received().find("ok"), c.received().rfind("ok")) << c.received();  // the first answer only
  EXPECT_NE(c.received().find("ok"), std::string::npos);
  std::this_thread::sleep_for(1000ms);  // let the sleeper finish before the server goes
}

TEST_F(HTTPTimeLimits, HandlerWithinTheWriteLimitIsAnswered) {
  auto r = roundTrip(server.port(), "GET /sleep?400 HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HTTPTimeLimits, IdleKeptAliveConnectionIsClosed) {
  Client c(server.port());
  ASSERT_TRUE(c.send(kGet));
  ASSERT_TRUE(c.read());
  auto t0 = Clock::now();
  EXPECT_TRUE(c.closedWithin(1500ms));
  EXPECT_GE(since(t0), 250ms);
  EXPECT_LE(since(t0), 800ms);
}

// Waiting between requests runs on the idle limit, not the header limit; the
// header limit starts with the next request's first byte.
class HTTPIdleLimit : public HTTPTimeLimits {
 protected:
  static Limits limits() {
    Limits l = shortLimits();
    l.idleTimeout = 1000ms;
    return l;
  }
  HTTPIdleLimit() : HTTPTimeLimits(limits()) {}
};

TEST_F(HTTPIdleLimit, NextRequestMayComeAfterTheHeaderLimit) {
  Client c(server.port());
  ASSERT_TRUE(c.send(kGet));
  ASSERT_TRUE(c.read());
  std::this_thread::sleep_for(500ms);  // past the 200 ms header limit
  ASSERT_TRUE(c.send(kGet));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HTTPIdleLimit, HeaderLimitStartsAtTheFirstByte) {
  Client c(server.port());
  ASSERT_TRUE(c.send(kGet));
  ASSERT_TRUE(c.read());
  std::this_thread::sleep_for(300ms);
  expectSilentClose(c, "GET / HT", 150ms, 700ms);
}

// A connection kept busy for longer than the shortest limit, so that the
// connection's timer has woken while requests came, is still cut off on time
// once it stalls, whatever it stalls in.
TEST_F(HTTPIdleLimit, BusyConnectionIsCutOffOnTimeWhereverItStalls) {
  struct Case {
    const char* name;
    std::string stall;
    Millis atLeast, atMost;
    const char* readError;  // what the handler's body read ends with
  };
  const Case cases[] = {
      {"between requests", "", 950ms, 1500ms, ""},
      {"in the header", "GET / HT", 150ms, 700ms, ""},
      {"in the body", "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345", 350ms, 900ms,
       "i/o timeout"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(mu);
      readError.clear();
    }
    Client c(server.port());
    const auto until = Clock::now() + 600ms;
    while (Clock::now() < until) {
      ASSERT_TRUE(c.send(kGet));
      auto r = c.read();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->body, "ok");
      std::this_thread::sleep_for(10ms);
    }
    expectSilentClose(c, k.stall, k.atLeast, k.atMost);
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    EXPECT_EQ(readError, k.readError);
  }
}

// The real limit once, with the defaults: 5 s for the request header.
TEST(HTTPDefaultLimits, HeaderLimitIsFiveSeconds) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  Client c(server.port());
  auto t0 = Clock::now();
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(c.closedWithin(8000ms));
  EXPECT_GE(since(t0), 4800ms);
  EXPECT_LE(since(t0), 6500ms);
  EXPECT_EQ(c.received(), "");
}

// --- Handlers that block or fault ---

// Writes run on the handler pool; reads run on the I/O threads, which move
// on without a reader that blocks.
class BlockedHandlers : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(HTTPHandlers, BlockedHandlers,
                         ::testing::Values("PUT /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
                                           "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));

TEST_P(BlockedHandlers, DoNotStallOthers) {
  std::mutex storeLock;
  std::atomic<int> blocked{0};
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      ++blocked;
      std::lock_guard hold(storeLock);
    }
    (void)w.write("ok\n");
  });

  std::unique_lock held(storeLock);
  // More blocked handlers than there are I/O threads or cores.
  constexpr int kBlocked = 24;
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kBlocked; ++i) {
    slow.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(slow.back()->send(GetParam()));
  }
  auto deadline = Clock::now() + 3s;
  while (blocked.load() < kBlocked && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(blocked.load(), kBlocked);

  Client fast(server.port());
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    ASSERT_TRUE(fast.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = fast.read(1000ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok\n");
    EXPECT_LT(since(t0), 200ms);
  }
  held.unlock();
  for (auto& c : slow) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok\n");
  }
}

TEST(HTTPHandlers, FaultCostsOnlyItsOwnRequest) {
  std::mutex storeLock;
  TestServer server([&](ResponseWriter& w, Request& r) {
    std::lock_guard hold(storeLock);  // released on the way out, fault or not
    if (r.path == "/fault") {
      (void)w.write("half an answer");
      throw std::runtime_error("boom");
    }
    if (r.path == "/odd") throw 42;
    (void)w.write("ok");
  });
  StderrCapture log;
  Client c(server.port());
  ASSERT_TRUE(c.send("GET /fault HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(c.closedWithin(2000ms));
  EXPECT_EQ(c.received(), "");  // nothing of the answer went out

  ASSERT_TRUE(log.waitFor("boom"));
  std::string text = log.text();
  size_t at = text.find("http: panic serving 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << text;
  size_t eol = text.find('\n', at);
  std::string line = text.substr(at, eol - at);
  EXPECT_TRUE(line.ends_with(": boom")) << line;
  // A stack trace follows on the next lines.
  EXPECT_GT(text.size(), eol + 10);

  Client odd(server.port());
  ASSERT_TRUE(odd.send("GET /odd HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(odd.closedWithin(2000ms));
  EXPECT_TRUE(log.waitFor(": unknown exception"));

  // The service goes on, and the lock is free.
  auto r = roundTrip(server.port(), kGet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(HTTPHandlers, InvalidStatusCodeIsAFault) {
  TestServer server([](ResponseWriter& w, Request&) { w.writeHeader(42); });
  StderrCapture log;
  Client c(server.port());
  ASSERT_TRUE(c.send(kGet));
  EXPECT_TRUE(c.closedWithin(2000ms));
  EXPECT_EQ(c.received(), "");
  EXPECT_TRUE(log.waitFor(": invalid WriteHeader code 42\n"));
}

}  // namespace
