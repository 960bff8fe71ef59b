// HTTP/1.x connections, plain or TLS: one session template over the stream
// type, so the protocol logic exists once.
//
// A session reads one request header at a time under its time limits, checks
// what the parser leaves to us, gathers as much of the body as the route
// allows, runs the handler through an Exchange (on the I/O thread for a quick
// request, else on the handler pool), feeds it more of the body should it ask,
// and writes the buffered answer in one gather write as soon as the handler
// is done; a streamed (or gzip-encoded) answer goes out piece by piece as a
// BodyPump makes the pieces and the socket takes them. Everything but a pool
// handler and the pump's tasks runs on the connection's I/O loop.
//
// Reading goes through three steps that know the parser: the header
// (readHeader/takeHeader), body bytes already received (parseBuffered), and
// more bytes from the network (readMore).
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <memory>
#include <optional>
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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "lib/fs.h"
#include "lib/http/body_pump.h"
#include "lib/http/connection.h"
#include "lib/http/exchange.h"
#include "lib/http/io_loops.h"
#include "lib/http/stats.h"
#include "lib/json/scanner.h"

namespace lib::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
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
using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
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

bool validHostByte(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validHost(std::string_view h) {
  for (char c : h) {
    if (!validHostByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void appendFieldValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Fills path, query and (for absolute and authority forms) host from the
// request target; false when the target is none of the four forms.
bool parseTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path.assign(t);
    return true;
  }
  auto splitQuery = [&](std::string_view pathAndQuery) {
    size_t q = pathAndQuery.find('?');
    r.path.assign(pathAndQuery.substr(0, q));
    if (q != std::string_view::npos) r.rawQuery.assign(pathAndQuery.substr(q + 1));
  };
  if (!t.empty() && t[0] == '/') {
    splitQuery(t);
    return true;
  }
  if (r.method == "CONNECT") {
    r.host.assign(t);
    return true;
  }
  size_t scheme = t.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || !std::isalpha(static_cast<unsigned char>(t[0]))) {
    return false;
  }
  for (char c : t.substr(0, scheme)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = t.substr(scheme + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (!authority.empty()) r.host.assign(authority);
  splitQuery(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  return true;
}

const boost::system::error_category& parserCategory() {
  static const auto& cat = bhttp::make_error_code(bhttp::error::bad_target).category();
  return cat;
}

// kReadChunk bytes, made when first used and given back by release(), so
// that a connection waiting for its next request holds none.
class ScratchBuffer {
 public:
  char* data() {
    if (!p_) p_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    return p_.get();
  }
  static constexpr size_t size() { return kReadChunk; }
  void release() { p_.reset(); }

 private:
  std::unique_ptr<char[]> p_;
};

template <class Stream>
beast::tcp_stream& tcpOf(Stream& s) {
  return beast::get_lowest_layer(s);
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
        handlerTimer_(tcpOf(stream_).get_executor()),
        ex_(*this) {}

  void start() {
    asio::dispatch(tcpOf(stream_).get_executor(), [self = this->shared_from_this()] { self->beginRequest(); });
  }

 private:
  const Limits& limits() const { return ctx_->limits; }

  // --- Reading the request header ---

  void beginRequest() {
    newRequest();
    readHeader();
  }

  // A fresh parser and exchange; the request's time limits start now.
  void newRequest() {
    Clock::time_point t0 = Clock::now();
    headerDeadline_ = t0 + limits().readHeaderTimeout;
    readDeadline_ = t0 + limits().readTimeout;
    ex_.reset();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits().maxHeaderBytes + 4096));
    parser_->body_limit(boost::none);
    expectContinue_ = continueSent_ = closeAfter_ = malformed_ = broken_ = gathering_ = false;
    options_ = {};
    scanner_.reset();
    gathered_ = 0;
  }

  // Reads (the rest of) the request header.
  void readHeader() {
    tcpOf(stream_).expires_at(std::min(headerDeadline_, readDeadline_));
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = this->shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  // Between kept-alive requests: wait (idle limit) for the first byte of the
  // next one, whose header limit starts then.
  void awaitNextRequest() {
    if (buf_.size() > 0) {
      beginRequest();
      return;
    }
    // Nothing large is kept while the connection waits.
    buf_.clear();
    buf_.shrink_to_fit();
    scratch_.release();
    parser_.reset();
    ex_.releaseBuffers();
    tcpOf(stream_).expires_after(limits().idleTimeout);
    stream_.async_read_some(buf_.prepare(kIdleRead),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              if (ec) {
                                self->closeNow();
                                return;
                              }
                              self->buf_.commit(n);
                              self->beginRequest();
                            });
  }

  void onHeader(const error_code& ec) {
    int refuse = takeHeader(ec);
    if (refuse > 0) return answerError(refuse);
    if (refuse < 0) return closeNow();
    takeBody();
  }

  // Checks the header the parser read (or its error) and fills the request.
  // Returns 0 when the request may be served, else the status to refuse it
  // with, or -1 to close without an answer.
  int takeHeader(const error_code& ec) {
    if (ec) {
      if (ec == bhttp::error::header_limit) return 431;
      if (ec == bhttp::error::bad_version && otherMajorVersion()) return 505;
      if (ec.category() == parserCategory() && ec != bhttp::error::end_of_stream &&
          ec != bhttp::error::partial_message) {
        return 400;
      }
      return -1;  // end of stream, time limit, network error: no answer
    }
    auto& m = parser_->get();
    unsigned version = m.version();
    if (int code = checkFields(m)) return code;

    Request& r = ex_.request();
    r.method.assign(m.method_string());
    r.target.assign(m.target());
    r.protoMajor = static_cast<int>(version / 10);
    r.protoMinor = static_cast<int>(version % 10);
    for (const auto& f : m) r.headers.add(f.name_string(), f.value());
    if (auto host = m.find(bhttp::field::host); host != m.end()) r.host.assign(host->value());
    if (!parseTarget(r) || !validEscapes(r.path)) return 400;
    r.remoteAddr.assign(info_.remoteAddr);
    r.tls = info_.tls;
    keepAlive_ = m.keep_alive();
    head_ = r.method == "HEAD";
    ex_.setDiscardBody(head_);

    if (auto expect = m.find(bhttp::field::expect); expect != m.end()) {
      if (!equalFold(expect->value(), "100-continue")) return 417;
      expectContinue_ = version >= 11 && !parser_->is_done();
    }
    return 0;
  }

  // The parser takes only 1.0 and 1.1; a well-formed request line of another
  // major version deserves 505 rather than 400.
  bool otherMajorVersion() const {
    auto data = buf_.data();
    std::string_view in(static_cast<const char*>(data.data()), data.size());
    std::string_view line = in.substr(0, in.find("\r\n"));
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) return false;
    std::string_view v = line.substr(sp + 1);
    return v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) &&
           v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[7])) && v[5] != '1';
  }

  // What the parser accepts but a server must refuse; 0 when all is well.
  static int checkFields(const RequestParser::value_type& m) {
    size_t hosts = m.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && m.version() >= 11)) return 400;
    if (hosts == 1 && !validHost(m[bhttp::field::host])) return 400;
    if (m.count(bhttp::field::transfer_encoding) > 0) {
      if (m.count(bhttp::field::content_length) > 0) return 400;
      std::string_view te = m[bhttp::field::transfer_encoding];
      while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
      if (!equalFold(te, "chunked")) return 400;
    }
    return 0;
  }

  // --- The body, before the handler runs ---

  // What the route lets the loop gather goes to the exchange before the
  // handler runs, so that a handler that reads no further never waits on the
  // network on a handler thread. Without a route's leave, only the bytes
  // already in hand are passed on.
  void takeBody() {
    writeDeadline_ = Clock::now() + limits().writeTimeout;
    if (parser_->is_done()) {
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
      tcpOf(stream_).expires_at(writeDeadline_);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code ec, size_t) {
                          if (ec) return self->closeNow();
                          self->gatherBody();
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
    for (;;) {
      error_code ec;
      size_t got = parseBuffered(ec, options_.bodyLimit + 1 - gathered_);
      if (ec) return answerError(400);  // malformed framing, before any handler
      if (got > 0) {
        if (!ex_.charge(*ctx_->bodyBudget, got)) return shed();
        std::string_view piece(scratch_.data(), got);
        ex_.deliver(piece);
        gathered_ += got;
        if (scanner_) scanner_->feed(piece);
      }
      if (parser_->is_done()) {
        ex_.endBody();
        return runHandler();
      }
      if (gathered_ > options_.bodyLimit || (scanner_ && scanner_->state() != json::ValueScanner::State::kMore)) {
        return runHandler();
      }
      if (got == 0) break;
    }
    readMore([this] { gatherBody(); });
  }

  // Reading the body failed before the handler ran. A body cut short by the
  // client's end of sending is the handler's to judge (it reads up to the
  // cut, then "unexpected EOF"); a time limit or a broken connection ends
  // the connection without an answer.
  void gatherFailed(const error_code& ec) {
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      error_code pec;
      parser_->put_eof(pec);
      closeAfter_ = true;
      if (pec) ex_.failBody(Error("unexpected EOF", errc::kUnexpectedEOF));
      else ex_.endBody();
      return runHandler();
    }
    closeNow();
  }

  // Hands the handler the body bytes that came with the header; false when
  // they are malformed or do not fit the body memory (answered here).
  bool prefetchBody() {
    size_t total = 0;
    while (total < kMaxPrefetch) {
      error_code ec;
      size_t got = parseBuffered(ec);
      if (ec) {
        answerError(400);
        return false;
      }
      if (got == 0) break;
      if (!ex_.charge(*ctx_->bodyBudget, got)) {
        shed();
        return false;
      }
      ex_.deliver({scratch_.data(), got});
      total += got;
    }
    if (parser_->is_done()) ex_.endBody();
    return true;
  }

  // Parses body bytes already in buf_ into scratch_, at most `max`; returns
  // how many.
  size_t parseBuffered(error_code& ec, size_t max = kReadChunk) {
    auto& body = parser_->get().body();
    const size_t room = std::min(max, scratch_.size());
    body.data = scratch_.data();
    body.size = room;
    body.more = true;
    while (!parser_->is_done() && body.size > 0 && buf_.size() > 0) {
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    return room - body.size;
  }

  // --- The handler's run ---

  void runHandler() {
    gathering_ = false;
    watchHandler();
    const Request& r = ex_.request();
    if (parser_->is_done() && safeMethod(r.method) &&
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

  // The write limit covers the handler too: a handler still running at the
  // deadline costs the connection, and one still queued never runs. One wait
  // serves every request: when it ends it looks at the deadline of the
  // request then being handled, so that a request does not pay for setting a
  // timer. The handler's thread never touches the timer.
  void watchHandler() {
    if (timerArmed_) return;
    timerArmed_ = true;
    handlerTimer_.expires_at(writeDeadline_);
    handlerTimer_.async_wait([self = this->shared_from_this()](error_code ec) { self->onHandlerTimer(ec); });
  }

  void onHandlerTimer(const error_code& ec) {
    timerArmed_ = false;
    if (ec || closed_ || phase_.load() != kHandlerRuns) return;
    if (Clock::now() < writeDeadline_) return watchHandler();
    int running = kHandlerRuns;
    if (phase_.compare_exchange_strong(running, kHandlerLate)) {
      ex_.cancel();
      closeNow();
    }
  }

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
      tcpOf(stream_).expires_at(writeDeadline_);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code ec, size_t) {
                          if (ec) return self->bodyFailed(ec);
                          self->feedHandler();
                        });
      return;
    }
    error_code ec;
    size_t got = parseBuffered(ec);
    if (ec) return bodyFailed(ec);
    // Handing bytes over must be the last touch: the handler may return
    // right after, and its thread then owns the session.
    if (got > 0 || parser_->is_done()) {
      ex_.deliver({scratch_.data(), got}, parser_->is_done());
      return;
    }
    readMore([this] { feedHandler(); });
  }

  // Reads more request bytes into buf_ within the read limit, then `next`;
  // on failure the gathering or the handler's body fails.
  template <class Next>
  void readMore(Next next) {
    tcpOf(stream_).expires_at(readDeadline_);
    stream_.async_read_some(buf_.prepare(kReadChunk),
                            [self = this->shared_from_this(), next](error_code ec, size_t n) {
                              if (ec) return self->readFailed(ec);
                              self->buf_.commit(n);
                              next();
                            });
  }

  void readFailed(const error_code& ec) {
    if (gathering_) return gatherFailed(ec);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      error_code pec;
      parser_->put_eof(pec);
      if (!pec) return ex_.endBody();  // cannot happen for framed bodies, but is harmless
      closeAfter_ = true;
      return ex_.failBody(Error("unexpected EOF", errc::kUnexpectedEOF));
    }
    bodyFailed(ec);
  }

  // The handler's body failed: it learns why from its read.
  void bodyFailed(const error_code& ec) {
    if (ec.category() == parserCategory()) {
      malformed_ = true;
      ex_.failBody(Error("http: malformed chunked encoding"));
      return;
    }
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
    if (!parser_->is_done()) {
      // A client still waiting for 100 Continue sends no body at all.
      const bool awaitsContinue = expectContinue_ && !continueSent_;
      if (closeAfter_ || awaitsContinue || !dropRestInHand()) closeAfter_ = true;
    }
    writeResponse();
  }

  // Parses and drops the rest of the body from the bytes already received;
  // true when the body ended well-formed within them.
  bool dropRestInHand() {
    if (auto left = parser_->content_length_remaining(); left && *left > kMaxDiscard) return false;
    size_t dropped = 0;
    while (dropped <= kMaxDiscard) {
      error_code ec;
      size_t got = parseBuffered(ec);
      if (ec) return false;
      if (parser_->is_done()) return true;
      if (got == 0) return false;
      dropped += got;
    }
    return false;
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
    tcpOf(stream_).expires_at(writeDeadline_);
    asio::async_write(stream_, rest, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->closeNow();
      if (self->closeAfter_) return self->lingerClose();
      self->awaitNextRequest();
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
    out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(code);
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
      out += std::to_string(*length);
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
    tcpOf(stream_).expires_at(writeDeadline_);
    asio::async_write(stream_, outv_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->onPiecesWritten(ec);
    });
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
    tcpOf(stream_).expires_after(limits().writeTimeout);
    asio::async_write(stream_, asio::buffer(out.data(), out.size()),
                      [self = this->shared_from_this()](error_code ec, size_t) {
                        if (ec) return self->closeNow();
                        self->lingerClose();
                      });
  }

  // --- Closing ---

  void closeNow() {
    closed_ = true;
    if (pump_) pump_->cancel();  // a client gone mid-answer: no more pieces
    handlerTimer_.cancel();
    error_code ignored;
    tcpOf(stream_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    tcpOf(stream_).close();
  }

  // Ends the connection after an answer: our side of it first, then whatever
  // the client still sends is read and dropped for a short while.
  void lingerClose() {
    tcpOf(stream_).expires_after(kLinger);
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->closeNow(); });
    } else {
      error_code ignored;
      stream_.socket().shutdown(asio::socket_base::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_.data(), scratch_.size()),
                            [self = this->shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->closeNow();
                              self->drain();
                            });
  }

  stats::OpenConnection open_{protocolOf<Stream>()};
  Stream stream_;
  std::shared_ptr<const ServeContext> ctx_;
  ConnInfo info_;
  beast::flat_buffer buf_;
  asio::steady_timer handlerTimer_;
  std::optional<RequestParser> parser_;
  Exchange ex_;
  std::shared_ptr<Session> self_;  // keeps the session alive while its handler runs
  // Who owns the session while a handler runs: the handler's thread when it
  // returns in time (kAnswering), or the timer when it does not (kHandlerLate).
  enum Phase : int { kIdle, kHandlerRuns, kAnswering, kHandlerLate };
  std::atomic<int> phase_{kIdle};
  bool timerArmed_ = false;  // handlerTimer_ has a wait pending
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
  ScratchBuffer scratch_;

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
