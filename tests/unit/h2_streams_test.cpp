// HTTP/2 stream identifiers and states, frame by frame: a new stream below
// one already opened ends the connection, as do frames on idle streams;
// frames on half-closed and closed streams are STREAM_CLOSED errors (closed
// ones until the connection was last idle, then forgotten); trailers that
// cross our reset on the wire, and identifiers the client passes over, are no
// error at all.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <string>

#include "h2_wire.h"
#include "lib/http/h2_closed.h"
#include "lib/http/h2_limits.h"
#include "lib/http/http.h"

namespace {

using namespace h2wire;
using lib::http::Request;
using lib::http::ResponseWriter;

constexpr uint32_t kNoError = 0x0, kProtocolError = 0x1, kStreamClosed = 0x5, kCancel = 0x8;

std::string get(uint32_t stream, std::string_view path = "/") {
  return headers(stream, hpack::request("GET", path), true);
}
// A POST whose body the client has not ended.
std::string openPost(uint32_t stream, std::string_view path) {
  return headers(stream, hpack::request("POST", path), false);
}
std::string trailers(uint32_t stream) { return headers(stream, hpack::literal("x-trailer", "1"), true); }

class H2Streams : public ::testing::Test {
 protected:
  ~H2Streams() override { release_.set_value(); }

  lib::http::Handler routes() {
    return [released = released_](ResponseWriter& w, Request& r) {
      if (r.path == "/block") {
        if (released.wait_for(5s) != std::future_status::ready) throw std::runtime_error("never released");
      } else if (r.path != "/noread") {
        char buf[1024];
        while (true) {
          auto n = r.body->read(buf);
          if (!n || *n == 0) break;
        }
      }
      (void)w.write("ok\n");
    };
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  Certs c;
  TLSServer srv{routes(), settingsFor(c.server, {c.adminCA})};
};

// What the server must answer: a connection error (GOAWAY, then the
// connection closes) with one of `codes`, or, when `streamErrorToo`, a
// RST_STREAM with one of them on `stream` instead.
struct ErrorCase {
  std::string name;
  std::function<void(Client&)> script;
  std::set<uint32_t> codes;
  bool streamErrorToo = false;
  uint32_t stream = 1;
};

TEST_F(H2Streams, ProtocolViolationsAreAnsweredWithTheirErrors) {
  auto answered = [](Client& cl, uint32_t stream) {
    EXPECT_TRUE(cl.readUntil([&] { return cl.ended(stream); })) << "stream " << stream << " not answered";
  };
  const ErrorCase cases[] = {
      // Stream identifiers.
      {"a new stream below the last one opened",
       [](Client& cl) { cl.send(get(5) + get(3)); },
       {kProtocolError}},
      {"a new stream below one already answered",
       [&](Client& cl) {
         cl.send(get(5));
         answered(cl, 5);
         cl.send(get(3));
       },
       {kProtocolError}},
      {"an identifier passed over among streams opened",
       [&](Client& cl) {
         cl.send(get(1) + get(3) + get(9));
         answered(cl, 9);
         cl.send(get(7));
       },
       {kProtocolError}},
      {"an even identifier", [](Client& cl) { cl.send(get(2)); }, {kProtocolError}},
      // Idle streams.
      {"idle: DATA", [](Client& cl) { cl.send(data(1, "x", true)); }, {kProtocolError}},
      {"idle: RST_STREAM", [](Client& cl) { cl.send(rstStream(1, kCancel)); }, {kProtocolError}},
      {"idle: WINDOW_UPDATE", [](Client& cl) { cl.send(windowUpdate(1, 100)); }, {kProtocolError}},
      {"idle: CONTINUATION",
       [](Client& cl) { cl.send(frame(kContinuation, kEndHeaders, 1, hpack::request("GET", "/"))); },
       {kProtocolError}},
      // Half-closed (remote): the request has ended, its answer has not.
      {"half-closed (remote): DATA",
       [](Client& cl) { cl.send(headers(1, hpack::request("POST", "/block"), true) + data(1, "x", true)); },
       {kStreamClosed},
       true},
      {"half-closed (remote): HEADERS",
       [](Client& cl) { cl.send(headers(1, hpack::request("POST", "/block"), true) + trailers(1)); },
       {kStreamClosed},
       true},
      {"half-closed (remote): CONTINUATION",
       [](Client& cl) {
         cl.send(headers(1, hpack::request("POST", "/block"), true) +
                 frame(kContinuation, kEndHeaders, 1, hpack::literal("x-a", "b")));
       },
       {kStreamClosed, kProtocolError},
       true},
      // Closed by the client's reset.
      {"closed by RST_STREAM: DATA",
       [](Client& cl) { cl.send(openPost(1, "/") + rstStream(1, kCancel) + data(1, "x", true)); },
       {kStreamClosed},
       true},
      {"closed by RST_STREAM: HEADERS",
       [](Client& cl) { cl.send(openPost(1, "/") + rstStream(1, kCancel) + trailers(1)); },
       {kStreamClosed},
       true},
      {"closed by RST_STREAM: CONTINUATION",
       [](Client& cl) {
         cl.send(openPost(1, "/") + rstStream(1, kCancel) +
                 frame(kContinuation, kEndHeaders, 1, hpack::literal("x-a", "b")));
       },
       {kStreamClosed, kProtocolError},
       true},
      // Closed: both sides ended.
      {"closed: DATA",
       [&](Client& cl) {
         cl.send(get(1));
         answered(cl, 1);
         cl.send(data(1, "x", true));
       },
       {kStreamClosed},
       true},
      {"closed: HEADERS",
       [&](Client& cl) {
         cl.send(get(1));
         answered(cl, 1);
         cl.send(get(1));
       },
       {kStreamClosed},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client cl(srv.port(), c);
    ASSERT_TRUE(cl.connected());
    tc.script(cl);
    const bool got = cl.readUntil([&] {
      return cl.goaway().has_value() || (tc.streamErrorToo && cl.reset(tc.stream).has_value());
    });
    ASSERT_TRUE(got) << "no error";
    if (auto code = cl.goaway()) {
      EXPECT_TRUE(tc.codes.contains(*code)) << "GOAWAY " << *code;
      EXPECT_TRUE(cl.readUntil([&] { return cl.closed(); }, 2000ms)) << "connection left open";
    } else {
      EXPECT_TRUE(tc.codes.contains(*cl.reset(tc.stream))) << "RST_STREAM " << *cl.reset(tc.stream);
    }
  }
}

TEST_F(H2Streams, NewStreamBelowTheLastEndsTheConnectionAtTheLastStream) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(get(1) + get(5) + get(3) + get(7));
  ASSERT_TRUE(cl.readUntil([&] { return cl.closed(); }));
  EXPECT_EQ(cl.goaway(), kProtocolError);
  // Stream 7 came after the error: never opened.
  EXPECT_EQ(cl.goawayLastStream(), 5u);
  EXPECT_FALSE(cl.status(7).has_value());
}

TEST_F(H2Streams, TrailersCrossingOurResetAndPassedOverIdentifiersAreNoError) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  // Answered without reading its body, the stream is reset (NO_ERROR) while
  // the client is still sending; its trailers may already be on the way.
  cl.send(openPost(1, "/noread"));
  ASSERT_TRUE(cl.readUntil([&] { return cl.reset(1).has_value(); }));
  EXPECT_EQ(cl.status(1), 200);
  EXPECT_EQ(cl.reset(1), kNoError);
  cl.send(trailers(1));
  // Identifiers may be passed over, going up.
  cl.send(get(7) + get(21));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(7) && cl.ended(21); }));
  EXPECT_EQ(cl.status(7), 200);
  EXPECT_EQ(cl.status(21), 200);
  EXPECT_EQ(cl.goaway(), std::nullopt);
  EXPECT_FALSE(cl.closed());
}

