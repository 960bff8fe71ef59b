// The handler pool: where handlers run, off the I/O threads.
//
// Handlers may block (on the store's lock held across a slow disk, or on a
// body that arrives slowly), so the pool never makes a task wait for another
// task to finish: when no thread is idle it starts one. Threads that stay idle
// for a while exit, so a burst leaves no lasting cost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace lib::http {

class HandlerPool {
 public:
  explicit HandlerPool(std::chrono::milliseconds idleExit = std::chrono::seconds(30));
  ~HandlerPool();  // waits for running tasks to finish
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `task` on a pool thread as soon as possible; never waits for other
  // tasks to finish.
  void post(std::function<void()> task);

  // The process-wide pool that servers use.
  static HandlerPool& shared();

 private:
  void workerLoop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idleExit_;
};

}  // namespace lib::http
