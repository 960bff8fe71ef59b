// HTTP/2 request headers against HPACK's amplification: one byte can name a
// 4 KiB entry of the decoder's table. A request keeps its fields within the
// header block limit and its connection's budget; a block over the limit is
// answered 431; one whose decoding runs far ahead of its bytes, or far past
// the limit, is reset on the spot, with the decoder's table kept in step;
// trailers are held to the same limits; and under many such clients the
// process's memory stays flat while /healthz on another connection goes on
// answering (the latencies are printed).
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
// `n` such fields sent in full: what they decode to arrives on the wire.
std::string literals(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += hpack::literal("x-a", std::string(kEntryValue, 'a'));
  return out;
}
std::string request(std::string_view method, std::string fields) { return hpack::request(method, "/x-a") + fields; }

class H2HeaderLimits : public ::testing::Test {
 protected:
  Certs c;
  TLSServer srv{routes(), settingsFor(c.server, {c.adminCA})};
};

TEST_F(H2HeaderLimits, BlocksAreKeptAnswered431OrRefusedAsTheyDecode) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(seedTable(1));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(1); }));
  ASSERT_EQ(cl.body(1), "x-a=1 read=0");
  struct Case {
    std::string name;
    std::string fields;
    std::optional<int> status;
    std::string body;
    std::optional<uint32_t> reset;
  };
  const Case cases[] = {
      {"1 reference: 4 KB from 1 byte", refs(1), 200, "x-a=1 read=0", std::nullopt},
      {"3 references: 12 KB from 3 bytes", refs(3), std::nullopt, "", kEnhanceYourCalm},
      {"255 literals: 1.0 MB, within the limit", literals(255), 200, "x-a=255 read=0", std::nullopt},
      {"265 literals: 1.07 MB, over the limit", literals(265), 431, "431 Request Header Fields Too Large",
       std::nullopt},
      {"1000 references: 4 MB from 1 KB", refs(1000), std::nullopt, "", kEnhanceYourCalm},
      {"70 frames of references: 4.6 GB", refs(70 * kMaxFrame), std::nullopt, "", kEnhanceYourCalm},
      {"25 literals and 500 references: twice the limit", literals(25) + refs(500), std::nullopt, "",
       kEnhanceYourCalm},
      // The table is still in step with ours.
      {"2 references", refs(2), 200, "x-a=2 read=0", std::nullopt},
  };
  uint32_t stream = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    stream += 2;
    cl.send(headers(stream, hpack::request("GET", "/x-a") + tc.fields, true));
    ASSERT_TRUE(cl.readUntil([&] { return cl.ended(stream); }, 10000ms));
    EXPECT_EQ(cl.status(stream), tc.status);
    EXPECT_EQ(cl.body(stream), tc.body);
    EXPECT_EQ(cl.reset(stream), tc.reset);
  }
  EXPECT_EQ(cl.goaway(), std::nullopt);
}

TEST_F(H2HeaderLimits, ABlockOfReferencesIsRefusedBeforeItEnds) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(seedTable(1));
  // Everything the client answers by itself (SETTINGS ACK, WINDOW_UPDATE)
  // goes out first: nothing may come between the frames of a header block.
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(1); }));
  // The block's first frames name 8 MB from 2 KB; its end is still to come.
  cl.send(headers(3, request("GET", refs(2000)), true, 1024, false));
  ASSERT_TRUE(cl.readUntil([&] { return cl.reset(3).has_value(); }));
  EXPECT_EQ(cl.reset(3), kEnhanceYourCalm);
  // The rest of the block, and the next request on the connection.
  cl.send(frame(kContinuation, kEndHeaders, 3, refs(1000)) + headers(5, request("GET", refs(1)), true));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(5); }));
  EXPECT_EQ(cl.body(5), "x-a=1 read=0");
}

TEST_F(H2HeaderLimits, TrailersAreHeldToTheSameLimits) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(seedTable(1));
  struct Case {
    std::string name;
    std::string fields;
    std::optional<uint32_t> reset;
  };
  const Case cases[] = {
      {"2 references", refs(2), std::nullopt},
      {"1000 references", refs(1000), kEnhanceYourCalm},
      {"265 literals: over the limit", literals(265), kEnhanceYourCalm},
  };
  uint32_t stream = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    stream += 2;
    cl.send(headers(stream, hpack::request("POST", "/x-a"), false) + data(stream, "abc", false) +
            headers(stream, tc.fields, true));
    ASSERT_TRUE(cl.readUntil([&] { return cl.ended(stream); }));
    EXPECT_EQ(cl.reset(stream), tc.reset);
    if (!tc.reset) {
      EXPECT_EQ(cl.status(stream), 200);
      EXPECT_EQ(cl.body(stream), "x-a=0 read=3");
    }
  }
}

