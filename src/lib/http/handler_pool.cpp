#include "lib/http/handler_pool.h"

#include <thread>

namespace lib::http {

HandlerPool::HandlerPool(std::chrono::milliseconds idleExit) : idleExit_(idleExit) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  done_.wait(lock, [&] { return threads_ == 0; });
}

HandlerPool& HandlerPool::shared() {
  // Never destroyed: handlers may still be running while the process exits.
  static HandlerPool* pool = new HandlerPool();
  return *pool;
}

void HandlerPool::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  tasks_.push_back(std::move(task));
  // Each queued task needs its own idle thread; start one when there are
  // fewer idle threads than waiting tasks.
  if (idle_ >= tasks_.size()) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this] { workerLoop(); }).detach();
}

void HandlerPool::workerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = cv_.wait_for(lock, idleExit_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long
      continue;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captured state outside the lock
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) done_.notify_all();
}

}  // namespace lib::http
