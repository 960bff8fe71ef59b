#include "lib/http/io_loops.h"

#include <exception>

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

IOLoops::IOLoops(size_t n) {
  for (size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>());
}

IOLoops::~IOLoops() {
  stop();
  joinThreads();
}

void IOLoops::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& l : loops_) l->ctx.stop();
}

void IOLoops::run() {
  {
    std::lock_guard lock(mu_);
    if (!watcher_.joinable()) watcher_ = std::thread([this] { watch(); });
    running_ += 1;  // this thread, for the first loop
  }
  for (size_t i = 1; i < loops_.size(); ++i) startThread(*loops_[i]);
  runLoop(*loops_[0]);
  {
    std::lock_guard lock(mu_);
    running_ -= 1;
  }
  joinThreads();
}

// Waits until no thread runs a loop (they all stopped), then joins every
// thread, so that none is still on its way out (running thread-exit cleanup
// in the libraries it used) when the process exits.
void IOLoops::joinThreads() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return running_ == 0; });
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  ended_.clear();
}

// A thread for `loop`, counted before it starts; it is joined by the watch
// once its run of the loop is over.
void IOLoops::startThread(Loop& loop) {
  std::lock_guard lock(mu_);
  running_ += 1;
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, &loop, self] {
    runLoop(loop);
    std::lock_guard l(mu_);
    running_ -= 1;
    ended_.push_back(self);
    changed_.notify_all();
  });
}

// Joins the threads whose run of a loop is over; called with `lock` held,
// which it lets go while it waits for them.
void IOLoops::reapThreads(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::vector<std::list<std::thread>::iterator> ended;
  ended.swap(ended_);
  lock.unlock();
  for (auto it : ended) it->join();
  lock.lock();
  for (auto it : ended) threads_.erase(it);
}

void IOLoops::runLoop(Loop& loop) {
  Runner me{this, &loop};
  current_ = &me;
  auto& ctx = loop.ctx;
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
    reapThreads(lock);
    bool seen = false;
    std::int64_t now = nowNs();
    for (auto& l : loops_) {
      std::int64_t since = l->quickSince.load();
      if (since == 0) continue;
      seen = true;
      if (now - since >= limit && l->quickSince.compare_exchange_strong(since, 0)) {
        lock.unlock();
        startThread(*l);
        lock.lock();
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
    changed_.wait(lock, [&] { return stopping_ || !watchAsleep_.load() || !ended_.empty(); });
    watchAsleep_.store(false);
    idle = 0;
  }
}

}  // namespace lib::http
