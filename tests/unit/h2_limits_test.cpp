// HTTP/2 request headers against HPACK's amplification: one byte can name a
// 4 KiB entry of the decoder's table. A request keeps its fields within the
// header block limit and its connection's budget; a block over the limit is
// answered 431, or reset on the spot when it decodes to far more, with the
// decoder's table kept in step; trailers are held to the same limit; and
// under many such clients the process's memory stays flat while /healthz on
// another connection goes on answering (the latencies are printed).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "h2_wire.h"
#include "lib/http/h2_limits.h"
#include "lib/http/http.h"

namespace {

using namespace h2wire;
using lib::http::Request;
using lib::http::ResponseWriter;

constexpr uint32_t kRefusedStream = 0x7, kEnhanceYourCalm = 0xb;
// Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32.
constexpr size_t kEntryValue = 4000;
constexpr size_t kEntrySize = 3 + kEntryValue + 32;
constexpr size_t kHeaderLimit = (1 << 20) + 4096;

// Reads the body to its end, then answers what it saw: "x-a=<count>
// read=<body bytes>".
lib::http::Handler routes() {
  return [](ResponseWriter& w, Request& r) {
    size_t read = 0;
    if (r.path != "/healthz") {
      char buf[4096];
      while (true) {
        auto n = r.body->read(buf);
        if (!n || *n == 0) break;
        read += *n;
      }
    }
    size_t count = 0;
    for (const auto& [name, value] : r.headers.all()) count += name == "x-a" && value.size() == kEntryValue;
    (void)w.write(r.path == "/healthz" ? "ok" : "x-a=" + std::to_string(count) + " read=" + std::to_string(read));
  };
}

// The first request of a connection: puts "x-a: aaa..." (4000 bytes) into
// the server's table as its newest entry.
std::string seedTable(uint32_t stream) {
  return headers(stream, hpack::request("GET", "/x-a") + hpack::literalIndexed("x-a", std::string(kEntryValue, 'a')),
                 true);
}
// `n` one-byte references to that entry.
std::string refs(size_t n) { return std::string(n, hpack::indexed(kNewest)[0]); }
std::string request(std::string_view method, size_t n) { return hpack::request(method, "/x-a") + refs(n); }

class H2HeaderLimits : public ::testing::Test {
 protected:
  Certs c;
  TLSServer srv{routes(), settingsFor(c.server, {c.adminCA})};
};

TEST_F(H2HeaderLimits, BlocksOfTableReferencesAreKeptAnswered431OrRefused) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(seedTable(1));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(1); }));
  ASSERT_EQ(cl.body(1), "x-a=1 read=0");
  struct Case {
    size_t refs;
    std::optional<int> status;
    std::string body;
    std::optional<uint32_t> reset;
  };
  const Case cases[] = {
      {200, 200, "x-a=200 read=0", std::nullopt},  // 0.8 MB: within the limit
      {300, 431, "431 Request Header Fields Too Large", std::nullopt},  // 1.2 MB: over it
      {600, std::nullopt, "", kEnhanceYourCalm},  // 2.4 MB: far over it
      // As many as the frames allowed for one block carry: 4.6 GB.
      {70 * kMaxFrame, std::nullopt, "", kEnhanceYourCalm},
      // The table is still in step with ours.
      {2, 200, "x-a=2 read=0", std::nullopt},
  };
  uint32_t stream = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.refs) + " references");
    stream += 2;
    cl.send(headers(stream, request("GET", tc.refs), true));
    ASSERT_TRUE(cl.readUntil([&] { return cl.ended(stream); }, 10000ms));
    EXPECT_EQ(cl.status(stream), tc.status);
    EXPECT_EQ(cl.body(stream), tc.body);
    EXPECT_EQ(cl.reset(stream), tc.reset);
  }
  EXPECT_EQ(cl.goaway(), std::nullopt);
}

TEST_F(H2HeaderLimits, ABlockFarOverTheLimitIsRefusedBeforeItEnds) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(seedTable(1));
  // Everything the client answers by itself (SETTINGS ACK, WINDOW_UPDATE)
  // goes out first: nothing may come between the frames of a header block.
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(1); }));
  // The block's first frames name 8 MB; its end is still to come.
  cl.send(headers(3, request("GET", 2000), true, 1024, false));
  ASSERT_TRUE(cl.readUntil([&] { return cl.reset(3).has_value(); }));
  EXPECT_EQ(cl.reset(3), kEnhanceYourCalm);
  // The rest of the block, and the next request on the connection.
  cl.send(frame(kContinuation, kEndHeaders, 3, refs(1000)) + headers(5, request("GET", 1), true));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(5); }));
  EXPECT_EQ(cl.body(5), "x-a=1 read=0");
}

