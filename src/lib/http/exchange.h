// One request's hand-over between a connection and its handler, the same for
// HTTP/1.x and HTTP/2.
//
// The connection owns an Exchange and works on its own event loop; the handler
// runs on the handler pool (handler_pool.h), or for a quick request on the
// loop itself through runHere(), and may block. Before the handler starts, the
// connection may gather (some of) the request body on its loop, as far as the
// route allows, so that a handler reading a small body never waits on the
// network on a pool thread. Body bytes flow in from the connection through
// deliver()/endBody()/failBody() and reach the handler through a blocking
// Body that asks the connection for more only when everything delivered so
// far has been read (back-pressure). The handler's answer is buffered whole,
// or ends with a BodySource the connection pulls pieces from as the client
// takes them (see body_pump.h); when the handler returns, the connection is
// told through ExchangePeer::handlerDone and then reads the status, headers
// and body through the accessors below and writes them in its own framing.
//
// Threading: set-up (reset, request(), setDiscardBody, start) and the
// after-done accessors belong to the connection's loop; the ResponseWriter
// side belongs to the handler thread between start() and handlerDone; body
// feeding is safe from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/http/handler_pool.h"
#include "lib/http/http.h"
#include "lib/result.h"

namespace lib::http::detail {

// Bodies up to this size are answered with Content-Length; larger ones are
// chunked on HTTP/1.1.
inline constexpr size_t kMaxUnchunkedBody = 2048;

class Exchange;

// A bound on the request body bytes a server holds in memory for requests
// whose handlers have not read them yet. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  // Takes `n` bytes of the budget; false, taking nothing, when they would
  // not fit.
  bool take(size_t n);
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  std::atomic<size_t> used_{0};
  const size_t limit_;
};

// The connection's side of an exchange. These are called on the handler's
// thread and must not block: they hand their work over to the connection's
// loop.
class ExchangePeer {
 public:
  // The handler waits for body bytes and has read everything delivered. Called
  // once per such wait; answer (from any thread) with deliver(), endBody() or
  // failBody().
  virtual void wantBody(Exchange& ex) = 0;
  // The handler took `n` delivered bytes out. HTTP/2 uses it to reopen its
  // flow-control window; the default does nothing.
  virtual void bodyConsumed(Exchange& ex, size_t n);
  // The handler returned or faulted (ex.faulted()); the response is complete.
  // Called once per start(), as the handler thread's last touch of `ex`.
  virtual void handlerDone(Exchange& ex) = 0;

 protected:
  ~ExchangePeer() = default;
};

