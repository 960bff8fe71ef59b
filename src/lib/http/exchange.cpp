/*
 * Carries one request from a connection to its handler and the buffered answer back. The
 * connection fills the request, then start() queues the handler on a pool or runHere() runs it in
 * place; both end in invoke(), which turns an escaping exception into a flag. Body bytes pass from
 * deliver() to readBody() through in_, guarded by mu_ and signalled by cv_. The response fields
 * have no lock and rely on handlerDone as the hand-over. runState_ decides whether a queued run or
 * a cancel() wins.
 */
#include "lib/http/exchange.h"

#include <execinfo.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>

#include "lib/http/compression.h"
#include "lib/http/handler_pool.h"
#include "lib/log.h"

namespace lib::http::detail {

namespace {

// The calling thread's stack, one frame a line.
std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // One allocation holds the pointers and the strings, so a single free releases all the names. It
  // is null when that allocation failed, and each frame then prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names.get()[i] : "?";
    out += '\n';
  }
  return out;
}

}  // namespace

void logPanic(const std::string& peer, const char* what) {
  std::string trace = stackTrace();
  lib::logf("http: panic serving %s: %s\n%s", peer.c_str(), what, trace.c_str());
}

void ExchangePeer::bodyConsumed(Exchange&, size_t) {}

Exchange::Exchange(ExchangePeer& peer) : peer_(peer) {}

void Exchange::reset() {
  req_.method.clear();
  req_.target.clear();
  req_.path.clear();
  req_.rawQuery.clear();
  req_.protoMajor = 1;
  req_.protoMinor = 1;
  req_.headers.clear();
  req_.host.clear();
  req_.tls.reset();
  req_.body = nullptr;
  req_.clearPathValues();
  req_.route = {};

  status_ = 0;
  headers_.clear();
  lateHeaders_.clear();
  body_.clear();
  bodyBytes_ = 0;
  declaredLength_.reset();
  discardBody_ = false;
  keepHeadBody_ = -1;
  source_.reset();
  tooLarge_ = false;
  faulted_ = false;
  skipped_ = false;
  runState_.store(kNotStarted, std::memory_order_relaxed);
  releaseCharge();

  // Only the incoming-body fields below are guarded by mu_.
  std::lock_guard lock(mu_);
  in_.clear();
  inOff_ = 0;
  inEnded_ = false;
  inWanted_ = false;
  inRead_ = false;
  inFailSeen_ = false;
  inError_.reset();
}

void Exchange::releaseBuffers() {
  reset();
  req_ = Request();
  headers_ = Headers();
  lateHeaders_ = Headers();
  // Swapping with a temporary gives the memory back, which clear() would not.
  std::string().swap(body_);
  std::lock_guard lock(mu_);
  std::string().swap(in_);
}

bool Exchange::start(HandlerPool& pool, const Handler& h, std::shared_ptr<InFlight> inFlight) {
  handler_ = &h;
  req_.body = &reader_;
  // Set before the post: a pool thread may pick the task up at once, and run() claims it only from
  // kQueued.
  runState_.store(kQueued);
  if (inFlight) inFlight->enter();  // before the task can run and leave
  bool taken = false;
  try {
    // The task keeps its own reference to inFlight, because leave() comes after handlerDone, when
    // this exchange may already be gone.
    taken = pool.tryPost([this, inFlight](bool allowed) {
      // Counted out however the run ends, so that a server's shutdown never
      // waits for a run that is over.
      struct Leave {
        InFlight* counted;
        ~Leave() {
          if (counted) counted->leave();
        }
      } leave{inFlight.get()};
      run(allowed);
    });
  } catch (const std::exception& e) {  // no memory for the task: refused like a full pool
    lib::logf("http: handler pool: %s", e.what());
  }
  if (!taken) {
    // Undoes both steps taken before the post, so the counter balances and cancel() finds nothing
    // queued.
    runState_.store(kNotStarted);
    if (inFlight) inFlight->leave();
  }
  return taken;
}

// run() and cancel() both try to move the state away from kQueued, and only one can succeed. A
// true result does not end the exchange: handlerDone still comes later, from the run() that lost.
bool Exchange::cancel() {
  int queued = kQueued;
  return runState_.compare_exchange_strong(queued, kCancelled);
}

void Exchange::runHere(const Handler& h) {
  handler_ = &h;
  req_.body = &reader_;
  invoke();
}

void Exchange::run(bool allowed) {
  int queued = kQueued;
  if (allowed && runState_.compare_exchange_strong(queued, kRunning)) {
    invoke();
  } else {
    skipped_ = true;
  }
  peer_.handlerDone(*this);  // the connection may reuse or free us from here on
}

void Exchange::invoke() {
  try {
    (*handler_)(*this, req_);
  } catch (const std::exception& e) {
    faulted_ = true;
    logPanic(req_.remoteAddr, e.what());
  } catch (...) {
    faulted_ = true;
    logPanic(req_.remoteAddr, "unknown exception");
  }
  // This also applies after a fault, so a status of 200 alone does not show that the handler
  // succeeded.
  if (status_ == 0) status_ = 200;
}

// --- Body ---