// Once the connection has been idle for a moment, what it knew of its closed
// streams is gone, memory and all: a late frame on one is let go, as one
// past the record's reach always was, and the connection goes on.
TEST_F(H2Streams, ClosedStreamsAreForgottenOnceTheConnectionIsIdle) {
  Client cl(srv.port(), c);
  ASSERT_TRUE(cl.connected());
  cl.send(get(1));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(1); }));
  std::this_thread::sleep_for(1500ms);
  cl.send(data(1, "x", true) + get(3));
  ASSERT_TRUE(cl.readUntil([&] { return cl.ended(3); }));
  EXPECT_EQ(cl.status(3), 200);
  EXPECT_EQ(cl.reset(1), std::nullopt);
  EXPECT_EQ(cl.goaway(), std::nullopt);
  // Closed since: still known.
  cl.send(data(3, "x", true));
  ASSERT_TRUE(cl.readUntil([&] { return cl.reset(3).has_value(); }));
  EXPECT_EQ(cl.reset(3), kStreamClosed);
}

// The record of closed streams, on its own: answered once each, only where
// the client was done, the oldest half dropped when full.
TEST(ClosedStreams, AnswersFramesOnStreamsTheClientWasDoneWithOnce) {
  using lib::http::detail::ClosedStreams;
  ClosedStreams rec;
  rec.closed(1, true);
  rec.closed(3, false);  // we reset it while the client was still sending
  rec.closed(5, true);
  EXPECT_FALSE(rec.frameOnClosed(3));
  EXPECT_FALSE(rec.frameOnClosed(7));  // never closed here
  EXPECT_TRUE(rec.frameOnClosed(5));
  EXPECT_FALSE(rec.frameOnClosed(5));  // answered already
  EXPECT_TRUE(rec.frameOnClosed(1));
  rec.forget();
  rec.closed(9, true);
  EXPECT_TRUE(rec.frameOnClosed(9));

  ClosedStreams full;
  const int32_t n = static_cast<int32_t>(ClosedStreams::kKept);
  for (int32_t i = 0; i <= n; ++i) full.closed(1 + 2 * i, true);
  EXPECT_FALSE(full.frameOnClosed(1));               // among the oldest half
  EXPECT_TRUE(full.frameOnClosed(1 + 2 * (n / 2)));  // the oldest kept
  EXPECT_TRUE(full.frameOnClosed(1 + 2 * n));        // the newest
}