class Exchange final : public ResponseWriter {
 public:
  explicit Exchange(ExchangePeer& peer);
  ~Exchange() override { releaseCharge(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // --- Set-up, on the connection's loop ---

  // Makes the exchange ready for a new request: clears the request, the
  // response and the body state, keeping buffer capacity for reuse.
  void reset();
  // reset(), and the capacity it keeps goes too (a large answer's, or a
  // request's many fields): for a connection waiting for its next request.
  void releaseBuffers();
  // The request the handler will see; fill it before start(). Its body
  // pointer is set by start().
  Request& request() { return req_; }
  // Response body bytes are counted but not kept (HEAD requests); unless
  // the client accepts gzip, since the answer's headers then depend on what
  // the body compresses to.
  void setDiscardBody(bool discard) { discardBody_ = discard; }
  // Runs `h` on `pool`; false, with nothing started, counted or kept, when
  // the pool refuses (it is full). `h` must stay alive until handlerDone,
  // which follows every accepted start once. An exception escaping `h` is
  // logged as "http: panic serving <peer>: <what>\n<stack>" and marks the
  // exchange faulted; it never reaches the connection. `inFlight`, when
  // given, counts the run until the peer's handlerDone has returned.
  bool start(HandlerPool& pool, const Handler& h, std::shared_ptr<InFlight> inFlight = nullptr);
  // Keeps a started handler that is still queued from ever running: its
  // handlerDone comes without a run, and skipped() says so. True when it was
  // still queued; false when it already runs or has run.
  bool cancel();
  // Runs `h` right here, on the calling thread (a quick request's, on its
  // I/O loop); faults are caught and logged as with start(), and
  // handlerDone is not called. The run is not counted in an InFlight: the
  // loops outlive every thread that runs them.
  void runHere(const Handler& h);

  // --- Body feeding, from any thread ---

  // Appends body bytes for the handler to read; with `last`, the body ends
  // after them. Either way this may be the caller's last touch of the
  // exchange before the handler returns.
  void deliver(std::string_view bytes, bool last = false);
  // The same for several pieces at once, in order.
  void deliver(std::span<const std::string_view> pieces, bool last = false);
  // The body is complete; reads return 0 once the delivered bytes are used up.
  void endBody();
  // The body failed; reads fail with `e` once the delivered bytes are used up.
  void failBody(Error e);
  // Whether endBody() or failBody() was called.
  bool bodyEnded() const;
  // Delivered body bytes the handler has not read.
  size_t bodyUnread() const;
  // Drops the body bytes left unread and their charge; on the connection's
  // loop, once the handler is done.
  void dropBody();
  // Counts `n` more body bytes held for this request against `budget` (the
  // same one each time) until reset() or the exchange goes; false, counting
  // nothing, when they do not fit.
  bool charge(BodyBudget& budget, size_t n);

  // --- After handlerDone, on the connection's loop ---

  bool faulted() const { return faulted_; }
  // The handler never ran: cancelled while queued, or dropped by a pool
  // that shut down. Nothing was answered.
  bool skipped() const { return skipped_; }
  // The status the handler sent; 200 when it sent none.
  int status() const { return status_ == 0 ? 200 : status_; }
  // The response headers as of writeHeader (or the handler's end).
  Headers& responseHeaders() { return headers_; }
  // The body the handler wrote; empty when discarded. With a source, the
  // bytes written before it.
  std::string_view responseBody() const { return body_; }
  std::string takeResponseBody() { return std::move(body_); }
  // The room the answer's body holds, which reset() keeps.
  size_t responseBodyCapacity() const { return body_.capacity(); }
  // The source the handler streamed the rest of its body from, if any.
  bool streamed() const { return source_ != nullptr; }
  std::unique_ptr<BodySource> takeSource() { return std::move(source_); }
  // How many body bytes the handler wrote, kept or not.
  size_t bodyBytes() const { return bodyBytes_; }
  // requestTooLarge() was called: close the connection after this answer.
  bool bodyTooLarge() const { return tooLarge_; }
  // The handler asked for body bytes at least once.
  bool bodyRead() const;
  // A read of the handler's returned the failure given to failBody().
  bool bodyFailed() const;

  // --- ResponseWriter, on the handler's thread ---

  Headers& header() override;
  // Codes outside 100..999 are a handler bug and throw std::invalid_argument;
  // informational codes (1xx) are ignored.
  void writeHeader(int code) override;
  // Fails for 204 and 304 answers, and past a Content-Length the handler set.
  Result<size_t> write(std::string_view data) override;
  // Keeps `source` for the connection; dropped for 204 and 304 answers.
  void stream(std::unique_ptr<BodySource> source) override;
  void requestTooLarge() override { tooLarge_ = true; }

 private:
  class BodyReader final : public Body {
   public:
    explicit BodyReader(Exchange& ex) : ex_(ex) {}
    Result<size_t> read(std::span<char> buf) override { return ex_.readBody(buf); }

   private:
    Exchange& ex_;
  };

  void run(bool allowed);
  void invoke();
  void releaseCharge();
  Result<size_t> readBody(std::span<char> buf);

  // A started handler's course: queued, then running, unless cancelled first.
  enum RunState : int { kNotStarted, kQueued, kRunning, kCancelled };

  ExchangePeer& peer_;
  const Handler* handler_ = nullptr;
  Request req_;
  BodyReader reader_{*this};

  // Response, touched by the handler thread only until handlerDone.
  int status_ = 0;
  Headers headers_;
  Headers lateHeaders_;  // what header() gives after writeHeader: ignored
  std::string body_;
  size_t bodyBytes_ = 0;
  std::optional<size_t> declaredLength_;  // Content-Length set by the handler
  bool discardBody_ = false;
  int keepHeadBody_ = -1;  // whether a discarded body is kept anyway; -1: not yet known
  std::unique_ptr<BodySource> source_;
  bool tooLarge_ = false;
  bool faulted_ = false;
  bool skipped_ = false;
  std::atomic<int> runState_{kNotStarted};
  BodyBudget* budget_ = nullptr;
  size_t charged_ = 0;

  // Body, shared between the loop and the handler thread.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  size_t inOff_ = 0;
  bool inEnded_ = false;
  bool inWanted_ = false;
  bool inRead_ = false;
  bool inFailSeen_ = false;
  std::optional<Error> inError_;
};

// Logs a fault inside a handler (or the body source it left) serving
// `peer`: "http: panic serving <peer>: <what>\n<stack>".
void logPanic(const std::string& peer, const char* what);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), for the
// Date header; formatted at most once a second per thread.
std::string_view httpDate();

}  // namespace lib::http::detail
