// The handler pool: a fixed number of threads started up front, a queue with
// a bound of its own, refusal beyond it, and shutdown that drops what waits.
#include "lib/http/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using lib::http::HandlerPool;
using namespace std::chrono_literals;

// Takes the process's thread count from the kernel. substr(8) cuts off the eight characters of
// "Threads:" and stoi skips the whitespace before the number. The result is -1 if the file or the
// line is not there.
int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Tasks that block until released, counting how many run at once.
struct Blockers {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};

  // The task holds a bare this, so the Blockers must outlive its last call. ++ran is its last
  // access, so once ran shows the full count no task that ran touches the object again.
  HandlerPool::Task task() {
    return [this](bool run) {
      if (!run) {
        ++dropped;
        return;
      }
      ++running;
      // One set_value() on release frees every waiting task, and a task that starts later passes
      // straight through.
      released.wait();
      --running;
      ++ran;
    };
  }
  // Gives up silently after 5 s, so a pool that starts too few tasks fails a later expectation
  // instead of hanging the test.
  void waitRunning(int n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (running.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
};

TEST(HandlerPool, RunsAtMostItsThreadsQueuesToItsLimitAndRefusesBeyond) {
  std::thread([] {}).join();  // a sanitizer's own thread starts with the first one
  const int before = threadCount();
  auto pool = HandlerPool::start(3, 2);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(threadCount(), before + 3) << "every thread starts up front";
  Blockers b;
  // Three threads and two queue places make five. The posts come without a pause, so all five must
  // be accepted even if no worker has picked one up yet.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE((*pool)->tryPost(b.task())) << i;
  b.waitRunning(3);
  EXPECT_EQ(b.running.load(), 3);
  EXPECT_EQ((*pool)->queued(), 2u);
  EXPECT_FALSE((*pool)->tryPost(b.task())) << "past threads and queue";
  EXPECT_EQ(threadCount(), before + 3) << "no thread on demand";
  b.release.set_value();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (b.ran.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(b.ran.load(), 5);
  // Room again once the work is done.
  std::promise<void> again;
  EXPECT_TRUE((*pool)->tryPost([&](bool) { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(HandlerPool, ShutdownDropsWhatWaitsAndWaitsForWhatRuns) {
  auto pool = HandlerPool::start(1, 4);
  ASSERT_TRUE(pool);
  Blockers b;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*pool)->tryPost(b.task()));
  // Without this wait, shutdown could come before the worker took a task and drop all four instead
  // of three.
  b.waitRunning(1);
  auto stopped = std::async(std::launch::async, [&] { (*pool)->shutdown(); });
  // A timeout is the wanted result here: the one running task is still blocked, so shutdown must
  // not have returned.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout) << "did not wait for the running task";
  b.release.set_value();
  ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.ran.load(), 1);
  EXPECT_EQ(b.dropped.load(), 3) << "each queued task is told it will not run";
  EXPECT_FALSE((*pool)->tryPost(b.task()));
}

TEST(HandlerPool, WithoutThreadsEveryPostIsRefused) {
  auto pool = HandlerPool::start(0, 8);
  ASSERT_TRUE(pool);
  bool called = false;
  EXPECT_FALSE((*pool)->tryPost([&](bool) { called = true; }));
  // The pool is let go before the check, so a call made during its teardown would show as well.
  pool->reset();
  EXPECT_FALSE(called) << "a refused task is never called";
}

}  // namespace
