// HTTP/2 on a TLS connection, on libnghttp2's server session.
//
// nghttp2 does the framing, HPACK, stream states and flow-control arithmetic;
// this file does the socket I/O with Asio and connects each stream to an
// Exchange (exchange.h), which runs the handler and buffers its answer, or to
// a BodyPump (body_pump.h) for an answer streamed or gzip-encoded, whose
// pieces the data provider hands out as they come (deferring while the next
// one is being made) and as the client's window and the socket take them. A
// quick request (a safe method, the body already ended) runs on the I/O
// thread, once the bytes read have gone through the session; any other runs
// on the handler pool, once the stream has gathered as much of its body as
// its route allows. All work on the session happens on the connection's I/O
// loop; a handler thread reaches it only by posting there.
//
// Flow control is real: the connection window is given back as soon as bytes
// arrive (so one slow stream does not stall the others), but a stream's window
// only as the body is gathered and then as its handler reads, so a handler
// that reads slowly slows its client. Gathered bytes count against a budget
// per connection and one for the server; a stream beyond either, or one the
// handler pool has no room for, is refused (REFUSED_STREAM).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "lib/http/body_pump.h"
#include "lib/http/connection.h"
#include "lib/http/exchange.h"
#include "lib/http/h2_closed.h"
#include "lib/http/h2_limits.h"
#include "lib/http/h2_memory.h"
#include "lib/http/io_loops.h"
#include "lib/http/stats.h"
#include "lib/json/scanner.h"
#include "lib/log.h"

namespace lib::http::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr int32_t kStreamWindow = 65535;        // what one stream may leave unread
constexpr int32_t kConnectionWindow = 1 << 20;  // returned on arrival
constexpr size_t kMaxWriteBatch = 64 * 1024;
// A whole record's plaintext: what one read takes.
constexpr size_t kReadBuffer = 16 * 1024;
constexpr std::chrono::seconds kLinger{1};
constexpr std::chrono::milliseconds kReleaseIdleAfter{1000};
// What a connection's streams together may hold of decoded header fields
// beyond one request's limit: an HTTP/2 connection holds about what an
// HTTP/1.1 connection can (one request at the limit), and room for the usual
// small requests beside it.
constexpr size_t kHeaderBudgetBeyondOneBlock = 64 * 1024;
constexpr size_t kUsualFields = 8;

struct SessionDel {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
struct CallbacksDel {
  void operator()(nghttp2_session_callbacks* c) const { nghttp2_session_callbacks_del(c); }
};
struct OptionDel {
  void operator()(nghttp2_option* o) const { nghttp2_option_del(o); }
};

bool bodyAllowedForStatus(int code) { return !((code >= 100 && code < 200) || code == 204 || code == 304); }

// Fields that belong to one HTTP/1 connection and have no place in HTTP/2.
bool connectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" || lowerName == "proxy-connection" ||
         lowerName == "transfer-encoding" || lowerName == "upgrade";
}

bool validFieldValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Splits the :path into path and query; CONNECT has only an authority.
void setTarget(Request& r) {
  if (r.target.empty()) {
    r.target = r.host;
    return;
  }
  if (r.target == "*" || r.target.front() != '/') {
    r.path = r.target;
    return;
  }
  size_t q = r.target.find('?');
  r.path.assign(r.target, 0, q);
  if (q != std::string::npos) r.rawQuery.assign(r.target, q + 1);
}

class H2Conn;

// Answers a request whose header block is over the limit, as HTTP/1.x does;
// it outlives every exchange.
const Handler kHeadersTooLarge = [](ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(431);
  (void)w.write("431 " + std::string(statusText(431)));
};

// One stream. Apart from `ex`, whose own rules say which side may touch what,
// everything here belongs to the connection's I/O loop.
struct H2Stream final : ExchangePeer {
  explicit H2Stream(int32_t streamId) : id(streamId) {}

  // Makes a stream that is done with (closed, its handler finished, no
  // timer, pump or other owner left) ready for stream `streamId`, keeping
  // its exchange's buffer capacity. Every field below is set again here.
  void renew(int32_t streamId) {
    id = streamId;
    ex.reset();
    headersTooLarge = false;
    headerCharge = HeaderCharge();
    dispatched = false;
    remoteEnded = false;
    resetByClient = false;
    closed = false;
    gathering = false;
    handlerRunning = false;
    readTimedOut = false;
    answered = false;
    options = RouteOptions();
    scanner.reset();
    gathered = 0;
    credit = 0;
    sent = 0;
    pump.reset();
    pieceAt = 0;
    headersSubmitted = false;
    deferred = false;
    begun = ready = {};
    readTimer.reset();
    writeTimer.reset();
    self.reset();
    conn.reset();
  }

  // ExchangePeer, called on the handler's thread.
  void wantBody(Exchange&) override {}  // bytes are pushed as they arrive
  void bodyConsumed(Exchange&, size_t n) override;
  void handlerDone(Exchange&) override;

  int32_t id;
  Exchange ex{*this};
  bool headersTooLarge = false;
  HeaderCharge headerCharge;  // for the fields kept in ex.request()
  bool dispatched = false;
  bool remoteEnded = false;  // the client sent END_STREAM
  bool resetByClient = false;  // the client sent RST_STREAM
  bool closed = false;       // nghttp2 closed the stream
  bool gathering = false;    // the body is being gathered; the handler waits to start
  bool handlerRunning = false;  // started (queued or running) until handlerFinished
  bool readTimedOut = false;    // the body did not arrive within the read limit
  bool answered = false;        // the answer was submitted
  RouteOptions options;
  std::optional<json::ValueScanner> scanner;  // finds the end of a gathered JSON body
  size_t gathered = 0;  // body bytes gathered, counted against the connection's budget
  size_t credit = 0;    // of those, window already given back: not to be given again as they are read
  size_t sent = 0;  // response body bytes taken by nghttp2
  // A streamed (or gzip-encoded) answer: its pieces, how far nghttp2 took
  // the first, whether its headers went out, and whether nghttp2 waits for
  // the next piece (the data provider deferred).
  std::shared_ptr<BodyPump> pump;
  size_t pieceAt = 0;
  bool headersSubmitted = false;
  bool deferred = false;
  // The time limits, made when first armed: most requests are answered
  // before they could be needed (see armHeaderTimer, watchAnswers).
  std::chrono::steady_clock::time_point begun;  // when the header block began
  std::chrono::steady_clock::time_point ready;  // when it ended
  std::optional<asio::steady_timer> readTimer;
  std::optional<asio::steady_timer> writeTimer;
  void cancelTimers() {
    if (readTimer) readTimer->cancel();
    if (writeTimer) writeTimer->cancel();
  }
  // Set while the handler runs: the exchange must outlive it.
  std::shared_ptr<H2Stream> self;
  std::shared_ptr<H2Conn> conn;
};

