// HTTP/1.x connections, plain or TLS: one session template over the stream
// type, so the protocol logic exists once.
//
// A session reads one request head at a time under its time limits through
// its H1Parser, gathers as much of the body as the route allows, runs the
// handler through an Exchange (on the I/O thread for a quick request, else on
// the handler pool), feeds it more of the body should it ask, and writes the
// buffered answer in one gather write as soon as the handler is done; a
// streamed (or gzip-encoded) answer goes out piece by piece as a BodyPump
// makes the pieces and the socket takes them. Everything but a pool handler
// and the pump's tasks runs on the connection's I/O loop.
//
// Every byte read goes into buf_ and straight through the parser: the head's
// bytes are dropped as soon as the parser has taken them (it keeps the fields
// it makes), and body bytes are handed on as views into buf_, so buf_ never
// holds much more than one read. Reading goes through three steps that know
// the parser: the head (readHead), body bytes already received
// (parseBuffered), and more bytes from the network (readMore).
//
// One timer keeps every time limit of the connection: each read and write
// notes its deadline (readAt_, writeAt_), and a running handler has the
// write deadline too. The timer waits until the earliest of them, or a
// little earlier: a wait that ends no later than a new deadline is left as it
// is, so that a request does not pay for arming and cancelling a timer; when
// it ends it looks at what is due then and waits again. A limit that passes
// closes the socket, and what was pending ends with beast::error::timeout,
// as it would on a timed stream.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <type_traits>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>

#include "lib/fs.h"
#include "lib/http/body_pump.h"
#include "lib/http/connection.h"
#include "lib/http/exchange.h"
#include "lib/http/h1_parser.h"
#include "lib/http/io_loops.h"
#include "lib/http/stats.h"
#include "lib/json/scanner.h"

namespace lib::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
// What the read that waits for a kept-alive connection's next request takes
// at most: a request header usually fits; the header read grows the buffer
// for the rest.
constexpr size_t kIdleRead = 1024;
// Body bytes a handler left unread that are dropped to keep the connection,
// when they are already in hand; beyond this, closing is cheaper.
constexpr size_t kMaxDiscard = 256 * 1024;
// Body bytes already received with the header, handed to the handler before
// it starts; spares a trip to the loop for small bodies.
constexpr size_t kMaxPrefetch = 64 * 1024;
// How long a closing connection keeps reading, so that unread request bytes do
// not turn our close into a reset that destroys the answer in flight.
constexpr auto kLinger = std::chrono::milliseconds(500);
// At most this many body pieces go to the handler in one hand-over.
constexpr size_t kMaxPieces = 32;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
using Event = H1Parser::Event;
// Pieces of a streamed answer sent in one gather write at most.
constexpr size_t kPiecesPerWrite = BodyPump::kAheadGzip;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && beast::iequals(a, b);
}