// 255 fields sent in full: 1.03 MB, within the limit; a connection's budget
// holds one such request and small ones beside it.
constexpr size_t kNearLimit = 255;
static_assert(kNearLimit * kEntrySize < kHeaderLimit && 2 * kNearLimit * kEntrySize > kHeaderLimit + (64 << 10));

TEST_F(H2HeaderLimits, AConnectionsStreamsShareOneBudgetGivenBackAsTheyEnd) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(seedTable(1));
  // Requests whose bodies have not ended: a large one, a small one, and
  // another large one, refused to be tried again.
  cl.send(headers(3, request("POST", literals(kNearLimit)), false) + headers(5, request("POST", refs(2)), false) +
          headers(7, request("POST", literals(kNearLimit)), false));
  ASSERT_TRUE(cl.readUntil([&] { return cl.reset(7).has_value(); }));
  EXPECT_EQ(cl.reset(7), kRefusedStream);
  EXPECT_FALSE(cl.ended(3));
  EXPECT_FALSE(cl.ended(5));
  // Once the first ends, another fits.
  cl.send(data(3, "x", true));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(3); }));
  EXPECT_EQ(cl.body(3), "x-a=255 read=1");
  cl.send(headers(9, request("POST", literals(kNearLimit)), false) + data(5, "", true) + data(9, "yz", true));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(5) && cl.ended(9); }));
  EXPECT_EQ(cl.body(5), "x-a=2 read=0");
  EXPECT_EQ(cl.body(9), "x-a=255 read=2");
  EXPECT_EQ(cl.reset(9), std::nullopt);
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps up to 256 MB of freed memory aside, and its shadow
// grows with the heap: only a gross excess shows there.
constexpr size_t kMemoryBound = 1024u << 20;
#elif defined(__SANITIZE_THREAD__)
// ThreadSanitizer's shadow is several times the memory it follows.
constexpr size_t kMemoryBound = 400u << 20;
#else
constexpr size_t kMemoryBound = 100u << 20;
#endif

std::string mb(size_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

// Many connections, each opening many requests of 1 MB of headers sent in
// full and then holding them open: without a budget per connection they
// would hold 8 x 24 x 1 MB.
TEST_F(H2HeaderLimits, ManyHeldRequestsKeepMemoryFlat) {
  constexpr size_t kConnections = 8, kStreams = 24;
  std::vector<std::unique_ptr<Client>> clients;
  for (size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(srv.port(), c));
    ASSERT_TRUE(clients.back()->connected());
  }
  HealthzProbe probe(srv.url("/healthz"), c);
  probe.start();
  std::this_thread::sleep_for(200ms);
  const size_t idle = residentBytes();
  const std::string block = request("POST", literals(kNearLimit));
  for (auto& cl : clients) {
    for (uint32_t s = 1; s < 1 + 2 * kStreams; s += 2) cl->send(headers(s, block, false));
  }
  // All but what the budget holds are refused.
  for (auto& cl : clients) {
    EXPECT_TRUE(cl->readUntil([&] { return cl->resets(kRefusedStream) == kStreams - 1; }, 10000ms))
        << cl->resets(kRefusedStream) << " refused";
  }
  std::this_thread::sleep_for(200ms);
  const size_t held = residentBytes();
  probe.stop();
  std::cout << "held requests of 1 MB: resident " << mb(idle) << " idle, " << mb(held) << " held; /healthz "
            << probe.summary() << "\n";
  EXPECT_LT(held, idle + kMemoryBound);
  EXPECT_EQ(probe.failures(), 0u);
  // What was held is answered once its body ends.
  for (auto& cl : clients) {
    std::optional<uint32_t> kept;
    for (uint32_t s = 1; s < 1 + 2 * kStreams; s += 2) {
      if (!cl->reset(s)) kept = s;
    }
    ASSERT_TRUE(kept.has_value());
    cl->send(data(*kept, "", true));
    EXPECT_TRUE(cl->readUntil([&] { return cl->ended(*kept); }));
    EXPECT_EQ(cl->body(*kept), "x-a=255 read=0");
  }
}

