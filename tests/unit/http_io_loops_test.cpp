// The I/O loops: quick handlers on a loop thread, and the hand-over of a loop
// whose handler blocks.
#include "lib/http/io_loops.h"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace {

using lib::http::IOLoops;
using namespace std::chrono_literals;

// Runs the loops on a thread of their own for the length of a test.
class RunningLoops {
 public:
  explicit RunningLoops(size_t n) : loops_(n), runner_([this] { loops_.run(); }) {}
  ~RunningLoops() {
    loops_.stop();
    runner_.join();
  }
  template <class F>
  void post(size_t loop, F&& f) {
    boost::asio::post(loops_[loop], std::forward<F>(f));
  }

 private:
  IOLoops loops_;
  std::thread runner_;
};

TEST(IOLoops, QuickHandlerThatReturnsKeepsItsLoop) {
  RunningLoops loops(2);
  for (size_t loop : {0u, 1u}) {
    std::promise<std::pair<bool, bool>> result;  // ran; still the loop's owner
    loops.post(loop, [&] {
      bool ran = false;
      bool owner = IOLoops::runQuick([&] { ran = true; });
      result.set_value({ran, owner});
    });
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "loop " << loop;
    EXPECT_EQ(f.get(), std::make_pair(true, true)) << "loop " << loop;
  }
}

TEST(IOLoops, OffTheLoopsAQuickHandlerRunsAsOnAPoolThread) {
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
    RunningLoops loops(1);
    loops.post(0, [&] {
      ownerAfter.set_value(IOLoops::runQuick([&] { release.get_future().wait(); }));
      // A thread that gave up its loop runs further quick work as a pool
      // thread would.
      bool ranAfter = false;
      EXPECT_FALSE(IOLoops::runQuick([&] { ranAfter = true; }));
      EXPECT_TRUE(ranAfter);
    });
    loops.post(0, [&] { laterRan.set_value(); });
    auto later = laterRan.get_future();
    EXPECT_EQ(later.wait_for(5s), std::future_status::ready) << "the loop stalled behind a blocked handler";
    release.set_value();
    auto owner = ownerAfter.get_future();
    ASSERT_EQ(owner.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(owner.get()) << "the blocked thread still believes it runs the loop";

    // The loop's new thread serves quick handlers as the first one did.
    std::promise<bool> again;
    loops.post(0, [&] { again.set_value(IOLoops::runQuick([] {})); });
    auto a = again.get_future();
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(a.get());
  }  // stopping waits for every thread that ran the loop, the blocked one included
}

}  // namespace