TEST_F(H2HeaderLimits, TrailersAreHeldToTheHeaderBlockLimit) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(seedTable(1));
  struct Case {
    size_t trailerRefs;
    std::optional<int> status;
    std::optional<uint32_t> reset;
  };
  const Case cases[] = {
      {2, 200, std::nullopt},
      {300, std::nullopt, kEnhanceYourCalm},
  };
  uint32_t stream = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.trailerRefs) + " references in the trailers");
    stream += 2;
    cl.send(headers(stream, hpack::request("POST", "/x-a"), false) + data(stream, "abc", false) +
            headers(stream, refs(tc.trailerRefs), true));
    ASSERT_TRUE(cl.readUntil([&] { return cl.ended(stream); }));
    EXPECT_EQ(cl.status(stream), tc.status);
    EXPECT_EQ(cl.reset(stream), tc.reset);
    if (tc.status) {
      EXPECT_EQ(cl.body(stream), "x-a=0 read=3");
    }
  }
}

// 255 references: 1.03 MB, within the limit; a connection's budget holds two.
constexpr size_t kNearLimit = 255;
static_assert(kNearLimit * kEntrySize < kHeaderLimit && 3 * kNearLimit * kEntrySize > 2 * kHeaderLimit);

TEST_F(H2HeaderLimits, AConnectionsStreamsShareOneBudgetGivenBackAsTheyEnd) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(seedTable(1));
  // Three requests whose bodies have not ended: the third is refused, to be
  // tried again.
  for (uint32_t s : {3u, 5u, 7u}) cl.send(headers(s, request("POST", kNearLimit), false));
  ASSERT_TRUE(cl.readUntil([&] { return cl.reset(7).has_value(); }));
  EXPECT_EQ(cl.reset(7), kRefusedStream);
  EXPECT_FALSE(cl.ended(3));
  EXPECT_FALSE(cl.ended(5));
  // Once one of them ends, another fits.
  cl.send(data(3, "x", true));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(3); }));
  EXPECT_EQ(cl.body(3), "x-a=255 read=1");
  cl.send(headers(9, request("POST", kNearLimit), false) + data(5, "", true) + data(9, "yz", true));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(5) && cl.ended(9); }));
  EXPECT_EQ(cl.body(5), "x-a=255 read=0");
  EXPECT_EQ(cl.body(9), "x-a=255 read=2");
  EXPECT_EQ(cl.reset(9), std::nullopt);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory aside for a while.
constexpr size_t kMemoryBound = 300u << 20;
#else
constexpr size_t kMemoryBound = 100u << 20;
#endif

std::string mb(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

// Many connections, each opening many requests of 1 MB of headers made of
// references and then holding them open: without a budget per connection
// they would hold 8 x 64 x 1 MB.
TEST_F(H2HeaderLimits, ManyHeldRequestsOfReferencesKeepMemoryFlat) {
  constexpr size_t kConnections = 8, kStreams = 64;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(srv.port(), c));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->send(seedTable(1));
    ASSERT_TRUE(clients.back()->readUntil([&] { return clients.back()->ended(1); }));
  }
  HealthzProbe probe(srv.url("/healthz"), c);
  probe.start();
  std::this_thread::sleep_for(200ms);
  const size_t idle = residentBytes();
  for (auto& cl : clients) {
    std::string burst;
    for (uint32_t s = 3; s < 3 + 2 * kStreams; s += 2) burst += headers(s, request("POST", kNearLimit), false);
    cl->send(burst);
  }
  // All but what the budget holds are refused.
  for (auto& cl : clients) {
    EXPECT_TRUE(cl->readUntil([&] { return cl->resets(kRefusedStream) >= kStreams - 2; }, 10000ms))
        << cl->resets(kRefusedStream) << " refused";
  }
  std::this_thread::sleep_for(200ms);
  const size_t held = residentBytes();
  probe.stop();
  std::cout << "held requests of references: resident " << mb(idle) << " idle, " << mb(held) << " held; /healthz "
            << probe.summary() << "\n";
  EXPECT_LT(held, idle + kMemoryBound);
  EXPECT_EQ(probe.failures(), 0u);
  // What was held is answered once its body ends.
  for (auto& cl : clients) {
    std::string ends;
    for (uint32_t s = 3; s < 3 + 2 * kStreams; s += 2) {
      if (!cl->reset(s)) ends += data(s, "", true);
    }
    cl->send(ends);
    EXPECT_TRUE(cl->readUntil([&] {
      for (uint32_t s = 3; s < 3 + 2 * kStreams; s += 2) {
        if (!cl->ended(s)) return false;
      }
      return true;
    }));
    size_t answered = 0;
    for (uint32_t s = 3; s < 3 + 2 * kStreams; s += 2) answered += cl->body(s) == "x-a=255 read=0";
    EXPECT_EQ(answered + cl->resets(kRefusedStream), kStreams);
    EXPECT_GE(answered, 1u);
  }
}