bool BodyBudget::take(size_t n) {
  size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids the wrap that used + n could have, and testing n first keeps limit_ - n
    // from wrapping. With a limit of 100 and 70 used, 30 fits and 31 is refused (70 > 69). A
    // failed exchange reloads `used`, and the test runs again.
    if (n > limit_ || used > limit_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool Exchange::charge(BodyBudget& budget, size_t n) {
  if (!budget.take(n)) return false;
  budget_ = &budget;
  charged_ += n;
  return true;
}

void Exchange::dropBody() {
  {
    std::lock_guard lock(mu_);
    in_.clear();
    in_.shrink_to_fit();
    inOff_ = 0;
  }
  releaseCharge();
}

void Exchange::releaseCharge() {
  if (budget_ != nullptr && charged_ > 0) budget_->give(charged_);
  // Zeroed so that a second call gives nothing back; reset(), dropBody() and the destructor all
  // come through here.
  charged_ = 0;
}

void Exchange::deliver(std::string_view bytes, bool last) {
  {
    std::lock_guard lock(mu_);
    in_.append(bytes);
    if (last) inEnded_ = true;
    // Lets readBody() ask again once these bytes are used up. An empty delivery therefore leads to
    // a new request, not to an endless wait.
    inWanted_ = false;
  }
  cv_.notify_one();
}

void Exchange::deliver(std::span<const std::string_view> pieces, bool last) {
  {
    std::lock_guard lock(mu_);
    for (std::string_view p : pieces) in_.append(p);
    if (last) inEnded_ = true;
    inWanted_ = false;
  }
  cv_.notify_one();
}

void Exchange::endBody() {
  {
    std::lock_guard lock(mu_);
    inEnded_ = true;
    inWanted_ = false;
  }
  cv_.notify_one();
}

void Exchange::failBody(Error e) {
  {
    std::lock_guard lock(mu_);
    // The first end stands: a failure after a complete body is ignored, and a second failure does
    // not replace the first.
    if (!inEnded_) inError_ = std::move(e);
    inEnded_ = true;
    inWanted_ = false;
  }
  cv_.notify_one();
}

bool Exchange::bodyEnded() const {
  std::lock_guard lock(mu_);
  return inEnded_;
}

size_t Exchange::bodyUnread() const {
  std::lock_guard lock(mu_);
  return in_.size() - inOff_;
}

bool Exchange::bodyRead() const {
  std::lock_guard lock(mu_);
  return inRead_;
}

bool Exchange::bodyFailed() const {
  std::lock_guard lock(mu_);
  return inFailSeen_;
}

Result<size_t> Exchange::readBody(std::span<char> buf) {
  // Returns before inRead_ is set, so an empty buffer neither counts as a read nor asks the peer
  // for anything.
  if (buf.empty()) return 0;
  std::unique_lock lock(mu_);
  inRead_ = true;
  while (inOff_ == in_.size() && !inEnded_) {
    if (!inWanted_) {
      // Ask once per dry spell; the peer answers from its loop.
      inWanted_ = true;
      // The peer may answer from inside wantBody(), and deliver() takes mu_.
      lock.unlock();
      peer_.wantBody(*this);
      lock.lock();
      // The answer may have come while the lock was off, and its notify would be missed. Going
      // round tests the state again before waiting.
      continue;
    }
    cv_.wait(lock);
  }
  if (inOff_ < in_.size()) {
    size_t n = std::min(buf.size(), in_.size() - inOff_);
    std::copy_n(in_.data() + inOff_, n, buf.data());
    // Partial reads only move the offset. Ten bytes read through a buffer of four leave it at 4,
    // then 8, and the last two empty in_.
    inOff_ += n;
    if (inOff_ == in_.size()) {
      in_.clear();
      inOff_ = 0;
    }
    lock.unlock();
    peer_.bodyConsumed(*this, n);
    return n;
  }
  if (inError_) {
    inFailSeen_ = true;
    return fail(*inError_);
  }
  return 0;
}

// --- ResponseWriter ---

Headers& Exchange::header() { return status_ == 0 ? headers_ : lateHeaders_; }

void Exchange::writeHeader(int code) {
  if (code < 100 || code > 999) {
    throw std::invalid_argument("invalid WriteHeader code " + std::to_string(code));
  }
  // The first final code stands. From then on header() hands out lateHeaders_, so the status and
  // the headers are fixed together.
  if (status_ != 0 || code < 200) return;
  status_ = code;
}

Result<size_t> Exchange::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (status_ == 204 || status_ == 304) {
    return fail("http: request method or response status code does not allow body");
  }
  if (source_) return fail("http: write after the body was streamed");
  if (bodyBytes_ == 0 && !declaredLength_) {
    if (auto cl = headers_.get("Content-Length")) {
      size_t v = 0;
      // The value must parse to its last byte: "12x" sets no bound.
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
      if (ec == std::errc() && p == cl->data() + cl->size()) declaredLength_ = v;
    }
  }
  // Refused whole, with nothing counted: if 10 bytes are declared and 8 written, 3 more fail and
  // bodyBytes_ stays 8.
  if (declaredLength_ && bodyBytes_ + data.size() > *declaredLength_) {
    return fail("http: wrote more than the declared Content-Length");
  }
  bodyBytes_ += data.size();
  if (discardBody_ && keepHeadBody_ < 0) keepHeadBody_ = acceptsGzip(req_.headers) ? 1 : 0;
  if (!discardBody_ || keepHeadBody_ == 1) body_.append(data);
  return data.size();
}

void Exchange::stream(std::unique_ptr<BodySource> source) {
  if (status_ == 0) writeHeader(200);
  if (!source || source_ || status_ == 204 || status_ == 304) return;
  // The framing is the server's: the length of a streamed body is not known.
  headers_.del("Content-Length");
  declaredLength_.reset();
  source_ = std::move(source);
}

// --- Date ---

std::string_view httpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    size_t size = 0;
  };
  // The returned view points into this thread's cache, so its text changes when a later call on
  // the thread formats a new second.
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // Fixed English names: the C library's would follow the locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.size = n > 0 ? static_cast<size_t>(n) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

}  // namespace lib::http::detail
