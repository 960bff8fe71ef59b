// An exchange between requests: reset() keeps its buffers' capacity for the
// next request, releaseBuffers() (a connection waiting for its next request)
// gives it back, and either way the next request starts clean.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "lib/http/exchange.h"

namespace {

using lib::http::Request;
using lib::http::ResponseWriter;
using lib::http::detail::Exchange;
using lib::http::detail::ExchangePeer;

struct NoPeer final : ExchangePeer {
  void wantBody(Exchange&) override {}
  void handlerDone(Exchange&) override {}
};

// Heap bytes in use, mapped blocks included; 0 where the allocator does not
// say (under a sanitizer's).
size_t heapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST(Exchange, ReleasingBuffersGivesBackALargeAnswerAndTheNextRequestStartsClean) {
  constexpr size_t kLarge = 8 << 20;
  NoPeer peer;
  Exchange ex(peer);
  const lib::http::Handler large = [](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 200; ++i) w.header().add("X-Field-" + std::to_string(i), std::string(100, 'v'));
    w.writeHeader(201);
    (void)w.write(std::string(kLarge, 'b'));
    r.headers.add("X-Seen", "1");
  };
  const lib::http::Handler small = [](ResponseWriter& w, Request& r) {
    (void)w.write(r.method + " " + std::to_string(r.headers.all().size()));
  };
  const size_t before = heapInUse();
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "releaseBuffers" : "reset");
    ex.reset();
    ex.request().method = "GET";
    ex.request().headers.add("Accept", "*/*");
    ex.runHere(large);
    ASSERT_EQ(ex.status(), 201);
    ASSERT_EQ(ex.bodyBytes(), kLarge);
    const size_t held = heapInUse();
    if (release) {
      ex.releaseBuffers();
    } else {
      ex.reset();
    }
    const size_t after = heapInUse();
    if (held > before + kLarge) {
      if (release) {
        EXPECT_LT(after, before + kLarge / 16);
      } else {
        EXPECT_GT(after, before + kLarge);  // kept for reuse
      }
    }
    ex.request().method = "HEAD";
    ex.runHere(small);
    EXPECT_EQ(ex.status(), 200);
    EXPECT_EQ(ex.responseBody(), "HEAD 0");
    EXPECT_TRUE(ex.responseHeaders().all().empty());
  }
}

}  // namespace
