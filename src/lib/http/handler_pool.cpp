/*
 * Runs posted tasks on a fixed set of threads and counts work in progress. tryPost() queues under
 * mu_, workerLoop() takes tasks in order and calls them with true outside the lock, and shutdown()
 * calls those still queued with false before joining the workers. InFlight is a separate counter
 * whose waitIdle() blocks until the count is zero.
 */
#include "lib/http/handler_pool.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "lib/log.h"

namespace lib::http {

void InFlight::enter() {
  std::lock_guard lock(mu_);
  ++n_;
}

void InFlight::leave() {
  std::lock_guard lock(mu_);
  // Notified under the lock, so a waiter cannot return before notify_all() has finished.
  if (--n_ == 0) idle_.notify_all();
}

void InFlight::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return n_ == 0; });
}

size_t HandlerPool::defaultThreads() {
  int cores = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  // One core gives 4 threads, 8 give 16.
  return std::max<size_t>(4, 2 * static_cast<size_t>(std::max(cores, 1)));
}

Result<std::unique_ptr<HandlerPool>> HandlerPool::start(size_t threads, size_t queueLimit) {
  std::unique_ptr<HandlerPool> pool(new HandlerPool(queueLimit));
  pool->workers_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) pool->workers_.emplace_back([p = pool.get()] { p->workerLoop(); });
  } catch (const std::system_error& e) {
    // Threads already started use the raw pool pointer, so they must be joined before the pool is
    // freed.
    pool->shutdown();
    return fail(std::string("http: start handler threads: ") + e.what());
  }
  return pool;
}

HandlerPool::~HandlerPool() { shutdown(); }

bool HandlerPool::tryPost(Task task) {
  {
    std::lock_guard lock(mu_);
    // outstanding_ counts queued and running tasks: with 4 workers and a queueLimit_ of 10, the
    // fifteenth is refused.
    if (stopping_ || workers_.empty() || outstanding_ >= workers_.size() + queueLimit_) return false;
    queue_.push_back(std::move(task));
    ++outstanding_;
  }
  ready_.notify_one();
  return true;
}

size_t HandlerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void HandlerPool::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taken out under the lock so that each task can be called without it.
    dropped.swap(queue_);
  }
  ready_.notify_all();
  for (Task& t : dropped) {
    t(false);
    std::lock_guard lock(mu_);
    --outstanding_;
  }
  for (std::thread& t : workers_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

void HandlerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // A task catches its handler's faults itself; anything else escaping
    // would end the process, so it is logged and the thread goes on.
    try {
      task(true);
    } catch (const std::exception& e) {
      lib::logf("http: handler pool task fault: %s", e.what());
    } catch (...) {
      lib::logLine("http: handler pool task fault");
    }
    task = nullptr;  // release captured state before taking the next
    lock.lock();
    // The slot is freed only now, after the task's captures are gone.
    --outstanding_;
  }
}

}  // namespace lib::http
