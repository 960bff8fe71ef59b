// The I/O threads' event loops, and quick handlers run on them.
//
// Each I/O thread runs an event loop of its own (one io_context), so a
// connection's work never needs a lock against other threads' work and the
// loops share no queue. A request that is known to be quick (a safe method
// with its whole body in hand) has its handler run right on its loop thread,
// sparing two thread hand-offs: that is what lets a loop serve many ready
// connections per wake-up under load.
//
// A handler may still block (a read waits for the store's lock while a slow
// disk holds a save). So that it never stalls the loop's other connections, a
// watch thread hands a loop whose handler has run for longer than
// kHandOverAfter to a new thread; the blocked thread finishes its one request
// as a handler-pool thread would (posting its results to the loop) and then
// ends. Between the hand-over and that thread's end, the old thread touches
// nothing of the loop but the one connection whose handler it runs, under
// that connection's own rules for handler threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace lib::http {

class IOLoops {
 public:
  // How long a handler may run on a loop thread before the loop moves on
  // without it, and how often that is checked.
  static constexpr auto kHandOverAfter = std::chrono::milliseconds(2);
  static constexpr auto kWatchTick = std::chrono::milliseconds(1);

  explicit IOLoops(size_t n);
  ~IOLoops();  // stops the loops and joins every thread that ran them
  IOLoops(const IOLoops&) = delete;
  IOLoops& operator=(const IOLoops&) = delete;

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& operator[](size_t i) { return loops_[i]->ctx; }
  void stop();

  // Runs every loop, the first on the calling thread, until stop(); returns
  // once every thread that ran a loop has been joined.
  void run();

  // Runs `f`, a handler, on the calling thread. When that is a loop thread,
  // the watch hands its loop to a new thread if `f` runs too long; returns
  // true when the caller still runs its loop afterwards, false when it no
  // longer does (or never did) and must go on as a handler thread would.
  template <class F>
  static bool runQuick(F&& f) {
    Runner* me = current_;
    if (me == nullptr || me->handedOver) {
      f();
      return false;
    }
    me->owner->enterQuick(*me->loop);
    f();
    if (me->loop->quickSince.exchange(0) != 0) return true;
    me->handedOver = true;
    return false;
  }

 private:
  struct Loop {
    Loop() : ctx(1), guard(boost::asio::make_work_guard(ctx)) {}
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    // When the loop thread's running handler started (steady clock, ns),
    // 0 when none runs; taken back to 0 by whoever ends that run: the thread
    // when the handler returns, or the watch when it hands the loop over.
    alignas(64) std::atomic<std::int64_t> quickSince{0};
  };
  struct Runner {
    IOLoops* owner;
    Loop* loop;
    bool handedOver = false;
  };

  void runLoop(Loop& loop);
  void startThread(Loop& loop);
  void reapThreads(std::unique_lock<std::mutex>& lock);
  void joinThreads();
  void enterQuick(Loop& loop);
  void watch();

  static thread_local Runner* current_;

  std::vector<std::unique_ptr<Loop>> loops_;

  std::mutex mu_;
  std::condition_variable changed_;
  size_t running_ = 0;  // threads running a loop, the caller of run() included
  std::list<std::thread> threads_;  // started by startThread, until joined
  std::vector<std::list<std::thread>::iterator> ended_;  // done with their loop, to join
  bool stopping_ = false;
  std::atomic<bool> watchAsleep_{false};
  std::thread watcher_;
};

}  // namespace lib::http
