// The I/O loops: quick handlers on a loop thread, the hand-over of a loop
// whose handler blocks to a spare thread, and the bound that the spares put
// on blocked loop threads.
#include "lib/http/io_loops.h"

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

using lib::http::IOLoops;
using namespace std::chrono_literals;

// The threads of this process, from /proc.
int threadCount() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Runs the loops on a thread of their own for the length of a test.
class RunningLoops {
 public:
  RunningLoops(size_t n, size_t spares) : loops_(n, spares), runner_([this] { (void)loops_.run(); }) {}
  ~RunningLoops() {
    loops_.stop();
    runner_.join();
  }
  template <class F>
  void post(size_t loop, F&& f) {
    boost::asio::post(loops_[loop], std::forward<F>(f));
  }
  // Runs `f` on `loop` and returns its result.
  template <class F>
  auto on(size_t loop, F f) {
    std::promise<decltype(f())> p;
    post(loop, [&] { p.set_value(f()); });
    auto fut = p.get_future();
    EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
    return fut.get();
  }
  IOLoops& loops() { return loops_; }

 private:
  IOLoops loops_;
  std::thread runner_;
};

TEST(IOLoops, QuickHandlerThatReturnsKeepsItsLoop) {
  RunningLoops loops(2, 2);
  for (size_t loop : {0u, 1u}) {
    auto [may, ran, owner] = loops.on(loop, [] {
      bool mayRun = IOLoops::mayRunQuick();
      bool r = false;
      bool o = IOLoops::runQuick([&] { r = true; });
      return std::make_tuple(mayRun, r, o);
    });
    EXPECT_TRUE(may) << "loop " << loop;
    EXPECT_TRUE(ran) << "loop " << loop;
    EXPECT_TRUE(owner) << "loop " << loop;
  }
}

TEST(IOLoops, OffTheLoopsAQuickHandlerRunsAsOnAPoolThread) {
  EXPECT_FALSE(IOLoops::mayRunQuick());
  bool ran = false;
  EXPECT_FALSE(IOLoops::runQuick([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// One loop only: what is queued behind the blocked handler can run only if
// the loop goes on without the blocked thread.
TEST(IOLoops, LoopGoesOnWhileItsQuickHandlerBlocks) {
  std::promise<bool> ownerAfter;
  std::promise<void> release;
  std::promise<void> laterRan;
  {
    RunningLoops loops(1, 1);
    loops.post(0, [&] {
      ownerAfter.set_value(IOLoops::runQuick([&] { release.get_future().wait(); }));
      // A thread that gave up its loop runs further quick work as a pool
      // thread would.
      bool ranAfter = false;
      EXPECT_FALSE(IOLoops::mayRunQuick());
      EXPECT_FALSE(IOLoops::runQuick([&] { ranAfter = true; }));
      EXPECT_TRUE(ranAfter);
    });
    loops.post(0, [&] { laterRan.set_value(); });
    auto later = laterRan.get_future();
    EXPECT_EQ(later.wait_for(5s), std::future_status::ready) << "the loop stalled behind a blocked handler";
    // Its one spare is busy running the loop: nothing to hand over to now.
    EXPECT_FALSE(loops.on(0, [] { return IOLoops::mayRunQuick(); }));
    release.set_value();
    auto owner = ownerAfter.get_future();
    ASSERT_EQ(owner.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(owner.get()) << "the blocked thread still believes it runs the loop";

    // The released thread becomes the spare, and the loop serves quick
    // handlers as before.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (loops.loops().freeSpares() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(loops.on(0, [] { return IOLoops::mayRunQuick() && IOLoops::runQuick([] {}); }));
  }  // stopping waits for every thread that ran the loop, the blocked one included
}

// However many handlers block, no thread is started: the loop hands itself
// over once per spare, and then tells its callers to run elsewhere.
TEST(IOLoops, HandOversAreBoundedByTheSpares) {
  constexpr int kSpares = 2;
  RunningLoops loops(1, kSpares);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> blocked{0};
  std::atomic<int> refused{0};
  // Let the threads start before counting them.
  loops.on(0, [] { return 0; });
  const int threadsBefore = threadCount();
  constexpr int kHandlers = 6;
  std::vector<std::promise<void>> done(kHandlers);
  for (int i = 0; i < kHandlers; ++i) {
    loops.post(0, [&, i] {
      if (IOLoops::mayRunQuick()) {
        IOLoops::runQuick([&] {
          ++blocked;
          released.wait();
        });
      } else {
        ++refused;
      }
      done[i].set_value();
    });
  }
  // The loop reaches every handler: the blocked ones were handed over.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (blocked.load() + refused.load() < kHandlers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(blocked.load(), kSpares);
  EXPECT_EQ(refused.load(), kHandlers - kSpares);
  EXPECT_EQ(threadCount(), threadsBefore);
  // The loop still runs other work.
  EXPECT_EQ(loops.on(0, [] { return 7; }), 7);
  release.set_value();
  for (auto& d : done) EXPECT_EQ(d.get_future().wait_for(5s), std::future_status::ready);
  deadline = std::chrono::steady_clock::now() + 5s;
  while (loops.loops().freeSpares() < kSpares && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(loops.loops().freeSpares(), size_t{kSpares});
  EXPECT_EQ(threadCount(), threadsBefore);
}

// With no spares the loop never hands itself over; a handler that never
// blocks still runs on it.
TEST(IOLoops, WithoutSparesHandlersRunUnwatched) {
  RunningLoops loops(1, 0);
  auto [may, owner] = loops.on(0, [] {
    bool m = IOLoops::mayRunQuick();
    bool o = IOLoops::runQuick([] { std::this_thread::sleep_for(10ms); });
    return std::make_pair(m, o);
  });
  EXPECT_FALSE(may);
  EXPECT_TRUE(owner);
}

}  // namespace