using StreamMap = std::map<int32_t, std::shared_ptr<H2Stream>>;

// Streams done with, and the map nodes that held them, kept by each I/O
// thread for the streams it makes next: their exchanges' buffers are then
// made once rather than for every request. A few of each a thread, whatever
// the number of connections; an idle connection holds none.
struct StreamCache {
  static constexpr size_t kMax = 16;
  std::vector<std::shared_ptr<H2Stream>> streams;
  std::vector<StreamMap::node_type> nodes;
};
StreamCache& streamCache() {
  thread_local StreamCache cache;
  return cache;
}

class H2Conn final : public std::enable_shared_from_this<H2Conn>, private IOLoops::Resume {
 public:
  H2Conn(TLSStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info)
      : stream_(std::move(stream)),
        loop_(stream_.get_executor()),
        ctx_(std::move(ctx)),
        info_(std::move(info)),
        idleTimer_(loop_),
        writeWatchdog_(loop_) {}

  void start();

  // From the handler's thread.
  void postConsume(std::shared_ptr<H2Stream> st, size_t n);
  void postHandlerDone(std::shared_ptr<H2Stream> st);

 private:
  friend struct Callbacks;

  bool initSession();
  void doRead();
  void onReadable(error_code ec);
  ssize_t receive(const uint8_t* data, size_t n);
  void afterRead();
  void doWrite();
  void onWritten(const error_code& ec);
  void maybeFinish();
  void lingerClose();
  void closeNow();
  void updateIdle();
  void armIdle(std::chrono::steady_clock::time_point at);
  void onIdleTimer(error_code ec);
  void armWatchdog(std::chrono::steady_clock::time_point at);

  // Session callbacks.
  int onBeginFrame(const nghttp2_frame_hd& hd);
  int onBeginHeaders(const nghttp2_frame* frame);
  int onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  int refuseHeaderBlock(H2Stream& st, uint32_t code);
  void dropKeptHeaders(H2Stream& st);
  size_t headerBlockLimit() const { return std::min<size_t>(ctx_->limits.maxHeaderBytes + 4096, UINT32_MAX); }
  int onFrameRecv(const nghttp2_frame* frame);
  int onDataChunk(int32_t id, const uint8_t* data, size_t len);
  int onFrameSent(const nghttp2_frame* frame);
  int onStreamClose(int32_t id);
  void onClosedStreamFrame(int32_t id);
  ssize_t readResponse(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags);

  H2Stream* streamOf(int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
  }
  void endBody(H2Stream& st);
  void dispatch(const std::shared_ptr<H2Stream>& st);
  void gather(H2Stream& st, std::string_view data);
  void startHandler(const std::shared_ptr<H2Stream>& st);
  void startOnPool(H2Stream& st);
  void refuse(H2Stream& st);
  bool runQuickStream(H2Stream& st);
  void runQuicks(size_t from);
  void resume() override;
  void handlerFinished(H2Stream& st);
  void armHeaderTimer();
  void armStreamTimers(const std::shared_ptr<H2Stream>& st);
  void armWriteTimer(const std::shared_ptr<H2Stream>& st);
  void watchAnswers();
  static bool quick(H2Stream& st) { return st.remoteEnded && (st.headersTooLarge || safeMethod(st.ex.request().method)); }
  void respond(H2Stream& st);
  std::shared_ptr<H2Stream> newStream(int32_t id);
  void recycle(std::shared_ptr<H2Stream>&& st);
  void submit(H2Stream& st, std::optional<size_t> length, bool hasBody);
  void pumpChanged(H2Stream& st);
  ssize_t readPump(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags);
  void reset(H2Stream& st, uint32_t code);
  const Handler& handlerOf(const H2Stream& st) const { return st.headersTooLarge ? kHeadersTooLarge : ctx_->handler; }

  stats::OpenConnection open_{stats::Protocol::kHTTP2};
  TLSStream stream_;
  asio::any_io_executor loop_;
  std::shared_ptr<const ServeContext> ctx_;
  ConnInfo info_;
  StreamMap streams_;  // open streams
  std::shared_ptr<HeaderBudget> headerBudget_;
  std::optional<HeaderBlockMeter> headerBlock_;  // the block being received
  ClientStreamIds clientIds_;
  size_t runningHandlers_ = 0;
  ClosedStreams closedStreams_;  // nghttp2 keeps none (see h2_closed.h)
  FrameCursor frames_;
  size_t gathered_ = 0;  // body bytes gathered by the open streams
  // Quick requests that arrived in the bytes being read, run once the session
  // is done with them; kept until their answers have been written.
  std::vector<std::shared_ptr<H2Stream>> quick_;
  size_t quickNext_ = 0;  // the quick request after the one running
  // The stream whose header block is being received, if any.
  int32_t blockStream_ = 0;
  asio::steady_timer idleTimer_;
  asio::steady_timer writeWatchdog_;
  std::string wbuf_;  // what is being written; kept between answers while busy
  bool idleReleased_ = false;  // idle, and the buffers went back
  bool idleArmed_ = false;     // idleTimer_ has a wait pending
  bool watchdogArmed_ = false;  // writeWatchdog_ has a wait pending
  std::chrono::steady_clock::time_point writeBegun_;  // when the write under way began
  std::chrono::steady_clock::time_point idleSince_;  // when the last stream went
  bool reading_ = false;
  bool writing_ = false;
  bool readAfterWrite_ = false;  // the next read starts when the write under way is done
  bool finishing_ = false;  // our side is shut; waiting for the client to close
  bool closed_ = false;
  H2Memory mem_;  // the session's allocator, which must outlive it
  // Last, so it goes first: nothing it might still call into is gone yet.
  std::unique_ptr<nghttp2_session, SessionDel> session_;
};

