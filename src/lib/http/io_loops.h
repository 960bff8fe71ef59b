// The I/O threads' event loops, and quick handlers run on them.
//
// Each I/O loop (one io_context) is run by one thread at a time, so a
// connection's work never needs a lock against other threads' work and the
// loops share no queue. A request that is known to be quick (a safe method
// with its whole body in hand) has its handler run right on its loop thread,
// sparing two thread hand-offs: that is what lets a loop serve many ready
// connections per wake-up under load.
//
// A handler may still block (a read waits for the store's lock while a slow
// disk holds a save). So that it never stalls the loop's other connections, a
// watch thread hands a loop whose handler has run for longer than
// kHandOverAfter to a spare thread; the blocked thread finishes its one
// request as a handler-pool thread would (posting its results to the loop)
// and then becomes a spare itself. Between the hand-over and that, the old
// thread touches nothing of the loop but the one connection whose handler it
// runs, under that connection's own rules for handler threads.
//
// Threads are fixed: one per loop plus a fixed number of spares, all started
// by run(). Each loop reserves one free spare before it runs a quick handler
// (mayRunQuick); a loop whose spare has taken over from a blocked thread
// claims another when one is free again, and until then its quick requests
// go to the handler pool instead, so blocked handlers never hold more loop
// threads than there are spares.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/result.h"

namespace lib::http {

class IOLoops {
 public:
  // How long a handler may run on a loop thread before the loop moves on
  // without it, and how often that is checked.
  static constexpr auto kHandOverAfter = std::chrono::milliseconds(2);
  static constexpr auto kWatchTick = std::chrono::milliseconds(1);

  // `n` loops (at least one) and `spares` spare threads.
  IOLoops(size_t n, size_t spares);
  ~IOLoops();  // stops the loops and joins every thread that ran them
  IOLoops(const IOLoops&) = delete;
  IOLoops& operator=(const IOLoops&) = delete;

  size_t size() const { return loops_.size(); }
  boost::asio::io_context& operator[](size_t i) { return loops_[i]->ctx; }
  void stop();

  // Starts the threads (one for each loop but the first, which the calling
  // thread runs, the spares and the watch) and serves until stop(); returns
  // once every thread has been joined. Fails, with every thread it started
  // stopped again, when a thread cannot be started.
  Result<void> run();

  // Whether the calling thread may run a quick handler through runQuick: it
  // runs a loop, and that loop holds a spare thread to hand itself to should
  // the handler block. Claims a free spare for the loop when it holds none.
  static bool mayRunQuick();

  // What a loop's new thread does first after a hand-over, for the work
  // the blocked thread would have gone on with (run on the new thread, which
  // then owns the loop; the object must outlive the handler's run).
  class Resume {
   public:
    virtual void resume() = 0;

   protected:
    ~Resume() = default;
  };

  // Runs `f`, a handler, on the calling thread. When that is a loop thread
  // whose loop holds a spare, the watch hands the loop to the spare if `f`
  // runs too long, and the spare calls `then->resume()` (when given) before
  // anything else; returns true when the caller still runs its loop
  // afterwards, false when it no longer does (or never did) and must go on
  // as a handler thread would. A loop thread without a spare runs `f` with no
  // watch (for handlers that never block) and keeps its loop.
  template <class F>
  static bool runQuick(F&& f, Resume* then = nullptr) {
    Runner* me = current_;
    if (me == nullptr || me->handedOver) {
      f();
      return false;
    }
    if (me->loop->spare.load(std::memory_order_relaxed) == nullptr) {
      f();
      return true;
    }
    // Seen by the spare through the watch, which reads quickSince after
    // this and wakes the spare under the lock.
    me->loop->resume = then;
    me->owner->enterQuick(*me->loop);
    f();
    if (me->loop->quickSince.exchange(0) != 0) {
      me->loop->resume = nullptr;  // no hand-over can come any more
      return true;
    }
    me->handedOver = true;
    return false;
  }

  // Spare threads that no loop holds (for tests and monitoring).
  size_t freeSpares() const { return freeCount_.load(); }
  size_t spares() const { return spareCount_; }

 private:
  struct Worker;
  struct Loop {
    Loop() : ctx(1), guard(boost::asio::make_work_guard(ctx)) {}
    boost::asio::io_context ctx;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    // When the loop thread's running handler started (steady clock, ns),
    // 0 when none runs; taken back to 0 by whoever ends that run: the thread
    // when the handler returns, or the watch when it hands the loop over.
    alignas(64) std::atomic<std::int64_t> quickSince{0};
    // The spare this loop holds; taken by the watch at a hand-over. Set only
    // by the loop's own thread, outside handlers.
    std::atomic<Worker*> spare{nullptr};
    // Set by the loop's thread while a watched handler runs: what the
    // loop's next thread resumes after a hand-over (see runQuick).
    Resume* resume = nullptr;
  };
  // A thread that runs loops: first one loop's, or none (a spare); after a
  // hand-over, whichever loop it is given next.
  struct Worker {
    std::condition_variable wake;
    Loop* next = nullptr;  // the loop to run once woken; under mu_
    std::thread thread;
  };
  struct Runner {
    IOLoops* owner;
    Loop* loop;
    bool handedOver = false;
  };

  void work(Worker& w);
  void runLoop(Loop& loop);
  bool claimSpare(Loop& loop);
  void enterQuick(Loop& loop);
  void watch();
  void joinThreads();

  static thread_local Runner* current_;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::unique_ptr<Worker>> workers_;  // the loops' first threads, then the spares
  const size_t spareCount_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Worker*> free_;  // spares no loop holds
  std::atomic<size_t> freeCount_{0};
  bool stopping_ = false;
  std::atomic<bool> watchAsleep_{false};
  std::thread watcher_;
};

}  // namespace lib::http