// The cursor stops before the last byte of every DATA frame's header and of
// no other, however the bytes are cut: whole, byte by byte, or across the
// preface and the headers.
TEST(FrameCursor, StopsBeforeTheEndOfEachDataFramesHeader) {
  using lib::http::detail::FrameCursor;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string in = preface + frame(0x4, 0, 0, "") + data(1, "hello", false) + frame(0x6, 0, 0, "12345678") +
                         data(0x7fffffff, "", true) + data(3, std::string(300, 'x'), true);
  // Where each DATA header's last byte is, and its stream.
  std::vector<std::pair<size_t, int32_t>> want;
  size_t at = preface.size() + 9;
  want.emplace_back(at + 8, 1);
  at += 9 + 5 + 9 + 8;
  want.emplace_back(at + 8, 0x7fffffff);
  at += 9;
  want.emplace_back(at + 8, 3);
  for (size_t piece : {in.size(), size_t{1}, size_t{7}, size_t{10}}) {
    SCOPED_TRACE(piece);
    FrameCursor cur;
    std::vector<std::pair<size_t, int32_t>> got;
    size_t taken = 0;
    for (size_t from = 0; from < in.size(); from += piece) {
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(in.data()) + from, std::min(piece, in.size() - from));
      for (size_t off = 0; off < bytes.size();) {
        auto stop = cur.scan(bytes.subspan(off));
        off += stop.at;
        taken += stop.at;
        if (stop.dataStream) got.emplace_back(taken, *stop.dataStream);
      }
    }
    EXPECT_EQ(taken, in.size());
    EXPECT_EQ(got, want);
  }
}

// The record of identifiers used up, on its own.
TEST(ClientStreamIds, TellsPassedOverIdentifiersFromOpenedOnes) {
  using lib::http::detail::ClientStreamIds;
  struct Case {
    std::string name;
    std::vector<int32_t> opened;
    int32_t next;
    bool allowed;
  };
  const Case cases[] = {
      {"the next one", {1, 3}, 5, true},
      {"one passed over at the start", {5}, 3, false},
      {"the first one passed over", {5}, 1, false},
      {"one passed over in the middle", {1, 3, 9}, 7, false},
      {"one opened before (trailers)", {1, 3, 9}, 3, true},
      {"the last one opened (trailers)", {1, 3, 9}, 9, true},
      {"even: the session's to refuse", {1, 3}, 2, true},
      {"the highest identifier there is", {1}, 0x7fffffff, true},
      {"below the highest identifier there is", {1, 0x7fffffff}, 0x7ffffffd, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientStreamIds ids;
    for (int32_t id : tc.opened) ASSERT_TRUE(ids.onHeaders(id));
    EXPECT_EQ(ids.onHeaders(tc.next), tc.allowed);
  }
}

TEST(ClientStreamIds, KeepsOnlyTheMostRecentPassedOverRanges) {
  using lib::http::detail::ClientStreamIds;
  ClientStreamIds ids;
  // Streams 1, 5, 9, ...: every other identifier passed over, one range each.
  const int32_t ranges = static_cast<int32_t>(ClientStreamIds::kMaxGaps) + 4;
  for (int32_t i = 0; i <= ranges; ++i) ASSERT_TRUE(ids.onHeaders(1 + 4 * i));
  // The oldest four ranges are forgotten and left to the session; the rest
  // are still known.
  EXPECT_TRUE(ids.onHeaders(3));
  EXPECT_TRUE(ids.onHeaders(15));
  EXPECT_FALSE(ids.onHeaders(19));
  EXPECT_FALSE(ids.onHeaders(4 * ranges - 1));
  EXPECT_TRUE(ids.onHeaders(4 * ranges + 1));
}

}  // namespace