// Connections sending, again and again, header blocks as long as one may be
// and made of nothing but references: each is refused early, the rest of it
// decoded only to keep the table in step, and /healthz on another connection
// of the same loops is barely slowed.
TEST_F(H2HeaderLimits, HugeBlocksOfReferencesCostTheLoopsLittle) {
  constexpr size_t kAttackers = 4;
  constexpr auto kFor = 1500ms;
  const std::string block = request("GET", 70 * kMaxFrame);
  HealthzProbe probe(srv.url("/healthz"), c);
  probe.start();
  std::this_thread::sleep_for(100ms);
  const size_t idle = residentBytes();
  std::atomic<size_t> peak{0};
  std::vector<size_t> sent(kAttackers), refused(kAttackers);
  std::vector<std::string> after(kAttackers);
  std::vector<std::thread> attackers;
  auto start = Clock::now();
  for (size_t i = 0; i < kAttackers; ++i) {
    attackers.emplace_back([&, i] {
      Client cl(srv.port(), c);
      if (!cl.connected()) return;
      cl.send(seedTable(1));
      uint32_t stream = 1;
      while (Clock::now() - start < kFor) {
        stream += 2;
        if (!cl.send(headers(stream, block, true))) break;
        ++sent[i];
        cl.poll();
        size_t rss = residentBytes();
        for (size_t p = peak; rss > p && !peak.compare_exchange_weak(p, rss);) {
        }
      }
      cl.readUntil([&] { return cl.resets(kEnhanceYourCalm) >= sent[i]; }, 20000ms);
      refused[i] = cl.resets(kEnhanceYourCalm);
      stream += 2;
      cl.send(headers(stream, request("GET", 1), true));
      cl.readUntil([&] { return cl.ended(stream); });
      after[i] = cl.body(stream);
    });
  }
  // /healthz is timed while the attack lasts.
  std::this_thread::sleep_until(start + kFor);
  probe.stop();
  for (auto& t : attackers) t.join();
  size_t blocks = 0;
  for (size_t n : sent) blocks += n;
  std::cout << "huge blocks of references: " << blocks << " blocks of " << mb(block.size()) << " from " << kAttackers
            << " connections in " << kFor.count() << " ms; resident " << mb(idle) << " idle, peak " << mb(peak)
            << "; /healthz " << probe.summary() << "\n";
  for (size_t i = 0; i < kAttackers; ++i) {
    SCOPED_TRACE("attacker " + std::to_string(i));
    EXPECT_GT(sent[i], 0u);
    EXPECT_EQ(refused[i], sent[i]);
    EXPECT_EQ(after[i], "x-a=1 read=0");
  }
  EXPECT_LT(peak.load(), idle + kMemoryBound);
  EXPECT_EQ(probe.failures(), 0u);
}

// The budget on its own.
TEST(HeaderBudget, ChargesShareOneLimitAndGiveBackWhenTheyGo) {
  using lib::http::detail::HeaderBudget;
  using lib::http::detail::HeaderCharge;
  auto budget = std::make_shared<HeaderBudget>(100);
  HeaderCharge a(budget);
  EXPECT_TRUE(a.take(60));
  {
    HeaderCharge b(budget);
    EXPECT_FALSE(b.take(41));  // refused whole: nothing taken
    EXPECT_TRUE(b.take(40));
    EXPECT_FALSE(a.take(1));
    HeaderCharge moved = std::move(b);
    EXPECT_EQ(budget->held(), 100u);
  }
  EXPECT_EQ(budget->held(), 60u);
  a = HeaderCharge(budget);
  EXPECT_EQ(budget->held(), 0u);
  HeaderCharge unbound;
  EXPECT_TRUE(unbound.take(1000));
}

}  // namespace
