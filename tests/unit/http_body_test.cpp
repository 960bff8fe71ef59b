// Request bodies: reading them in a handler, 100-continue, the body limit and
// its Connection: close, and what happens to a body the handler leaves unread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "lib/http/http.h"
#include "support/http_client.h"
#include "unit/http_test_util.h"

namespace {

using namespace httptest;
using lib::http::Body;
using lib::http::MaxBytesBody;
using lib::http::Request;
using lib::http::ResponseWriter;

// Reads the whole body (through a limit when ?limit=N is given) and answers
// what it read, or the read error and its code.
void readingHandler(ResponseWriter& w, Request& r) {
  // Filled only when a limit is asked for. It is declared outside the if because body may point
  // into it, so it has to live until the last read.
  std::optional<MaxBytesBody> limited;
  Body* body = r.body;
  if (r.rawQuery.starts_with("limit=")) {
    // The limit is what follows the six characters of "limit=", so "limit=10" gives 10; text that
    // is not a number makes std::stoul throw. The wrapper takes w too, since it reports an
    // exceeded limit through requestTooLarge().
    limited.emplace(w, *r.body, std::stoul(r.rawQuery.substr(6)));
    body = &*limited;
  }
  std::string got;
  char buf[1000];
  for (;;) {
    // Three outcomes: an error ends the request with a 400, zero is the end of the body, and a
    // positive count is that many bytes in buf, which need not be full.
    auto n = body->read(buf);
    if (!n) {
      // The status can still be chosen here because nothing is written before the loop ends. What
      // was read so far is dropped, so the answer carries only the error's message and code.
      w.writeHeader(400);
      (void)w.write(n.error().message() + " (" + std::to_string(n.error().code()) + ")");
      return;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  (void)w.write("read " + std::to_string(got.size()) + ": " + got.substr(0, 40));
}

// GoogleTest builds the fixture anew for each test, so each gets its own server and port. Every
// path goes to readingHandler except /ignore, which answers without touching r.body and so leaves
// the whole body to the server.
class HTTPBody : public ::testing::Test {
 protected:
  TestServer server{[this](ResponseWriter& w, Request& r) {
    ++calls;
    if (r.path == "/ignore") {
      (void)w.write("ignored");
      return;
    }
    readingHandler(w, r);
  }};
  std::atomic<int> calls{0};
};

// Content-Length comes from the body itself, so a test that wants an unfinished body cuts the
// returned string. Each header line in extra must end with its own CRLF, because the blank line
// that ends the head follows directly.
std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Each chunk carries an extension and the body ends with a trailer field, so the server has to
// step over both. Chunks must not be empty: a size of 0 would end the body early.
std::string chunked(std::string_view target, std::initializer_list<std::string_view> chunks) {
  std::string out = "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::string_view c : chunks) {
    // Chunk sizes are hexadecimal: "hel" goes out as "3;ext=1", a chunk of 200000 bytes as
    // "30d40;ext=1". Even 16 digits with the extension, CRLF and terminator fit in the 32 bytes.
    std::snprintf(size, sizeof size, "%zx;ext=1\r\n", c.size());
    out += size + std::string(c) + "\r\n";
  }
  return out + "0\r\nTrailer: x\r\n\r\n";
}

TEST_F(HTTPBody, HandlerReadsFramedBodies) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  } cases[] = {
      {"length", post("/", "hello"), "read 5: hello"},
      {"empty", post("/", ""), "read 0: "},
      {"none", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", "read 0: "},
      {"chunked", chunked("/", {"hel", "lo ", "world"}), "read 11: hello world"},
      {"large", post("/", std::string(300000, 'b')), "read 300000: " + std::string(40, 'b')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new connection for each case, so that no case can be upset by bytes an earlier one left
    // behind.
    Client c(server.port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, k.answer);
    // HTTP/1.1 keeps a connection unless told otherwise, so a missing Connection header means the
    // server intends to go on with it.
    EXPECT_FALSE(r->header("Connection"));
  }
}

TEST_F(HTTPBody, BodyArrivingSlowlyIsWaitedFor) {
  Client c(server.port());
  std::string req = post("/", "abcdefghij");
  // The body is ten bytes, so this sends exactly the head. The handler can start while no byte of
  // the body is there.
  ASSERT_TRUE(c.send(req.substr(0, req.size() - 10)));
  // A read must block until something arrives. Returning 0 in one of the gaps would look like the
  // end of the body, and the answer would count fewer than ten bytes.
  for (char ch : std::string("abcdefghij")) {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(c.send(std::string(1, ch)));
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 10: abcdefghij");
}

// Many chunks in hand at once while the handler reads: they reach it in
// order, a bounded number at a time, and nothing is lost or read twice;
// the connection goes on with the next request.
TEST_F(HTTPBody, ManySmallChunksArrivingWhileTheHandlerReads) {
  Client c(server.port());
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::this_thread::sleep_for(50ms);  // the handler is reading by now
  std::string chunks, want;
  for (int i = 0; i < 2000; ++i) {
    // Neighbouring chunks carry different letters, so chunks swapped among the first 40 show up in
    // the answer.
    char ch = static_cast<char>('a' + i % 26);
    chunks += "1\r\n" + std::string(1, ch) + "\r\n";
    want += ch;
  }
  ASSERT_TRUE(c.send(chunks + "0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  // The handler echoes only 40 bytes, so the two halves check different things: the total of 2000
  // catches bytes lost or repeated anywhere, the prefix catches wrong order at the start.
  EXPECT_EQ(r->body, "read 2000: " + want.substr(0, 40));
  EXPECT_FALSE(r->header("Connection"));
  // This is parsed correctly only if the server stopped exactly at the end of the chunked body.
  ASSERT_TRUE(c.send(post("/", "next")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "read 4: next");
}

TEST_F(HTTPBody, CutShortBodyFailsWithUnexpectedEOF) {
  Client c(server.port());
  std::string req = post("/", "0123456789");
  // Six of the ten promised bytes are sent. Only the sending side is then shut down, so the client
  // can still receive the answer.
  ASSERT_TRUE(c.send(req.substr(0, req.size() - 4)));
  c.shutdownSend();
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "unexpected EOF (2)");
  EXPECT_TRUE(c.closedWithin(1000ms));
}

TEST_F(HTTPBody, ContinueIsSentWhenTheHandlerReads) {
  Client c(server.port());
  ASSERT_TRUE(c.send("PUT / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  // The client sends no body until this arrives. What prompts it is the handler's first read,
  // which then waits for the four bytes.
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim->headers.empty());
  ASSERT_TRUE(c.send("data"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "read 4: data");
  EXPECT_FALSE(r->header("Connection"));
}

TEST_F(HTTPBody, NoContinueWhenTheHandlerDoesNotRead) {
  Client c(server.port());
  ASSERT_TRUE(c.send("PUT /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  // This is the first response on the connection, so a 100 Continue sent ahead of it would show up
  // here.
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, "ignored");
  // The client still holds the body back, so the connection cannot go on.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(1000ms));
}

TEST_F(HTTPBody, ContinueWithAStockClient) {
  testsupport::HttpRequest req;
  req.method = "PUT";
  req.url = server.url("/");
  req.body = "payload";
  req.headers = {"Expect: 100-continue"};
  auto r = testsupport::perform(req);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "read 7: payload");
}

TEST_F(HTTPBody, LimitFailsReadsAndClosesTheConnection) {
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string answer;
    // Whether going over the limit must end the connection; if not, the connection is tried with a
    // second request. In the chunked cases the limit counts the data alone, not the framing: "ab",
    // "cd", "e" are 5 bytes, over 4 but within 5.
    bool closes;
  } cases[] = {
      {"at the limit", post("/?limit=10", "0123456789"), 200, "read 10: 0123456789", false},
      {"one over", post("/?limit=10", "0123456789X"), 400, "http: request body too large (4)", true},
      {"far over", post("/?limit=10", std::string(50000, 'z')), 400, "http: request body too large (4)", true},
      {"chunked over", chunked("/?limit=4", {"ab", "cd", "e"}), 400, "http: request body too large (4)", true},
      {"chunked under", chunked("/?limit=5", {"ab", "cd", "e"}), 200, "read 5: abcde", false},
      // HTTP/1.0 is told as well, when it asked to keep the connection and
      // when it did not.
      {"1.0 kept alive, over", "POST /?limit=2 HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
       400, "http: request body too large (4)", true},
      {"1.0, over", "POST /?limit=2 HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 400,
       "http: request body too large (4)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(server.port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.answer);
    if (k.closes) {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(c.closedWithin(1000ms));
    } else {
      EXPECT_FALSE(r->header("Connection"));
      // A body that fits was read to its end, so the next request starts at the right byte.
      ASSERT_TRUE(c.send(post("/", "again")));
      auto next = c.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "read 5: again");
    }
  }
}

// A rest the handler left unread is dropped to keep the connection when it
// is already in hand and well-formed; otherwise the connection ends after
// the answer, which never waits for more of the body.
TEST_F(HTTPBody, UnreadRestIsDroppedOnlyWhenInHand) {
  struct Case {
    const char* what;
    std::string request;
    bool keeps;
  } cases[] = {
      {"small", post("/ignore", "abc"), true},
      {"chunked small", chunked("/ignore", {"abc", "def"}), true},
      {"256 KiB", post("/ignore", std::string(256 * 1024, 'q')), false},
      {"chunked large", chunked("/ignore", {std::string(200000, 'c'), std::string(100000, 'c')}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(server.port());
    ASSERT_TRUE(c.send(k.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored");
    if (k.keeps) {
      EXPECT_FALSE(r->header("Connection"));
      // Had the unread rest stayed in the stream, its bytes would be taken for the start of this
      // request.
      ASSERT_TRUE(c.send(post("/", "next")));
      auto next = c.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "read 4: next");
    } else {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(c.closedWithin(2000ms));
    }
  }
}

TEST_F(HTTPBody, AnswerDoesNotWaitForTheRestOfTheBody) {
  // Both bodies stay unfinished for good: one has 5 of 50 bytes, the other lacks the zero-size
  // chunk that ends it.
  for (std::string head : {std::string("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 50\r\n\r\n12345"),
                           std::string("POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "5\r\n12345\r\n")}) {
    SCOPED_TRACE(head);
    Client c(server.port());
    ASSERT_TRUE(c.send(head));
    // The wait is bounded, so a server that held the answer back for the rest of the body fails
    // here.
    auto r = c.read(1000ms);
    ASSERT_TRUE(r) << "no answer while the body is unfinished";
    EXPECT_EQ(r->body, "ignored");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(2000ms));
  }
}

// Framing that breaks while the handler reads fails its read; the handler's
// answer (here a 400 naming the failure) goes out, and the connection ends.
TEST_F(HTTPBody, BadChunkFramingMidBodyFailsTheReadAndEndsTheConnection) {
  Client c(server.port());
  std::string head = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  ASSERT_TRUE(c.send(head));
  std::this_thread::sleep_for(50ms);  // the handler is reading by now
  // This stands where the next chunk size belongs, and "n" is not a hexadecimal digit. The chunk
  // before it was well-formed, so the request had already been accepted.
  ASSERT_TRUE(c.send("nothex\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 400 Bad Request");
  // The code in parentheses is added by readingHandler, which shows that the handler wrote this
  // 400 and not the server on its own.
  EXPECT_EQ(r->body, "http: malformed chunked encoding (0)");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(1000ms));
}

// --- MaxBytesBody on its own ---

class StringBody : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  lib::Result<size_t> read(std::span<char> buf) override {
    // at_ never passes the end of s_, so the subtraction cannot wrap. Once all is handed out n is
    // 0, and every later read reports the end again.
    size_t n = std::min(buf.size(), s_.size() - at_);
    std::copy_n(s_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

// Discards the answer and counts requestTooLarge() calls, the only thing these tests need to see
// of the writer.
class CountingWriter : public ResponseWriter {
 public:
  lib::http::Headers& header() override { return h_; }
  void writeHeader(int) override {}
  lib::Result<size_t> write(std::string_view d) override { return d.size(); }
  void requestTooLarge() override { ++tooLarge; }
  int tooLarge = 0;

 private:
  lib::http::Headers h_;
};

TEST(MaxBytesBody, HandsOutTheAllowedBytesBeforeFailing) {
  StringBody inner("0123456789");
  CountingWriter w;
  MaxBytesBody body(w, inner, 6);
  char buf[64];
  // The buffer could take all ten bytes, but only the six allowed come back, and this read still
  // succeeds; the error is kept for the next one.
  auto n = body.read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "012345");
  EXPECT_EQ(w.tooLarge, 1);  // noticed already, on the byte past the limit
  // Twice, because the failure must last: a later read may neither hand out the remaining bytes
  // nor report a normal end.
  for (int i = 0; i < 2; ++i) {
    auto again = body.read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "http: request body too large");
    EXPECT_EQ(again.error().code(), lib::errc::kBodyTooLarge);
  }
  // The writer is told once, however many reads fail afterwards.
  EXPECT_EQ(w.tooLarge, 1);
}

TEST(MaxBytesBody, ExactlyAtTheLimitEndsNormally) {
  StringBody inner("012345");
  CountingWriter w;
  MaxBytesBody body(w, inner, 6);
  // Smaller than the limit, so the allowance of 6 has to be carried over from one read to the
  // next.
  char buf[4];
  std::string got;
  for (;;) {
    auto n = body.read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "012345");
  // The inner body ends right at the limit, and that end must not be mistaken for a byte too many.
  EXPECT_EQ(w.tooLarge, 0);
}

}  // namespace