// nghttp2's C callbacks, forwarding to the connection. Nothing may unwind
// through nghttp2's C frames: a fault fails the session, which ends the
// connection.
struct Callbacks {
  static H2Conn* conn(void* user) { return static_cast<H2Conn*>(user); }

  template <class F>
  static auto guarded(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const std::exception& e) {
      lib::logf("http: HTTP/2 session fault: %s", e.what());
    } catch (...) {
      lib::logLine("http: HTTP/2 session fault");
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static int beginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
    return guarded([&] { return conn(u)->onBeginFrame(*hd); });
  }
  static int beginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u) {
    return guarded([&] { return conn(u)->onBeginHeaders(f); });
  }
  static int header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    return guarded([&] {
      return conn(u)->onHeader(f, std::string_view(reinterpret_cast<const char*>(name), namelen),
                               std::string_view(reinterpret_cast<const char*>(value), valuelen));
    });
  }
  static int frameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
    return guarded([&] { return conn(u)->onFrameRecv(f); });
  }
  static int dataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    return guarded([&] { return conn(u)->onDataChunk(id, data, len); });
  }
  static int frameSent(nghttp2_session*, const nghttp2_frame* f, void* u) {
    return guarded([&] { return conn(u)->onFrameSent(f); });
  }
  static int streamClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
    return guarded([&] { return conn(u)->onStreamClose(id); });
  }
  static ssize_t readResponse(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* src, void* u) {
    return guarded([&] { return conn(u)->readResponse(*static_cast<H2Stream*>(src->ptr), buf, length, flags); });
  }
};

void H2Stream::bodyConsumed(Exchange&, size_t n) { conn->postConsume(self, n); }

// The handler thread's last touch of the stream: `self` and `conn` move into
// the work posted to the loop, so that the stream and its connection go
// with that work even when it never runs (the server is shutting down).
void H2Stream::handlerDone(Exchange&) {
  std::shared_ptr<H2Conn> c = std::move(conn);
  c->postHandlerDone(std::move(self));
}

// --- set-up -----------------------------------------------------------------

bool H2Conn::initSession() {
  nghttp2_session_callbacks* rawCbs = nullptr;
  if (nghttp2_session_callbacks_new(&rawCbs) != 0) return false;
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDel> cbs(rawCbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs.get(), Callbacks::beginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs.get(), Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs.get(), Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs.get(), Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs.get(), Callbacks::frameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), Callbacks::streamClose);

  nghttp2_option* rawOpt = nullptr;
  if (nghttp2_option_new(&rawOpt) != 0) return false;
  std::unique_ptr<nghttp2_option, OptionDel> opt(rawOpt);
  nghttp2_option_set_no_auto_window_update(opt.get(), 1);
  nghttp2_option_set_no_closed_streams(opt.get(), 1);  // see closedStreams_
  // Our answers' fields are few and short; a table of them would be kept by
  // every connection for as long as it stays open.
  nghttp2_option_set_max_deflate_dynamic_table_size(opt.get(), 0);
  // Enough CONTINUATION frames (of the default 16 KiB) for the header list
  // size we advertise, so that a block over it is answered 431 rather than
  // cut off; beyond that nghttp2 treats the client as flooding.
  const size_t headerList = headerBlockLimit();
  nghttp2_option_set_max_continuations(opt.get(), headerList / 16384 + 8);
  headerBudget_ = std::make_shared<HeaderBudget>(headerList + kHeaderBudgetBeyondOneBlock);
  headerBlock_.emplace(headerList);

  nghttp2_session* raw = nullptr;
  if (nghttp2_session_server_new3(&raw, cbs.get(), this, opt.get(), mem_.mem()) != 0) return false;
  session_.reset(raw);
  mem_.sessionMade();

  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(headerList)},
  }};
  return nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0 &&
         nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

void H2Conn::start() {
  stream_.untimed();  // the session keeps its own time
  asio::dispatch(loop_, [self = shared_from_this()] {
    if (!self->initSession()) return self->closeNow();
    self->updateIdle();
    self->doRead();
    self->doWrite();
  });
}

// --- socket I/O -------------------------------------------------------------

// Reads wait for the client's next record without a buffer of their own
// (a connection waiting for its next request holds none); what the record
// holds is read into the thread's buffer and handed to the session, which
// takes it whole.
void H2Conn::doRead() {
  if (closed_ || reading_) return;
  reading_ = true;
  stream_.async_wait_readable(asio::bind_executor(loop_, [self = shared_from_this()](error_code ec, size_t) {
    self->reading_ = false;
    self->onReadable(ec);
  }));
}