// Whether the comma-separated header value holds `token`.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalFold(t, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void appendFieldValue(std::string& out, std::string_view v) {
  const size_t at = out.size();
  out.append(v);
  for (size_t i = at; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

void appendNumber(std::string& out, size_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

template <class Stream>
beast::tcp_stream& tcpOf(Stream& s) {
  return beast::get_lowest_layer(s);
}

// The head may hold the header block limit; so may a chunked body's
// trailer, which is dropped as it is parsed.
H1Limits parserLimits(const Limits& l) {
  H1Limits p;
  p.maxHead = l.maxHeaderBytes + 4096;
  p.maxTrailer = p.maxHead;
  return p;
}

template <class Stream>
constexpr stats::Protocol protocolOf() {
  return std::is_same_v<Stream, TLSStream> ? stats::Protocol::kHTTP1TLS : stats::Protocol::kHTTP1;
}

template <class Stream>
class Session final : public std::enable_shared_from_this<Session<Stream>>, private ExchangePeer {
 public:
  Session(Stream&& stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info, beast::flat_buffer buffered)
      : stream_(std::move(stream)),
        ctx_(std::move(ctx)),
        info_(std::move(info)),
        buf_(std::move(buffered)),
        timer_(tcpOf(stream_).get_executor()),
        parser_(parserLimits(ctx_->limits)),
        ex_(*this) {
    // The session keeps its own time: nothing set before it bounds it.
    tcpOf(stream_).expires_never();
    if constexpr (std::is_same_v<Stream, TLSStream>) stream_.untimed();
    const Limits& l = limits();
    shortest_ = std::min({l.readHeaderTimeout, l.readTimeout, l.writeTimeout, l.idleTimeout});
    shortest_ = std::max<Clock::duration>(shortest_, std::chrono::milliseconds(1));
  }

  void start() {
    asio::dispatch(tcpOf(stream_).get_executor(), [self = this->shared_from_this()] { self->beginRequest(); });
  }

 private:
  const Limits& limits() const { return ctx_->limits; }

  // --- Time limits ---

  static constexpr Clock::time_point kNever = Clock::time_point::max();

  // Reads and writes go to the socket itself for plaintext; the TLS stream
  // reads from the socket too and writes through the (untimed) tcp_stream.
  decltype(auto) io() {
    if constexpr (std::is_same_v<Stream, TLSStream>) return (stream_);
    else return (tcpOf(stream_).socket());
  }

  // What a finished operation reports: a passed limit whatever the socket
  // said.
  error_code outcome(const error_code& ec) const { return timedOut_ ? error_code(beast::error::timeout) : ec; }

  template <class Buffers, class Done>
  void readSome(const Buffers& into, Clock::time_point deadline, Done done) {
    readAt_ = deadline;
    arm(deadline);
    io().async_read_some(into, [self = this->shared_from_this(), done = std::move(done)](error_code ec, size_t n) {
      self->readAt_ = kNever;
      done(self->outcome(ec), n);
    });
  }

  template <class Buffers, class Done>
  void writeAll(const Buffers& from, Clock::time_point deadline, Done done) {
    writeAt_ = deadline;
    arm(deadline);
    asio::async_write(io(), from, [self = this->shared_from_this(), done = std::move(done)](error_code ec, size_t) {
      self->writeAt_ = kNever;
      done(self->outcome(ec));
    });
  }

  // The timer ends its wait by `deadline` at the latest; `soon`, no
  // further than the shortest limit, so that a connection that goes on to
  // wait for its next request is woken soon to give back its buffers.
  void arm(Clock::time_point deadline, bool soon = true) {
    if (deadline >= timerAt_ || closed_) return;
    if (soon) deadline = std::min(deadline, Clock::now() + shortest_);
    timerAt_ = deadline;
    timer_.expires_at(deadline);  // a wait pending ends, and is passed over
    timer_.async_wait([self = this->shared_from_this(), seq = ++timerSeq_](error_code) { self->onTimer(seq); });
  }

  // The write limit covers the handler too: a handler still running at the
  // deadline costs the connection, and one still queued never runs. The
  // handler's thread never touches the timer.
  void onTimer(uint32_t seq) {
    if (seq != timerSeq_) return;  // a wait replaced by an earlier one
    timerAt_ = kNever;
    if (closed_) return;
    const Clock::time_point now = Clock::now();
    const bool handlerRuns = phase_.load() == kHandlerRuns;
    if (handlerRuns && now >= writeDeadline_) {
      int running = kHandlerRuns;
      if (phase_.compare_exchange_strong(running, kHandlerLate)) {
        ex_.cancel();
        return closeNow();
      }
    }
    if (now >= readAt_ || now >= writeAt_) {
      // What is pending ends now, with the timeout; a handler still running
      // keeps its own limit.
      timedOut_ = true;
      readAt_ = writeAt_ = kNever;
      error_code ignored;
      tcpOf(stream_).socket().close(ignored);
    }
    if (betweenRequests_) {
      parser_.reset();
      ex_.releaseBuffers();
    }
    Clock::time_point next = std::min(readAt_, writeAt_);
    if (handlerRuns) next = std::min(next, writeDeadline_);
    // While requests come, the next wait ends before any deadline they may
    // set, so that none of them arms the timer.
    if (busy_) next = std::min(next, now + shortest_);
    busy_ = false;
    if (next != kNever) arm(next, !betweenRequests_);
  }

  // --- Reading the request head ---

  void beginRequest() {
    newRequest();
    readHead();
  }

  // A fresh parser and exchange; the request's time limits start now.
  void newRequest() {
    Clock::time_point t0 = Clock::now();
    headerDeadline_ = t0 + limits().readHeaderTimeout;
    readDeadline_ = t0 + limits().readTimeout;
    ex_.reset();
    parser_.reset();
    expectContinue_ = continueSent_ = closeAfter_ = malformed_ = broken_ = gathering_ = false;
    options_ = {};
    scanner_.reset();
    gathered_ = 0;
    busy_ = true;
    betweenRequests_ = false;
  }

  // What buf_ holds, as text for the parser.
  std::string_view inHand() const {
    auto data = buf_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Parses (the rest of) the request head: from the bytes in hand, then from
  // the network, one read at a time. A request the parser refuses is
  // answered with its status; the end of the input, a time limit or a
  // network error ends the connection without an answer.
  void readHead() {
    if (buf_.size() > 0) {
      H1Parser::Step step = parser_.feed(inHand());
      buf_.consume(step.consumed);
      if (step.event == Event::kError) return answerError(step.status);
      if (step.event == Event::kHead) return onHead();
    }
    readSome(buf_.prepare(kReadChunk), std::min(headerDeadline_, readDeadline_), [this](error_code ec, size_t n) {
      if (ec) return closeNow();
      buf_.commit(n);
      readHead();
    });
  }

  // Between kept-alive requests: wait (idle limit) for the first byte of the
  // next one, whose header limit starts then.
  void awaitNextRequest() {
    if (buf_.size() > 0) {
      beginRequest();
      return;
    }
    // Nothing large is kept while the connection waits: the read buffer
    // is cut to what the wait reads, and the timer's next wake, at most the
    // shortest limit away, gives back what the last request held, unless
    // the next one came first.
    buf_.clear();
    if (buf_.capacity() > kIdleRead) buf_.shrink_to_fit();
    betweenRequests_ = true;
    readSome(buf_.prepare(kIdleRead), Clock::now() + limits().idleTimeout, [this](error_code ec, size_t n) {
      if (ec) return closeNow();
      buf_.commit(n);
      beginRequest();
    });
  }

  // The head is complete: the request goes to the exchange, and its body is
  // taken care of.
  void onHead() {
    RequestHead& head = parser_.head();
    if (head.expect == RequestHead::Expect::kOther) return answerError(417);
    keepAlive_ = head.keepAlive;
    expectContinue_ = head.expect == RequestHead::Expect::kContinue && head.versionMinor >= 1 && !parser_.done();
    Request& r = ex_.request();
    head.moveTo(r);
    r.remoteAddr.assign(info_.remoteAddr);
    r.tls = info_.tls;
    head_ = r.method == "HEAD";
    ex_.setDiscardBody(head_);
    takeBody();
  }

  // --- The body, before the handler runs ---

  // What the route lets the loop gather goes to the exchange before the
  // handler runs, so that a handler that reads no further never waits on the
  // network on a handler thread. Without a route's leave, only the bytes
  // already in hand are passed on.
  void takeBody() {
    writeDeadline_ = Clock::now() + limits().writeTimeout;
    if (parser_.done()) {
      ex_.endBody();
      return runHandler();
    }
    options_ = ctx_->optionsFor(ex_.request());
    if (options_.bodyLimit > 0) {
      gathering_ = true;
      if (options_.jsonValue) scanner_.emplace();
      if (!expectContinue_) return gatherBody();
      // The client waits to be asked for the body.
      continueSent_ = true;
      writeAll(asio::buffer(kContinue.data(), kContinue.size()), writeDeadline_, [this](error_code ec) {
        if (ec) return closeNow();
        gatherBody();
      });
      return;
    }
    if (!expectContinue_ && !prefetchBody()) return;
    runHandler();
  }

  // Gathers body bytes until the body ends, the route's limit is passed by
  // one byte, or (for a JSON body) its first value has ended or cannot
  // become valid; then runs the handler.
  void gatherBody() {
    bool shedding = false;
    Parsed got = parseBuffered(options_.bodyLimit + 1 - gathered_, [&](std::string_view piece) {
      if (!ex_.charge(*ctx_->bodyBudget, piece.size())) {
        shedding = true;
        return false;
      }
      ex_.deliver(piece);
      gathered_ += piece.size();
      if (scanner_) scanner_->feed(piece);
      return !scanner_ || scanner_->state() == json::ValueScanner::State::kMore;
    });
    if (shedding) return shed();
    if (got.malformed) return answerError(400);  // before any handler
    if (parser_.done()) {
      ex_.endBody();
      return runHandler();
    }
    if (gathered_ > options_.bodyLimit || (scanner_ && scanner_->state() != json::ValueScanner::State::kMore)) {
      return runHandler();
    }
    readMore([this] { gatherBody(); });
  }

  // Reading the body failed before the handler ran. A body cut short by the
  // client's end of sending is the handler's to judge (it reads up to the
  // cut, then "unexpected EOF"); a time limit or a broken connection ends
  // the connection without an answer.
  void gatherFailed(const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      closeAfter_ = true;
      if (parser_.atEnd() != H1Parser::End::kComplete) ex_.failBody(Error("unexpected EOF", errc::kUnexpectedEOF));
      else ex_.endBody();
      return runHandler();
    }
    closeNow();
  }

  // Hands the handler the body bytes that came with the head; false when
  // they are malformed or do not fit the body memory (answered here).
  bool prefetchBody() {
    bool shedding = false;
    Parsed got = parseBuffered(kMaxPrefetch, [&](std::string_view piece) {
      if (!ex_.charge(*ctx_->bodyBudget, piece.size())) {
        shedding = true;
        return false;
      }
      ex_.deliver(piece);
      return true;
    });
    if (shedding) {
      shed();
      return false;
    }
    if (got.malformed) {
      answerError(400);
      return false;
    }
    if (parser_.done()) ex_.endBody();
    return true;
  }

  struct Parsed {
    size_t bytes = 0;        // body bytes taken
    size_t parsed = 0;       // bytes of buf_ parsed, framing included
    bool malformed = false;  // the framing broke
  };

  // Parses the body bytes in hand, at most `max` of them, and gives each
  // piece to `take` as a view into buf_. Stops at the end of the body, of
  // the bytes in hand or of `max`, at broken framing, or when `take`
  // returns false. The pieces stay valid until buf_ changes; the caller
  // drops the bytes parsed from it once it is done with them.
  template <class Take>
  Parsed parseInHand(size_t max, Take&& take) {
    Parsed out;
    const std::string_view in = inHand();
    while (!parser_.done() && out.bytes < max && out.parsed < in.size()) {
      H1Parser::Step step = parser_.feed(in.substr(out.parsed), max - out.bytes);
      out.parsed += step.consumed;
      if (step.event == Event::kError) {
        out.malformed = true;
        break;
      }
      if (step.event == Event::kNeedMore) break;
      if (step.event == Event::kBody) {
        out.bytes += step.body.size();
        if (!take(step.body)) break;
      }
    }
    return out;
  }

  // The same, for a `take` that is done with each piece when it returns:
  // the bytes parsed are dropped from buf_ here.
  template <class Take>
  Parsed parseBuffered(size_t max, Take&& take) {
    Parsed out = parseInHand(max, std::forward<Take>(take));
    buf_.consume(out.parsed);
    return out;
  }

  // --- The handler's run ---

  void runHandler() {
    gathering_ = false;
    watchHandler();
    const Request& r = ex_.request();
    if (parser_.done() && safeMethod(r.method) &&
        (IOLoops::mayRunQuick() || ctx_->optionsFor(r).nonBlocking)) {
      // Quick by nature: run right here, on the I/O thread.
      self_ = this->shared_from_this();
      phase_.store(kHandlerRuns);
      if (IOLoops::runQuick([this] { ex_.runHere(ctx_->handler); })) {
        onHandlerDone();
      } else {
        handlerDone(ex_);  // the loop went on without this thread
      }
      return;
    }
    // The handler thread may be done before start() returns.
    self_ = this->shared_from_this();
    phase_.store(kHandlerRuns);
    if (!ex_.start(*ctx_->pool, ctx_->handler, ctx_->inFlight)) {
      phase_.store(kIdle);
      self_.reset();
      shed();
    }
  }

  // The server is full: the request is refused unread, and the connection
  // ends after the answer.
  void shed() {
    countShed();
    answerError(503);
  }

  // The handler's write limit is kept by the connection's timer.
  void watchHandler() { arm(writeDeadline_); }

  void wantBody(Exchange&) override {
    asio::post(tcpOf(stream_).get_executor(), [self = this->shared_from_this()] { self->feedHandler(); });
  }

  // On the handler's thread: the answer is written from the I/O thread. Once
  // the handler has returned, the write limit's timer no longer closes the
  // connection.
  void handlerDone(Exchange&) override {
    int running = kHandlerRuns;
    phase_.compare_exchange_strong(running, kAnswering);
    asio::post(tcpOf(stream_).get_executor(), [self = this->shared_from_this()] { self->onHandlerDone(); });
  }

  // The handler waits for body bytes.
  void feedHandler() {
    if (closed_) {
      ex_.failBody(Error("http: connection closed"));
      return;
    }
    if (expectContinue_ && !continueSent_) {
      continueSent_ = true;
      writeAll(asio::buffer(kContinue.data(), kContinue.size()), writeDeadline_, [this](error_code ec) {
        if (ec) return bodyFailed(ec);
        feedHandler();
      });
      return;
    }
    // Each ask is answered by one hand-over: the handler asks again only
    // once it has read what it was given. Its thread touches nothing but the
    // exchange, so buf_ may drop the pieces after they were handed over.
    std::array<std::string_view, kMaxPieces> pieces;
    size_t count = 0;
    Parsed got = parseInHand(kReadChunk, [&](std::string_view piece) {
      pieces[count++] = piece;
      return count < pieces.size();
    });
    if (got.malformed) {
      // The read fails at once: what came before the break in this batch
      // is of no use to the handler.
      buf_.consume(got.parsed);
      return bodyMalformed();
    }
    if (got.bytes > 0 || parser_.done()) {
      ex_.deliver(std::span(pieces.data(), count), parser_.done());
      buf_.consume(got.parsed);
      return;
    }
    buf_.consume(got.parsed);
    readMore([this] { feedHandler(); });
  }

  // Reads more request bytes into buf_ within the read limit, then `next`;
  // on failure the gathering or the handler's body fails.
  template <class Next>
  void readMore(Next next) {
    readSome(buf_.prepare(kReadChunk), readDeadline_, [this, next](error_code ec, size_t n) {
      if (ec) return readFailed(ec);
      buf_.commit(n);
      next();
    });
  }

  void readFailed(const error_code& ec) {
    if (gathering_) return gatherFailed(ec);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      if (parser_.atEnd() == H1Parser::End::kComplete) return ex_.endBody();  // not for framed bodies
      closeAfter_ = true;
      return ex_.failBody(Error("unexpected EOF", errc::kUnexpectedEOF));
    }
    bodyFailed(ec);
  }

  // The body's framing broke while the handler read it: its read fails, its
  // answer goes out, and the connection ends after it.
  void bodyMalformed() {
    malformed_ = true;
    ex_.failBody(Error("http: malformed chunked encoding"));
  }

  // The connection failed while the handler read the body: its read fails
  // with why, and nothing is answered.
  void bodyFailed(const error_code& ec) {
    broken_ = true;
    std::string why = ec == beast::error::timeout ? std::string("i/o timeout")
                      : ec.category() == boost::system::system_category() ? lib::errnoText(ec.value())
                                                                           : ec.message();
    ex_.failBody(Error(std::move(why)));
  }

  // The handler is done: its answer goes out now. What it left of the body
  // is dropped when it is in hand and well-formed; otherwise the connection
  // ends after the answer. Nothing found wrong with the body from here on
  // changes the answer.
  void onHandlerDone() {
    auto self = std::move(self_);
    phase_.store(kIdle);
    ex_.dropBody();
    if (closed_ || broken_ || ex_.faulted() || ex_.skipped()) return closeNow();
    if (ex_.bodyTooLarge() || malformed_) closeAfter_ = true;
    if (!parser_.done()) {
      // A client still waiting for 100 Continue sends no body at all.
      const bool awaitsContinue = expectContinue_ && !continueSent_;
      if (closeAfter_ || awaitsContinue || !dropRestInHand()) closeAfter_ = true;
    }
    writeResponse();
  }

  // Parses and drops the rest of the body from the bytes already received;
  // true when the body ended well-formed within them.
  bool dropRestInHand() {
    if (auto left = parser_.contentLengthRemaining(); left && *left > kMaxDiscard) return false;
    Parsed dropped = parseBuffered(kMaxDiscard + 1, [](std::string_view) { return true; });
    return !dropped.malformed && parser_.done();
  }

  // --- Writing the answer ---

  void writeResponse() {
    pump_ = pumpFor(ex_, BodyPump::Setup{tcpOf(stream_).get_executor(), ctx_->pool, ctx_->inFlight, info_.remoteAddr});
    if (!pump_) {
      buildResponse();
      sendResponse(0);
      return;
    }
    headBuilt_ = headSent_ = false;
    // A HEAD request whose framing the size alone tells needs no piece.
    if (!head_ || !pump_->sizeKnown(kMaxUnchunkedBody)) {
      pump_->start(this->shared_from_this(), [this] { onPump(); }, head_);
    }
    onPump();
  }

  // Writes the built answer from byte `from` on, then goes on with the
  // connection.
  void sendResponse(size_t from) {
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(outBufs_);
    rest.consume(from);
    writeAll(rest, writeDeadline_, [this](error_code ec) {
      if (ec) return closeNow();
      if (closeAfter_) return lingerClose();
      awaitNextRequest();
    });
  }

  // Frames the handler's answer into outBufs_ and decides whether the
  // connection stays open (closeAfter_).
  void buildResponse() {
    int code = ex_.status();
    Headers& h = ex_.responseHeaders();
    const Request& r = ex_.request();
    bool is11 = r.protoMinor >= 1;
    size_t n = ex_.bodyBytes();
    bool bodyAllowed = code >= 200 && code != 204 && code != 304;
    bool handlerLength = h.has("Content-Length");
    h.del("Transfer-Encoding");  // the framing is ours
    if (code == 204) h.del("Content-Length");

    std::optional<size_t> length;
    bool chunked = false;
    if (!bodyAllowed || handlerLength) {
    } else if (head_) {
      if (n > 0 && n <= kMaxUnchunkedBody) length = n;
    } else if (n <= kMaxUnchunkedBody) {
      length = n;
    } else if (is11) {
      chunked = true;
    } else {
      closeAfter_ = true;  // the end of the body is the end of the connection
    }
    std::string& out = buildHead(length, chunked);

    std::string_view body = (head_ || !bodyAllowed) ? std::string_view() : ex_.responseBody();
    std::string_view tail;
    if (chunked) {
      char hex[24];
      int len = std::snprintf(hex, sizeof hex, "%zx\r\n", body.size());
      out.append(hex, static_cast<size_t>(len));
      tail = "\r\n0\r\n\r\n";
    }
    outBufs_ = {asio::buffer(out.data(), out.size()), asio::buffer(body.data(), body.size()),
                asio::buffer(tail.data(), tail.size())};
  }

  // The status line and header block of the answer into headBuf_, with the
  // server's Date, framing and connection fields; decides whether the
  // connection stays open (closeAfter_).
  std::string& buildHead(std::optional<size_t> length, bool chunked) {
    int code = ex_.status();
    Headers& h = ex_.responseHeaders();
    bool is11 = ex_.request().protoMinor >= 1;
    auto connection = h.get("Connection");
    // The server's own reasons to close are announced on HTTP/1.0 too, where
    // a client that asked to keep the connection would otherwise expect it.
    const bool serverCloses = closeAfter_;
    bool closing = closeAfter_ || !keepAlive_ || (connection && hasToken(*connection, "close"));
    if (closing && connection && !hasToken(*connection, "close")) h.del("Connection");
    closeAfter_ = closing;

    std::string& out = headBuf_;
    out.clear();
    size_t room = 160;  // the status line and the server's own fields
    for (const auto& [k, v] : h.all()) room += k.size() + v.size() + 4;
    out.reserve(room);
    out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendNumber(out, static_cast<size_t>(code));
    out += ' ';
    std::string_view text = statusText(code);
    if (text.empty()) out += "status code " + std::to_string(code);
    else out += text;
    out += "\r\n";
    for (const auto& [k, v] : h.all()) {
      if (!detail::validFieldName(k)) continue;
      out += k;
      out += ": ";
      appendFieldValue(out, v);
      out += "\r\n";
    }
    if (!h.has("Date")) {
      out += "Date: ";
      out += httpDate();
      out += "\r\n";
    }
    if (length) {
      out += "Content-Length: ";
      appendNumber(out, *length);
      out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (closing && (is11 || serverCloses) && !(connection && hasToken(*connection, "close"))) {
      out += "Connection: close\r\n";
    }
    if (!closing && !is11 && !h.has("Connection")) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
  }

  // --- Writing a streamed answer ---

  // Something changed in the pump: the head goes out once the framing is
  // known, then the pieces as they come and the socket takes them.
  void onPump() {
    if (closed_) return;
    if (pump_->failed()) return closeNow();  // the client sees the body cut short
    if (!headBuilt_) {
      if (!pump_->sizeKnown(kMaxUnchunkedBody)) return;
      buildStreamedHead();
      if (head_) pump_->cancel();
    }
    if (!writing_) writePieces();
  }

  // The head of a streamed answer: Content-Length when the whole body is
  // short, else chunked on HTTP/1.1, and on HTTP/1.0 the connection's end
  // ends the body. HEAD gets what GET would, as a buffered answer does.
  void buildStreamedHead() {
    headBuilt_ = true;
    Headers& h = ex_.responseHeaders();
    h.del("Transfer-Encoding");
    h.del("Content-Length");
    if (pump_->gzip()) markGzip(h);
    std::optional<size_t> whole = pump_->length();
    if (whole && *whole > kMaxUnchunkedBody) whole.reset();
    std::optional<size_t> length;
    chunked_ = false;
    if (head_) {
      if (whole && *whole > 0) length = whole;
    } else if (whole) {
      length = whole;
    } else if (ex_.request().protoMinor >= 1) {
      chunked_ = true;
    } else {
      closeAfter_ = true;
    }
    buildHead(length, chunked_);
  }

  // Writes the head (the first time) and the pieces ready, each a chunk when
  // chunked, and after the last the end of the body.
  void writePieces() {
    outv_.clear();
    if (!headSent_) outv_.push_back(asio::buffer(headBuf_));
    const size_t n = head_ ? 0 : std::min(pump_->ready(), kPiecesPerWrite);
    for (size_t i = 0; i < n; ++i) {
      const std::string& piece = pump_->piece(i);
      if (chunked_) {
        int len = std::snprintf(sizeLines_[i].data(), sizeLines_[i].size(), "%zx\r\n", piece.size());
        outv_.push_back(asio::buffer(sizeLines_[i].data(), static_cast<size_t>(len)));
      }
      outv_.push_back(asio::buffer(piece));
      if (chunked_) outv_.push_back(asio::buffer("\r\n", 2));
    }
    lastWrite_ = head_ || (pump_->complete() && n == pump_->ready());
    if (lastWrite_ && chunked_) outv_.push_back(asio::buffer("0\r\n\r\n", 5));
    if (outv_.empty()) return;  // the next piece is on its way
    headSent_ = true;
    writing_ = true;
    inWrite_ = n;
    writeAll(outv_, writeDeadline_, [this](error_code ec) { onPiecesWritten(ec); });
  }

  void onPiecesWritten(const error_code& ec) {
    writing_ = false;
    if (ec || closed_) return closeNow();
    if (lastWrite_) {
      pump_->cancel();
      pump_.reset();
      if (closeAfter_) return lingerClose();
      return awaitNextRequest();
    }
    pump_->take(inWrite_);
    writePieces();
  }

  // The server's own answer to a request it refuses; the connection closes.
  void answerError(int code) {
    std::string status = std::to_string(code) + " " + std::string(statusText(code));
    std::string& out = headBuf_;
    out = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: ";
    out += httpDate();
    out += "\r\nContent-Length: " + std::to_string(status.size()) + "\r\n\r\n" + status;
    writeAll(asio::buffer(out.data(), out.size()), Clock::now() + limits().writeTimeout, [this](error_code ec) {
      if (ec) return closeNow();
      lingerClose();
    });
  }

  // --- Closing ---

  void closeNow() {
    closed_ = true;
    if (pump_) pump_->cancel();  // a client gone mid-answer: no more pieces
    timer_.cancel();
    error_code ignored;
    tcpOf(stream_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    tcpOf(stream_).close();
  }

  // Ends the connection after an answer: our side of it first, then whatever
  // the client still sends is read and dropped for a short while.
  void lingerClose() {
    lingerAt_ = Clock::now() + kLinger;
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      // The shutdown reads and writes: both wait under the linger limit.
      readAt_ = writeAt_ = lingerAt_;
      arm(lingerAt_);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) {
        self->readAt_ = self->writeAt_ = kNever;
        self->closeNow();
      });
    } else {
      error_code ignored;
      stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    buf_.clear();
    readSome(buf_.prepare(kReadChunk), lingerAt_, [this](error_code ec, size_t) {
      if (ec) return closeNow();
      drain();
    });
  }

  stats::OpenConnection open_{protocolOf<Stream>()};
  Stream stream_;
  std::shared_ptr<const ServeContext> ctx_;
  ConnInfo info_;
  beast::flat_buffer buf_;
  // The connection's time limits (see above).
  asio::steady_timer timer_;
  Clock::time_point timerAt_ = kNever;  // when the pending wait ends; kNever when none
  Clock::time_point readAt_ = kNever;   // deadline of the pending read
  Clock::time_point writeAt_ = kNever;  // deadline of the pending write
  Clock::time_point lingerAt_ = kNever;
  Clock::duration shortest_{};  // the shortest of the limits
  uint32_t timerSeq_ = 0;       // which wait is the current one
  bool busy_ = false;           // a request began since the timer's last wake
  bool timedOut_ = false;       // a limit passed: the socket is closed
  bool betweenRequests_ = false;  // waiting for the next request
  H1Parser parser_;
  Exchange ex_;
  std::shared_ptr<Session> self_;  // keeps the session alive while its handler runs
  // Who owns the session while a handler runs: the handler's thread when it
  // returns in time (kAnswering), or the timer when it does not (kHandlerLate).
  enum Phase : int { kIdle, kHandlerRuns, kAnswering, kHandlerLate };
  std::atomic<int> phase_{kIdle};
  std::string headBuf_;
  std::array<asio::const_buffer, 3> outBufs_;
  // A streamed answer on its way.
  std::shared_ptr<BodyPump> pump_;
  std::vector<asio::const_buffer> outv_;
  std::array<std::array<char, 24>, kPiecesPerWrite> sizeLines_;  // chunk sizes in outv_
  size_t inWrite_ = 0;      // pieces in the write under way
  bool headBuilt_ = false;  // headBuf_ holds the answer's head
  bool headSent_ = false;
  bool chunked_ = false;
  bool writing_ = false;
  bool lastWrite_ = false;  // the write under way ends the answer

  Clock::time_point headerDeadline_;
  Clock::time_point readDeadline_;
  Clock::time_point writeDeadline_;
  RouteOptions options_;                        // of the request's route, once its body is due
  std::optional<json::ValueScanner> scanner_;  // finds the end of a gathered JSON body
  size_t gathered_ = 0;                         // body bytes gathered before the handler
  bool keepAlive_ = true;
  bool head_ = false;
  bool expectContinue_ = false;  // a 1.1 request with a body sent "Expect: 100-continue"
  bool continueSent_ = false;
  bool closeAfter_ = false;  // close once this answer is written
  bool malformed_ = false;   // the body's framing broke while the handler read it
  bool gathering_ = false;   // the body is being gathered, the handler not yet started
  bool broken_ = false;      // the connection failed: no answer
  bool closed_ = false;
};

}  // namespace

void runHTTP1(TCPStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
              beast::flat_buffer buffered) {
  std::make_shared<Session<TCPStream>>(std::move(stream), std::move(ctx), std::move(info), std::move(buffered))
      ->start();
}

void runHTTP1(TLSStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
              beast::flat_buffer buffered) {
  std::make_shared<Session<TLSStream>>(std::move(stream), std::move(ctx), std::move(info), std::move(buffered))
      ->start();
}

}  // namespace lib::http::detail
