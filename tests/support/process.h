// A child process under test: started with exactly the environment it is
// given, its standard error captured, killed by its pid when the test is done.
//
// Every wait takes a timeout, so a test never hangs on a child that does not
// do what it should.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace testsupport {

using Env = std::vector<std::pair<std::string, std::string>>;

struct ProcessOptions {
  std::string exe{};
  std::vector<std::string> args{};  // after argv[0]
  // The child's whole environment. Sanitizer settings of the test's own
  // environment (ASAN_OPTIONS and the like) are passed on as well.
  Env env{};
  std::string cwd{};  // empty: the test's working directory
};

class Process {
 public:
  // Spawns the child; its standard output goes to /dev/null, its standard
  // error into a pipe read by a thread of this object.
  static lib::Result<std::unique_ptr<Process>> start(const ProcessOptions& opts);

  // Kills the child (SIGKILL, by pid) unless it has been reaped, reaps it and
  // stops the reader.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the captured standard error contains `needle`. False on
  // timeout, or as soon as the child closed its standard error without it.
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout);
  // Everything the child wrote to standard error so far.
  std::string log() const;

  // The exit status once the child has exited (128 + signal number when a
  // signal ended it); nullopt when it still runs after `timeout`. Once it has
  // exited, the reader is drained so log() holds all the child wrote.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  // Sends SIGKILL and reaps the child.
  void kill();

 private:
  Process(pid_t pid, int stderrFd);
  void readLoop();
  void waitReaderDone(std::chrono::milliseconds timeout);

  pid_t pid_;
  int stderrFd_;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool eof_ = false;
  std::thread reader_;
};

}  // namespace testsupport