namespace {
uint8_t* threadReadBuffer() {
  thread_local std::unique_ptr<uint8_t[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(kReadBuffer);
  return buf.get();
}
}  // namespace

void H2Conn::onReadable(error_code ec) {
  if (closed_) return;
  uint8_t* buf = threadReadBuffer();
  size_t n = 0;
  if (!ec) n = stream_.readNow(asio::buffer(buf, kReadBuffer), ec);
  if (ec) return closeNow();        // the client went away
  if (finishing_) return doRead();  // draining until the client closes
  const ssize_t taken = receive(buf, n);
  if (blockStream_ != 0) armHeaderTimer();
  if (taken < 0) {
    closeNow();  // a bad preface or a flood: nothing more to say
    std::vector<std::shared_ptr<H2Stream>> dropped;
    dropped.swap(quick_);
    for (auto& st : dropped) handlerFinished(*st);
    return;
  }
  if (quick_.empty()) return afterRead();
  // The answers of the quick handlers go out together after the last of
  // them, and reading goes on after that: a client that waits for its
  // answers has sent nothing more, and a read started before them would
  // only find the socket empty.
  asio::post(loop_, [self = shared_from_this()] { self->runQuicks(0); });
}

// Runs the quick requests of the bytes read from the `from`th on, as work
// of its own on the loop, then goes on with afterRead. When a handler blocks
// and the loop goes on without this thread, the loop's new thread takes up
// the rest (resume), and this one touches nothing more.
void H2Conn::runQuicks(size_t from) {
  for (size_t i = from; i < quick_.size(); ++i) {
    quickNext_ = i + 1;
    // By reference: the stream keeps itself (`self`) while its handler
    // runs, and after a hand-over the loop's new thread may clear quick_.
    if (!runQuickStream(*quick_[i])) return;
  }
  afterRead();
}

// On the loop's new thread, while the handler that blocked still runs on
// the old one (whose work holds this connection).
void H2Conn::resume() {
  asio::post(loop_, [self = shared_from_this(), next = quickNext_] { self->runQuicks(next); });
}

// Hands the session what was read, stopping at the header of each DATA frame
// to see whether its stream is one closed after the client was done with it.
ssize_t H2Conn::receive(const uint8_t* data, size_t n) {
  for (size_t at = 0; at < n;) {
    const FrameCursor::Stop stop = frames_.scan({data + at, n - at});
    if (stop.at > 0) {
      const ssize_t taken = nghttp2_session_mem_recv(session_.get(), data + at, stop.at);
      if (taken < 0) return taken;
      at += stop.at;
    }
    if (stop.dataStream && !streams_.contains(*stop.dataStream)) onClosedStreamFrame(*stop.dataStream);
  }
  return static_cast<ssize_t>(n);
}

void H2Conn::afterRead() {
  if (closed_) return quick_.clear();
  doWrite();
  watchAnswers();
  if (closed_) return;
  if (!nghttp2_session_want_read(session_.get())) return maybeFinish();
  if (!writing_) return doRead();
  // Answers have just gone out, and a client that waits for them sends
  // nothing more before it has them: the next read starts once the socket
  // has taken them (their write's completion comes after the loop's other
  // work), by when the next request has often come and is taken at once,
  // rather than now, when it would only find the socket empty.
  readAfterWrite_ = true;
}

void H2Conn::doWrite() {
  if (closed_ || writing_ || finishing_) return;
  wbuf_.clear();
  while (wbuf_.size() < kMaxWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
    if (n < 0) return closeNow();
    if (n == 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  // Nothing to send: the buffer stays for the connection's next answer and
  // goes back when the connection goes idle (onIdleTimer).
  if (wbuf_.empty()) {
    if (idleReleased_) std::string().swap(wbuf_);  // a frame written while idle
    return maybeFinish();
  }
  mem_.wrote();
  writing_ = true;
  // A client that stops reading must not hold the connection forever. The
  // watchdog is not moved for each write: one armed for an earlier write
  // waits on, when it wakes, for the rest of this one's limit.
  writeBegun_ = std::chrono::steady_clock::now();
  if (!watchdogArmed_) armWatchdog(writeBegun_ + ctx_->limits.writeTimeout);
  asio::async_write(stream_, asio::buffer(wbuf_),
                    asio::bind_executor(loop_, [self = shared_from_this()](error_code ec, size_t) {
                      self->onWritten(ec);
                    }));
}

void H2Conn::armWatchdog(std::chrono::steady_clock::time_point at) {
  watchdogArmed_ = true;
  writeWatchdog_.expires_at(at);
  writeWatchdog_.async_wait([self = shared_from_this()](error_code ec) {
    self->watchdogArmed_ = false;
    if (ec || self->closed_ || !self->writing_) return;  // no write under way: the watchdog lapses
    const auto due = self->writeBegun_ + self->ctx_->limits.writeTimeout;
    if (std::chrono::steady_clock::now() < due) return self->armWatchdog(due);
    self->closeNow();
  });
}

void H2Conn::onWritten(const error_code& ec) {
  writing_ = false;
  if (closed_) return;
  if (ec) return closeNow();
  if (readAfterWrite_) {
    readAfterWrite_ = false;
    doRead();
  }
  doWrite();
}

// Once nghttp2 wants neither to read nor to write (a GOAWAY went out or came
// in, and no stream is left), the connection ends.
void H2Conn::maybeFinish() {
  if (closed_ || writing_ || finishing_) return;
  if (nghttp2_session_want_read(session_.get()) || nghttp2_session_want_write(session_.get())) return;
  lingerClose();
}

// Shuts our side and reads until the client closes or kLinger passes: closing
// with unread bytes would reset the connection and could lose the GOAWAY.
void H2Conn::lingerClose() {
  finishing_ = true;
  error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  idleTimer_.expires_after(kLinger);
  idleTimer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->closeNow();
  });
  doRead();
}

// Drops the connection. Streams whose handlers still run see their bodies
// fail; their answers go nowhere.
void H2Conn::closeNow() {
  if (closed_) return;
  closed_ = true;
  idleTimer_.cancel();
  writeWatchdog_.cancel();
  for (auto& [id, st] : streams_) {
    st->closed = true;
    st->cancelTimers();
    if (st->pump) st->pump->cancel();
    st->ex.failBody(Error("unexpected EOF", errc::kUnexpectedEOF));
    st->ex.cancel();  // a handler still queued never runs for a connection that is gone
  }
  streams_.clear();
  gathered_ = 0;
  error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream_).close();
}

// With no stream open and no handler running the connection is idle: a
// moment later the session's frame buffer and the write buffer go back
// (H2Memory; doing it at once would cost a system call whenever a busy
// connection catches up), and after the idle limit the connection is ended
// with GOAWAY. The timer is not moved as streams come and go: it stays armed
// while the connection is idle, a wake that finds it busy lets it lapse, and
// a wake before the time due waits on for the rest.
void H2Conn::updateIdle() {
  if (closed_ || finishing_) return;
  if (!streams_.empty() || runningHandlers_ > 0) {
    idleReleased_ = false;
    return;
  }
  idleSince_ = std::chrono::steady_clock::now();
  idleReleased_ = false;
  if (!idleArmed_) armIdle(idleSince_ + std::min<std::chrono::milliseconds>(ctx_->limits.idleTimeout, kReleaseIdleAfter));
}