// The first attack as reported: 24 connections x 250 streams, each stream a
// request of 1 MB of headers made of references to one table entry (3.4 MB
// sent in all), held open. Each is refused a few fields in. For scale, the
// same bursts of streams as GETs of /healthz, plain and naming the entry
// once (as a client with a 4 KB cookie would), answered, are timed first.
TEST_F(H2HeaderLimits, ManyConnectionsOfReferenceBlocksCostLittle) {
  constexpr size_t kConnections = 24, kStreams = 250;
  // Sends `block` on streams 3, 5, ... of fresh connections and waits until
  // every stream has ended; what /healthz did meanwhile, and the memory.
  auto burst = [&](const std::string& block, bool endStream, size_t& idle, size_t& after) {
    std::vector<std::unique_ptr<Client>> clients;
    for (size_t i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<Client>(srv.port(), c));
      EXPECT_TRUE(clients.back()->connected());
      clients.back()->send(seedTable(1));
      EXPECT_TRUE(clients.back()->readUntil([&] { return clients.back()->ended(1); }));
    }
    HealthzProbe probe(srv.url("/healthz"), c);
    probe.start();
    std::this_thread::sleep_for(200ms);
    idle = residentBytes();
    for (auto& cl : clients) {
      std::string streams;
      for (uint32_t s = 3; s < 3 + 2 * kStreams; s += 2) streams += headers(s, block, endStream);
      cl->send(streams);
    }
    for (auto& cl : clients) {
      EXPECT_TRUE(cl->readUntil([&] { return cl->ended(1 + 2 * kStreams); }, 10000ms));
    }
    std::this_thread::sleep_for(200ms);
    after = residentBytes();
    probe.stop();
    EXPECT_EQ(probe.failures(), 0u);
    for (auto& cl : clients) EXPECT_EQ(cl->resets(kEnhanceYourCalm), endStream ? 0 : kStreams);
    return probe.summary();
  };
  size_t idle = 0, after = 0;
  const std::string plain = burst(hpack::request("GET", "/healthz"), true, idle, after);
  const std::string cookie = burst(hpack::request("GET", "/healthz") + refs(1), true, idle, after);
  const std::string attack = burst(request("POST", refs(kNearLimit)), false, idle, after);
  std::cout << "requests of references: resident " << mb(idle) << " before, " << mb(after) << " after; /healthz "
            << attack << "\n  the same streams as plain GETs: /healthz " << plain
            << "\n  as GETs naming the 4 KB entry once: /healthz " << cookie << "\n";
  EXPECT_LT(after, idle + kMemoryBound);
}

// The second attack: connections sending, again and again, header blocks as
// long as one may be and made of nothing but references. Each is refused
// early, the rest of it decoded only to keep the table in step, and
// /healthz on another connection of the same loops is barely slowed.
TEST_F(H2HeaderLimits, HugeBlocksOfReferencesCostTheLoopsLittle) {
  constexpr size_t kAttackers = 4;
  constexpr auto kFor = 1500ms;
  const std::string block = request("GET", refs(70 * kMaxFrame));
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
      cl.send(headers(stream, request("GET", refs(1)), true));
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

// The meter on its own: what a block may decode to follows its bytes.
TEST(HeaderBlockMeter, RefusesDecodingThatRunsAheadOfTheBytesOrFarPastTheLimit) {
  using lib::http::detail::HeaderBlockMeter;
  using V = HeaderBlockMeter::Verdict;
  constexpr size_t kLimit = 100000;
  struct Case {
    std::string name;
    std::vector<size_t> frames;  // bytes of HEADERS, then CONTINUATIONs
    size_t fieldSize;
    size_t fields;
    V last;  // the verdict on the last field
  };
  constexpr size_t kFree = HeaderBlockMeter::kFreeDecoded, kPerByte = HeaderBlockMeter::kDecodedPerByte;
  // Fields of 100 bytes of name and value, 132 as the limit counts them.
  const Case cases[] = {
      {"within what 10 bytes allow", {10}, 100, (kFree + 10 * kPerByte) / 100, V::kWithin},
      {"past it", {10}, 100, (kFree + 10 * kPerByte) / 100 + 1, V::kRefuse},
      {"as many decoded bytes as sent", {60000}, 100, 600, V::kWithin},
      {"over the limit, bytes behind it", {7 * 16384}, 100, kLimit / 132 + 1, V::kOverLimit},
      {"twice the limit", {7 * 16384}, 100, 2 * kLimit / 132 + 1, V::kRefuse},
      {"continuations count", {10, 4000}, 100, 700, V::kWithin},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HeaderBlockMeter m(kLimit);
    m.begin(tc.frames.front());
    for (size_t i = 1; i < tc.frames.size(); ++i) m.more(tc.frames[i]);
    V v = V::kWithin;
    for (size_t i = 0; i < tc.fields; ++i) v = m.field(tc.fieldSize);
    EXPECT_EQ(v, tc.last);
  }
  // A new block starts afresh.
  HeaderBlockMeter m(kLimit);
  m.begin(10);
  while (m.field(100) != V::kRefuse) {
  }
  m.begin(10);
  EXPECT_EQ(m.field(100), V::kWithin);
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
