#include "lib/http/io_loops.h"

#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>

#include "lib/log.h"

namespace lib::http {

namespace {

// How long a loop thread that ran out of work keeps looking for more before
// it sleeps in the kernel. Under load the next request often arrives within
// that time and is taken without the wake-up its sender would otherwise pay
// for. Much longer spins cost more than they save.
constexpr auto kSpin = std::chrono::microseconds(50);
// The watch sleeps once no handler has run on a loop thread for this many
// ticks.
constexpr int kIdleTicks = 1000;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

thread_local IOLoops::Runner* IOLoops::current_ = nullptr;

IOLoops::IOLoops(size_t n, size_t spares) : spareCount_(spares) {
  if (n == 0) n = 1;
  for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
  for (size_t i = 0; i < n + spares; ++i) workers_.push_back(std::make_unique<Worker>());
  for (size_t i = 0; i < n; ++i) workers_[i]->next = loops_[i].get();
  // Each loop starts out holding a spare while there are enough of them.
  for (size_t s = 0; s < spares; ++s) {
    Worker* w = workers_[n + s].get();
    if (s < n) {
      loops_[s]->spare.store(w);
    } else {
      free_.push_back(w);
    }
  }
  freeCount_.store(free_.size());
}

IOLoops::~IOLoops() {
  stop();
  joinThreads();
}

void IOLoops::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : workers_) w->wake.notify_all();
  }
  changed_.notify_all();
  for (auto& l : loops_) l->ctx.stop();
}

Result<void> IOLoops::run() {
  try {
    {
      std::lock_guard lock(mu_);
      if (!watcher_.joinable()) {
        watcher_ = std::thread([this] {
          try {
            watch();
          } catch (const std::exception& e) {
            lib::logf("http: loop watch fault: %s", e.what());
          }
        });
      }
    }
    for (size_t i = 1; i < workers_.size(); ++i) {
      Worker& w = *workers_[i];
      w.thread = std::thread([this, &w] { work(w); });
    }
  } catch (const std::system_error& e) {
    stop();
    joinThreads();
    return fail(std::string("http: start I/O threads: ") + e.what());
  }
  work(*workers_[0]);
  joinThreads();
  return {};
}

// Joins every thread but the caller's, so that none is still on its way out
// (running thread-exit cleanup in the libraries it used) when the process
// exits. Threads still blocked in a handler are waited for.
void IOLoops::joinThreads() {
  if (watcher_.joinable()) watcher_.join();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void IOLoops::work(Worker& w) {
  std::unique_lock lock(mu_);
  for (;;) {
    w.wake.wait(lock, [&] { return stopping_ || w.next != nullptr; });
    if (stopping_) return;
    Loop* loop = w.next;
    w.next = nullptr;
    lock.unlock();
    runLoop(*loop);
    lock.lock();
    if (stopping_) return;
    // Handed over and done with its handler: a spare again.
    free_.push_back(&w);
    freeCount_.store(free_.size());
  }
}

void IOLoops::runLoop(Loop& loop) {
  Runner me{this, &loop};
  current_ = &me;
  auto& ctx = loop.ctx;
  // Taken over from a thread whose handler blocked: what it would have
  // gone on with comes first.
  if (Resume* r = std::exchange(loop.resume, nullptr)) {
    try {
      r->resume();
    } catch (const std::exception& e) {
      lib::logf("http: I/O thread fault: %s", e.what());
    }
  }
  // One handler at a time, so that a hand-over takes effect right after the
  // handler that caused it.
  while (!ctx.stopped() && !me.handedOver) {
    try {
      if (ctx.poll_one() > 0) continue;
      // Out of work: look for more for a moment before sleeping.
      auto until = std::chrono::steady_clock::now() + kSpin;
      size_t ran = 0;
      while (ran == 0 && !ctx.stopped() && std::chrono::steady_clock::now() < until) ran = ctx.poll_one();
      if (ran > 0) continue;
      ctx.run_one();
    } catch (const std::exception& e) {
      lib::logf("http: I/O thread fault: %s", e.what());
    }
  }
  current_ = nullptr;
  if (me.handedOver) {
    // What this thread posted while its handler ran was queued without waking
    // the loop's new thread, which may be asleep: a post from outside the
    // loop wakes it.
    boost::asio::post(ctx, [] {});
  }
}

bool IOLoops::mayRunQuick() {
  Runner* me = current_;
  if (me == nullptr || me->handedOver) return false;
  if (me->loop->spare.load(std::memory_order_relaxed) != nullptr) return true;
  return me->owner->claimSpare(*me->loop);
}

bool IOLoops::claimSpare(Loop& loop) {
  if (freeCount_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(mu_);
  if (free_.empty()) return false;
  loop.spare.store(free_.back());
  free_.pop_back();
  freeCount_.store(free_.size());
  return true;
}

void IOLoops::enterQuick(Loop& loop) {
  loop.quickSince.store(nowNs());
  if (watchAsleep_.load()) {
    {
      std::lock_guard lock(mu_);
      watchAsleep_.store(false);
    }
    changed_.notify_all();
  }
}

void IOLoops::watch() {
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kHandOverAfter).count();
  int idle = 0;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    bool seen = false;
    std::int64_t now = nowNs();
    for (auto& l : loops_) {
      std::int64_t since = l->quickSince.load();
      if (since == 0) continue;
      seen = true;
      // A handler runs with a watch only while its loop holds a spare, and
      // the loop's thread leaves that spare alone until the handler is done.
      if (now - since >= limit && l->spare.load() != nullptr && l->quickSince.compare_exchange_strong(since, 0)) {
        Worker* spare = l->spare.exchange(nullptr);
        spare->next = l.get();
        spare->wake.notify_one();
      }
    }
    idle = seen ? 0 : idle + 1;
    if (idle < kIdleTicks) {
      changed_.wait_for(lock, kWatchTick, [&] { return stopping_; });
      continue;
    }
    // Asleep until a loop thread runs a handler again; a handler that
    // started before the flag was up is seen by the check below.
    watchAsleep_.store(true);
    bool running = false;
    for (auto& l : loops_) running = running || l->quickSince.load() != 0;
    if (running) {
      watchAsleep_.store(false);
      idle = 0;
      continue;
    }
    changed_.wait(lock, [&] { return stopping_ || !watchAsleep_.load(); });
    watchAsleep_.store(false);
    idle = 0;
  }
}

}  // namespace lib::http