void H2Conn::armIdle(std::chrono::steady_clock::time_point at) {
  idleArmed_ = true;
  idleTimer_.expires_at(at);
  idleTimer_.async_wait([self = shared_from_this()](error_code ec) { self->onIdleTimer(ec); });
}

void H2Conn::onIdleTimer(error_code ec) {
  idleArmed_ = false;
  if (ec || closed_ || finishing_ || !streams_.empty() || runningHandlers_ > 0) return;
  const auto limit = ctx_->limits.idleTimeout;
  const auto first = std::min<std::chrono::milliseconds>(limit, kReleaseIdleAfter);
  const auto due = idleSince_ + (idleReleased_ ? std::chrono::milliseconds(limit) : first);
  if (std::chrono::steady_clock::now() < due) return armIdle(due);
  if (!idleReleased_) {
    // Between writes nothing in the frame buffer is read again; a write
    // under way lets the write buffer go when it is done (doWrite).
    if (!writing_) {
      mem_.releaseIdle();
      std::string().swap(wbuf_);
    }
    idleReleased_ = true;
    closedStreams_.forget();
    return armIdle(idleSince_ + limit);
  }
  nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
  doWrite();
}

// --- session callbacks ------------------------------------------------------

// Every HEADERS frame is checked against the identifiers the client used up
// before the session looks at it: one naming a stream the client passed over
// ends the connection, as the session itself does for an even identifier.
// The frames of a header block are measured as they come.
int H2Conn::onBeginFrame(const nghttp2_frame_hd& hd) {
  if (hd.type == NGHTTP2_HEADERS) {
    headerBlock_->begin(hd.length);
    if (!clientIds_.onHeaders(hd.stream_id)) {
      nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
  } else if (hd.type == NGHTTP2_CONTINUATION) {
    headerBlock_->more(hd.length);
  }
  // (DATA frames on streams that are not open reach receive() instead.)
  if (hd.type == NGHTTP2_HEADERS && !streams_.contains(hd.stream_id)) onClosedStreamFrame(hd.stream_id);
  return 0;
}

// A DATA or HEADERS frame on a stream that is not open, which the session
// ignores (an identifier never used is its to refuse): after the client's
// END_STREAM or reset it is answered STREAM_CLOSED, once per stream.
void H2Conn::onClosedStreamFrame(int32_t id) {
  if (closedStreams_.frameOnClosed(id)) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_STREAM_CLOSED);
  }
}

int H2Conn::onBeginHeaders(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::shared_ptr<H2Stream> st = newStream(frame->hd.stream_id);
  st->headerCharge = HeaderCharge(headerBudget_);
  st->begun = std::chrono::steady_clock::now();
  nghttp2_session_set_stream_user_data(session_.get(), st->id, st.get());
  auto& nodes = streamCache().nodes;
  if (nodes.empty()) {
    streams_[st->id] = st;
  } else {
    StreamMap::node_type node = std::move(nodes.back());
    nodes.pop_back();
    node.key() = st->id;
    node.mapped() = st;
    auto placed = streams_.insert(std::move(node));
    if (!placed.inserted) placed.position->second = st;
  }
  blockStream_ = st->id;
  idleReleased_ = false;  // busy: the idle timer finds it so when it wakes
  return 0;
}

std::shared_ptr<H2Stream> H2Conn::newStream(int32_t id) {
  auto& kept = streamCache().streams;
  if (!kept.empty()) {
    std::shared_ptr<H2Stream> st = std::move(kept.back());
    kept.pop_back();
    st->renew(id);
    return st;
  }
  auto st = std::make_shared<H2Stream>(id);
  // A request's fields, and an answer's, are a handful: room for them at
  // once rather than growing one at a time.
  st->ex.request().headers.reserve(kUsualFields);
  st->ex.responseHeaders().reserve(kUsualFields);
  return st;
}

// Keeps a stream that is done with in the thread's cache, when nothing else
// refers to it (no handler, no timer that might still look at it, no pump),
// its buffers are of a usual request's size and the cache has room; else
// it goes.
void H2Conn::recycle(std::shared_ptr<H2Stream>&& st) {
  constexpr size_t kKeepBody = 16 * 1024;
  auto& kept = streamCache().streams;
  if (kept.size() >= StreamCache::kMax || !st->closed || st.use_count() != 1 || st->handlerRunning ||
      st->readTimer || st->writeTimer || st->pump || st->ex.responseBodyCapacity() > kKeepBody) {
    st.reset();
    return;
  }
  st->headerCharge = HeaderCharge();  // the fields' bytes go back to the connection's budget now
  kept.push_back(std::move(st));
}

// The header block must be complete within the header limit; a connection
// stuck inside one cannot carry anything else, so it is dropped. Looked at
// once the bytes read have gone through the session: a block that came
// whole in them needs no timer.
void H2Conn::armHeaderTimer() {
  auto it = streams_.find(blockStream_);
  if (it == streams_.end() || it->second->dispatched) {
    blockStream_ = 0;
    return;
  }
  const std::shared_ptr<H2Stream>& st = it->second;
  if (st->readTimer) return;
  st->readTimer.emplace(loop_);
  st->readTimer->expires_at(st->begun + ctx_->limits.readHeaderTimeout);
  st->readTimer->async_wait([self = shared_from_this(), weak = std::weak_ptr<H2Stream>(st)](error_code ec) {
    auto s = weak.lock();
    if (!ec && s && !s->dispatched && !s->closed) self->closeNow();
  });
}

