// The handler pool: where handlers run off the I/O threads (those of
// requests with a body still to read; quick requests run on their loop, see
// io_loops.h).
//
// Handlers may block (on the store's lock held across a slow disk, or on a
// body that arrives slowly), so the pool never makes a task wait for another
// task to finish: when no thread is idle it starts one. Threads that stay idle
// for a while exit, so a burst leaves no lasting cost. A worker that just
// finished spins for a few microseconds before it sleeps: under load the next
// task arrives within that time and starts without a sleep and a wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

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
  // One pool thread's mailbox: a task is handed straight to an idle worker,
  // so posters never queue behind each other on a shared list of tasks.
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> ready{false};  // `task` holds the next task
    bool stop = false;
    std::function<void()> task;
  };

  void workerLoop(std::function<void()> first);
  // Waits for the next task; false when the worker should exit instead.
  bool awaitTask(Worker& self, std::function<void()>& task);

  std::mutex mu_;
  std::condition_variable done_;
  std::vector<Worker*> idle_;  // most recently idle last: its cache is warm
  size_t threads_ = 0;
  bool stopping_ = false;
  std::chrono::milliseconds idleExit_;
};

}  // namespace lib::http
