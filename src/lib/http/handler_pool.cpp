#include "lib/http/handler_pool.h"

#include <algorithm>
#include <thread>

namespace lib::http {

namespace {

// How long a worker that ran out of tasks keeps spinning before it sleeps.
constexpr auto kSpin = std::chrono::microseconds(15);

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

void InFlight::enter() {
  std::lock_guard lock(mu_);
  ++n_;
}

void InFlight::leave() {
  std::lock_guard lock(mu_);
  if (--n_ == 0) idle_.notify_all();
}

void InFlight::waitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return n_ == 0; });
}

HandlerPool::HandlerPool(std::chrono::milliseconds idleExit) : idleExit_(idleExit) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) {
    std::lock_guard wl(w->mu);
    w->stop = true;
    w->cv.notify_one();
  }
  idle_.clear();
  done_.wait(lock, [&] { return threads_ == 0; });
}

HandlerPool& HandlerPool::shared() {
  // Never destroyed: handlers may still be running while the process exits.
  static HandlerPool* pool = new HandlerPool();
  return *pool;
}

void HandlerPool::post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    lock.unlock();
    // Notifying under the worker's lock keeps it from running, finishing and
    // exiting (destroying its mailbox) before the notification is done.
    std::lock_guard wl(w->mu);
    w->task = std::move(task);
    w->ready.store(true, std::memory_order_release);
    w->cv.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  std::thread([this, first = std::move(task)]() mutable { workerLoop(std::move(first)); }).detach();
}

void HandlerPool::workerLoop(std::function<void()> first) {
  Worker self;
  std::function<void()> task = std::move(first);
  for (;;) {
    task();
    task = nullptr;  // release captured state before waiting
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      idle_.push_back(&self);
    }
    if (!awaitTask(self, task)) break;
  }
  std::lock_guard lock(mu_);
  --threads_;
  if (threads_ == 0) done_.notify_all();
}

bool HandlerPool::awaitTask(Worker& self, std::function<void()>& task) {
  auto spinUntil = std::chrono::steady_clock::now() + kSpin;
  while (!self.ready.load(std::memory_order_acquire)) {
    for (int i = 0; i < 64 && !self.ready.load(std::memory_order_relaxed); ++i) cpuRelax();
    if (std::chrono::steady_clock::now() >= spinUntil) break;
  }
  std::unique_lock wl(self.mu);
  auto arrived = [&] { return self.ready.load(std::memory_order_relaxed) || self.stop; };
  if (!self.cv.wait_for(wl, idleExit_, arrived)) {
    // Idle too long: leave, unless a poster has just taken us off the list,
    // in which case its task is on the way.
    wl.unlock();
    {
      std::lock_guard lock(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) {
        idle_.erase(it);
        return false;
      }
    }
    wl.lock();
    self.cv.wait(wl, arrived);
  }
  if (!self.ready.load(std::memory_order_relaxed)) return false;  // stopping
  task = std::move(self.task);
  self.ready.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace lib::http