// Header fields, after nghttp2 has checked them. A request keeps its fields
// within the header block limit and within what its connection's budget can
// spare (else the stream is refused, for the client to try again later);
// past the limit it keeps nothing more and is answered 431. A block whose
// decoding runs away (see HeaderBlockMeter) is refused on the spot. Trailers
// are dropped, within the same limit.
int H2Conn::onHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* st = streamOf(frame->hd.stream_id);
  if (!st) return 0;
  const HeaderBlockMeter::Verdict verdict = headerBlock_->field(name.size() + value.size());
  const bool trailers = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
  if (verdict == HeaderBlockMeter::Verdict::kRefuse ||
      (trailers && verdict == HeaderBlockMeter::Verdict::kOverLimit)) {
    return refuseHeaderBlock(*st, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  if (trailers) return 0;
  if (verdict == HeaderBlockMeter::Verdict::kOverLimit) {
    if (!st->headersTooLarge) dropKeptHeaders(*st);  // the 431 needs none of them
    st->headersTooLarge = true;
    return 0;
  }
  // Counted as the limit counts.
  if (!st->headerCharge.take(name.size() + value.size() + 32)) return refuseHeaderBlock(*st, NGHTTP2_REFUSED_STREAM);
  Request& r = st->ex.request();
  if (name == ":method") {
    r.method = value;
  } else if (name == ":path") {
    r.target = value;
  } else if (name == ":authority") {
    r.host = value;
  } else if (!name.starts_with(':')) {
    r.headers.add(name, value);
  }
  return 0;
}

// Resets the stream whose header block is being decoded; what a request not
// yet handed to its handler kept goes back to the budget at once. Told so by
// the callback's failure, the session decodes the rest of the block only to
// keep its table in step, calling back no more, and sends no reset of its own
// (the stream has one already).
int H2Conn::refuseHeaderBlock(H2Stream& st, uint32_t code) {
  if (!st.dispatched) dropKeptHeaders(st);
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, code);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

// Frees what a request kept of its header block but its method, which is
// all a 431 or a reset still needs, and gives it back to the budget.
void H2Conn::dropKeptHeaders(H2Stream& st) {
  Request& r = st.ex.request();
  r.headers = Headers();
  r.target = std::string();
  r.host = std::string();
  st.headerCharge = HeaderCharge(headerBudget_);
}

int H2Conn::onFrameRecv(const nghttp2_frame* frame) {
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    if (auto it = streams_.find(frame->hd.stream_id); it != streams_.end()) it->second->resetByClient = true;
    return 0;
  }
  const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = streams_.find(frame->hd.stream_id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<H2Stream> st = it->second;
  if (endStream) endBody(*st);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) dispatch(st);
  return 0;
}

int H2Conn::onDataChunk(int32_t id, const uint8_t* data, size_t len) {
  // The connection window comes back at once; the stream's as the body is
  // gathered and then as it is read.
  nghttp2_session_consume_connection(session_.get(), len);
  H2Stream* st = streamOf(id);
  if (!st || st->ex.bodyEnded() || (!st->gathering && !st->handlerRunning)) {
    nghttp2_session_consume_stream(session_.get(), id, len);
    return 0;
  }
  std::string_view bytes(reinterpret_cast<const char*>(data), len);
  if (st->gathering) {
    gather(*st, bytes);
    return 0;
  }
  st->ex.deliver(bytes);
  return 0;
}

