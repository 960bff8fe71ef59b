// The handler pool: where handlers run off the I/O threads (requests that are
// not quick, and quick ones whose loop has no spare thread to hand over to;
// see io_loops.h).
//
// The pool is a fixed set of threads, all started up front, and a queue with
// a bound of its own for work beyond them. Work that finds every thread busy
// and the queue full is refused: the caller sheds it (503, REFUSED_STREAM)
// instead of the process growing threads or memory without limit. A handler
// never waits for its request body on a pool thread unless it asks for more
// than the connection gathered before running it (see exchange.h).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/result.h"

namespace lib::http {

// Counts the tasks one server has handed to pool threads. A server waits
// for its count to reach zero before its event loops go, since a task's last
// step is to post its result to one of them.
class InFlight {
 public:
  void enter();
  void leave();
  void waitIdle();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  size_t n_ = 0;
};

class HandlerPool {
 public:
  // A task learns whether it may do its work (true) or is being dropped
  // unrun because the pool is shutting down (false); either way it is called
  // exactly once, so it can always release what it holds.
  using Task = std::function<void(bool run)>;

  // The number of pool threads a server runs unless told otherwise: two for
  // each core this process may run on.
  static size_t defaultThreads();
  // The default bound of the queue.
  static constexpr size_t kDefaultQueue = 1024;

  // Starts `threads` threads; with none, every post is refused (a pool for
  // tests of the refusal paths). Fails when a thread cannot be started; the
  // threads started before are stopped again.
  static Result<std::unique_ptr<HandlerPool>> start(size_t threads, size_t queueLimit);

  // Shuts down: see shutdown().
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Hands `task` to an idle thread, or queues it while fewer than the queue
  // limit wait; false (the task dropped unrun, and never called) when the
  // pool is full or shutting down.
  bool tryPost(Task task);

  // Refuses new work, calls every queued task with false, waits for the
  // running ones and joins the threads. Idempotent.
  void shutdown();

  size_t threads() const { return workers_.size(); }
  size_t queueLimit() const { return queueLimit_; }
  // Tasks waiting for a thread (for tests and monitoring).
  size_t queued() const;

 private:
  HandlerPool(size_t queueLimit) : queueLimit_(queueLimit) {}
  void workerLoop();

  const size_t queueLimit_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  size_t outstanding_ = 0;  // tasks taken and not yet finished, queued ones included
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace lib::http