int H2Conn::onFrameSent(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  H2Stream* st = streamOf(frame->hd.stream_id);
  if (!st) return 0;
  if (st->writeTimer) st->writeTimer->cancel();
  // The answer is complete but the client is still sending (a body over the
  // handler's limit, or one it did not read): ask it to stop, without error,
  // rather than take a body nobody will read.
  if (!st->remoteEnded) nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Conn::onStreamClose(int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto node = streams_.extract(it);
  std::shared_ptr<H2Stream> st = std::move(node.mapped());
  if (auto& nodes = streamCache().nodes; nodes.size() < StreamCache::kMax) nodes.push_back(std::move(node));
  closedStreams_.closed(id, st->remoteEnded || st->resetByClient);
  st->closed = true;
  st->gathering = false;
  st->cancelTimers();
  if (st->pump) st->pump->cancel();
  gathered_ -= st->gathered;
  // A body the client did not finish is cut short (a no-op once it ended),
  // and a handler still queued for a stream that is gone never runs.
  st->ex.failBody(Error("unexpected EOF", errc::kUnexpectedEOF));
  st->ex.cancel();
  recycle(std::move(st));
  updateIdle();
  return 0;
}

ssize_t H2Conn::readResponse(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
  if (st.pump) return readPump(st, buf, length, flags);
  std::string_view body = st.ex.responseBody();
  size_t n = std::min(length, body.size() - st.sent);
  std::memcpy(buf, body.data() + st.sent, n);
  st.sent += n;
  if (st.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// --- streams ----------------------------------------------------------------

void H2Conn::endBody(H2Stream& st) {
  st.remoteEnded = true;
  if (st.readTimer) st.readTimer->cancel();
  st.ex.endBody();
  if (st.gathering) startHandler(streams_.at(st.id));
}

void H2Conn::armStreamTimers(const std::shared_ptr<H2Stream>& st) {
  std::weak_ptr<H2Stream> weak = st;
  // The whole request counts from the same start as its headers. A body
  // still arriving then gets no answer: the stream is reset, and a handler
  // waiting for more of it sees its read fail and is not answered either.
  if (!st->remoteEnded) {
    if (!st->readTimer) st->readTimer.emplace(loop_);
    st->readTimer->expires_at(st->begun + ctx_->limits.readTimeout);
    st->readTimer->async_wait([self = shared_from_this(), weak](error_code ec) {
      auto s = weak.lock();
      if (ec || !s || s->closed || self->closed_ || s->remoteEnded || s->answered) return;
      s->readTimedOut = true;
      s->ex.failBody(Error("i/o timeout"));
      if (s->handlerRunning) return;  // answered or reset once the handler is done
      s->gathering = false;
      self->reset(*s, NGHTTP2_CANCEL);
    });
  }
  // The answer counts from the end of the request headers; a quick one's
  // limit is set only if it is not written with the answers of its batch.
  st->ready = std::chrono::steady_clock::now();
  if (!quick(*st)) armWriteTimer(st);
}

void H2Conn::armWriteTimer(const std::shared_ptr<H2Stream>& st) {
  if (st->writeTimer) return;
  st->writeTimer.emplace(loop_);
  st->writeTimer->expires_at(st->ready + ctx_->limits.writeTimeout);
  st->writeTimer->async_wait([self = shared_from_this(), weak = std::weak_ptr<H2Stream>(st)](error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->closed || self->closed_) return;
    s->ex.cancel();
    self->reset(*s, NGHTTP2_INTERNAL_ERROR);
  });
}

// After the answers of a batch of quick requests went to the socket: a
// stream still open (its handler blocked, or its answer larger than the
// client's window or one write) gets its write limit now, counted from the
// end of its request headers as any other's.
void H2Conn::watchAnswers() {
  for (auto& st : quick_) {
    if (!closed_ && !st->closed) {
      armWriteTimer(st);
    } else {
      recycle(std::move(st));
    }
  }
  quick_.clear();
}

void H2Conn::dispatch(const std::shared_ptr<H2Stream>& st) {
  st->dispatched = true;
  Request& r = st->ex.request();
  setTarget(r);
  if (r.host.empty()) r.host = std::string(r.headers.get("host").value_or(""));
  r.protoMajor = 2;
  r.protoMinor = 0;
  r.remoteAddr = info_.remoteAddr;
  r.tls = info_.tls;
  st->ex.setDiscardBody(r.method == "HEAD");
  if (!st->headersTooLarge && !validEscapes(r.path)) {
    // A malformed request: no handler sees it.
    if (st->readTimer) st->readTimer->cancel();
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  armStreamTimers(st);
  if (st->remoteEnded || st->headersTooLarge) return startHandler(st);
  st->options = ctx_->optionsFor(r);
  if (st->options.bodyLimit == 0) return startHandler(st);
  st->gathering = true;
  if (st->options.jsonValue) st->scanner.emplace();
}

// Body bytes for a stream whose handler has not started: kept for the
// handler, the stream's window given back at once, until the body ends, the
// route's limit is passed, or (for JSON) the first value has ended or cannot
// become valid.
void H2Conn::gather(H2Stream& st, std::string_view data) {
  nghttp2_session_consume_stream(session_.get(), st.id, data.size());
  st.credit += data.size();
  if (gathered_ + data.size() > ctx_->bodyBudgetPerConnection || !st.ex.charge(*ctx_->bodyBudget, data.size())) {
    st.gathering = false;
    st.ex.dropBody();
    countRefusedStream();
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  gathered_ += data.size();
  st.gathered += data.size();
  st.ex.deliver(data);
  if (st.scanner) st.scanner->feed(data);
  if (st.gathered > st.options.bodyLimit || (st.scanner && st.scanner->state() != json::ValueScanner::State::kMore)) {
    startHandler(streams_.at(st.id));
  }
}

// Hands the stream to its handler: a quick one runs on the loop once the
// bytes read have gone through the session, any other on the pool.
void H2Conn::startHandler(const std::shared_ptr<H2Stream>& st) {
  st->gathering = false;
  st->handlerRunning = true;
  st->self = st;
  st->conn = shared_from_this();
  ++runningHandlers_;
  if (quick(*st)) {
    quick_.push_back(st);
    return;
  }
  startOnPool(*st);
}

void H2Conn::startOnPool(H2Stream& st) {
  if (!st.ex.start(*ctx_->pool, handlerOf(st), ctx_->inFlight)) refuse(st);
}

// The pool is full: the stream is refused, unanswered and unprocessed, so
// the client may retry it. The caller writes.
void H2Conn::refuse(H2Stream& st) {
  auto keep = std::move(st.self);
  st.conn.reset();
  st.handlerRunning = false;
  --runningHandlers_;
  st.ex.dropBody();
  countRefusedStream();
  if (!closed_ && !st.closed) {
    nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_REFUSED_STREAM);
  }
  updateIdle();
}

// Runs a quick request (see runQuicks); false when the loop went on without
// this thread while the handler ran. When the loop has no spare thread to
// hand itself to, only handlers that never block run here; the rest go to
// the pool.
bool H2Conn::runQuickStream(H2Stream& st) {
  if (closed_ || st.closed) {
    handlerFinished(st);
    return true;
  }
  if (!IOLoops::mayRunQuick() && !st.headersTooLarge && !ctx_->optionsFor(st.ex.request()).nonBlocking) {
    startOnPool(st);
    if (!st.handlerRunning) doWrite();  // refused
    return true;
  }
  if (IOLoops::runQuick([&] { st.ex.runHere(handlerOf(st)); }, this)) {
    handlerFinished(st);
    return true;
  }
  st.handlerDone(st.ex);  // from here on, this thread touches nothing else
  return false;
}

// A handler has returned; on the connection's loop. The answer goes out with
// the next write, unless the handler failed, was never run, or waited in
// vain for a body that did not arrive in time.
void H2Conn::handlerFinished(H2Stream& st) {
  auto keep = std::move(st.self);
  st.conn.reset();
  st.handlerRunning = false;
  --runningHandlers_;
  st.ex.dropBody();
  if (!closed_ && !st.closed) {
    if (st.ex.faulted() || st.ex.skipped()) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_INTERNAL_ERROR);  // only this stream
    } else if (st.readTimedOut && st.ex.bodyFailed()) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    } else {
      respond(st);
    }
  }
  updateIdle();
}

// Sends the handler's answer: the server adds Date, and Content-Length when
// the body is short (as HTTP/1.1 answers carry it only then). A streamed or
// gzip-encoded answer waits for its pump to tell the framing.
void H2Conn::respond(H2Stream& st) {
  st.answered = true;
  Exchange& ex = st.ex;
  const bool head = ex.request().method == "HEAD";
  st.pump = pumpFor(ex, BodyPump::Setup{loop_, ctx_->pool, ctx_->inFlight, info_.remoteAddr});
  if (st.pump) {
    // A HEAD request whose framing the size alone tells needs no piece.
    if (!head || !st.pump->sizeKnown(kMaxUnchunkedBody)) {
      st.pump->start(
          shared_from_this(),
          [this, id = st.id] {
            auto it = streams_.find(id);
            if (it != streams_.end()) pumpChanged(*it->second);
          },
          head);
    }
    return pumpChanged(st);
  }
  const size_t n = ex.bodyBytes();
  const bool bodyAllowed = bodyAllowedForStatus(ex.status());
  std::optional<size_t> length;
  if (bodyAllowed && n <= kMaxUnchunkedBody && (n > 0 || !head)) length = n;
  submit(st, length, bodyAllowed && !ex.responseBody().empty());
}

// Submits the answer's headers, with `length` as Content-Length unless the
// handler set one, and the data provider when there is a body to send. The
// session copies the fields, so they are laid out in scratch space of the
// thread's that every answer reuses: names lowered into one text, values
// pointing at the handler's headers.
void H2Conn::submit(H2Stream& st, std::optional<size_t> length, bool hasBody) {
  struct Scratch {
    std::string names;
    std::vector<nghttp2_nv> nva;
  };
  thread_local Scratch scratch;
  Exchange& ex = st.ex;
  const int code = ex.status();
  const auto& headers = ex.responseHeaders().all();
  std::string& names = scratch.names;
  std::vector<nghttp2_nv>& nva = scratch.nva;
  nva.clear();
  size_t room = 0;
  for (const auto& [name, value] : headers) room += name.size();
  if (names.size() < room) names.resize(room);  // not resized below: the fields point into it
  char* lowered = names.data();

  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  char status[16];
  const auto statusEnd = std::to_chars(status, status + sizeof status, code).ptr;
  nva.push_back(nv(":status", std::string_view(status, static_cast<size_t>(statusEnd - status))));
  bool hasLength = false;
  bool hasDate = false;
  for (const auto& [name, value] : headers) {
    const std::string_view n(lowered, name.size());
    for (char c : name) *lowered++ = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!detail::validFieldName(n) || connectionSpecific(n) || !validFieldValue(value)) continue;
    if (code == 204 && n == "content-length") continue;
    hasLength = hasLength || n == "content-length";
    hasDate = hasDate || n == "date";
    nva.push_back(nv(n, value));
  }
  if (!hasDate) nva.push_back(nv("date", httpDate()));
  char digits[24];
  if (!hasLength && length) {
    const auto end = std::to_chars(digits, digits + sizeof digits, *length).ptr;
    nva.push_back(nv("content-length", std::string_view(digits, static_cast<size_t>(end - digits))));
  }

  nghttp2_data_provider prd{};
  prd.source.ptr = &st;
  prd.read_callback = Callbacks::readResponse;
  if (nghttp2_submit_response(session_.get(), st.id, nva.data(), nva.size(), hasBody ? &prd : nullptr) != 0) {
    reset(st, NGHTTP2_INTERNAL_ERROR);
  }
}

// Something changed in the stream's pump: the headers go out once the
// framing is known, and a deferred body goes on when a piece has come.
void H2Conn::pumpChanged(H2Stream& st) {
  if (closed_ || st.closed) return;
  BodyPump& p = *st.pump;
  if (p.failed()) return reset(st, NGHTTP2_INTERNAL_ERROR);  // the body cannot be finished
  if (!st.headersSubmitted) {
    if (!p.sizeKnown(kMaxUnchunkedBody)) return;
    st.headersSubmitted = true;
    const bool head = st.ex.request().method == "HEAD";
    Headers& h = st.ex.responseHeaders();
    h.del("Content-Length");
    if (p.gzip()) markGzip(h);
    std::optional<size_t> whole = p.length();
    if (whole && *whole > kMaxUnchunkedBody) whole.reset();
    std::optional<size_t> length;
    if (whole && (*whole > 0 || !head)) length = whole;
    if (head) p.cancel();
    submit(st, length, !head && !(whole && *whole == 0));
  } else if (st.deferred) {
    st.deferred = false;
    nghttp2_session_resume_data(session_.get(), st.id);
  }
  doWrite();
}

// The data provider of a pumped answer: what has come, as far as nghttp2
// asks; deferred while the next piece is being made.
ssize_t H2Conn::readPump(H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
  BodyPump& p = *st.pump;
  size_t copied = 0;
  while (copied < length && p.ready() > 0) {
    const std::string& piece = p.piece(0);
    const size_t n = std::min(length - copied, piece.size() - st.pieceAt);
    std::memcpy(buf + copied, piece.data() + st.pieceAt, n);
    copied += n;
    st.pieceAt += n;
    if (st.pieceAt == piece.size()) {
      st.pieceAt = 0;
      p.take(1);
    }
  }
  if (p.finished()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  } else if (copied == 0) {
    st.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(copied);
}

void H2Conn::reset(H2Stream& st, uint32_t code) {
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, st.id, code);
  doWrite();
}

// --- from handler threads ---------------------------------------------------

void H2Conn::postConsume(std::shared_ptr<H2Stream> st, size_t n) {
  asio::post(loop_, [self = shared_from_this(), st = std::move(st), n]() mutable {
    if (self->closed_ || st->closed) return;
    // Gathered bytes had their window given back as they arrived.
    const size_t given = std::min(n, st->credit);
    st->credit -= given;
    n -= given;
    if (n == 0) return;
    nghttp2_session_consume_stream(self->session_.get(), st->id, n);
    self->doWrite();
  });
}

void H2Conn::postHandlerDone(std::shared_ptr<H2Stream> st) {
  asio::post(loop_, [self = shared_from_this(), st = std::move(st)] {
    self->handlerFinished(*st);
    self->doWrite();
  });
}

}  // namespace

void runHTTP2(TLSStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info) {
  std::make_shared<H2Conn>(std::move(stream), std::move(ctx), std::move(info))->start();
}

}  // namespace lib::http::detail
