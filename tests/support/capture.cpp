/*
 * Starts one child with posix_spawn, its input from /dev/null and both outputs on pipes, and
 * drains the two pipes in a single poll loop until both end or the deadline passes. The child is
 * then killed if it ran late, reaped, and its wait status folded into one number. A failure before
 * the child runs returns early, with the reason in `err` and no status.
 */
#include "support/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace testsupport {
namespace {

// Copied from our own environment, since the child otherwise gets just what opts.env lists.
constexpr const char* kPassedOn[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS",
                                     "LLVM_PROFILE_FILE"};

// An fd of -1 means not open or already closed; the destructor skips it, so early returns leak
// nothing.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

Captured capture(const ProcessOptions& opts, std::chrono::milliseconds timeout) {
  Captured c;
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) {
    c.err = std::string("pipe2: ") + std::strerror(errno);
    return c;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], STDERR_FILENO);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());

  std::vector<std::string> args{opts.exe};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> env;
  for (const auto& [k, v] : opts.env) env.push_back(k + "=" + v);
  for (const char* k : kPassedOn)
    if (const char* v = std::getenv(k)) env.push_back(std::string(k) + "=" + v);
  // These point into the strings of `args` and `env`, which must not change until the spawn
  // returns.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out.fd[1]);
  ::close(err.fd[1]);
  // The parent's write ends are closed, or the reads would never see end of file; -1 stops ~Pipe
  // from closing them twice.
  out.fd[1] = err.fd[1] = -1;
  if (rc != 0) {
    c.err = "posix_spawn " + opts.exe + ": " + std::strerror(rc);
    return c;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&c.out, &c.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll ignores a negative fd, so the finished pipe drops out while the other is still
        // drained.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // After a timeout the status stays unset; otherwise death by signal 9, say, gives 137.
  if (!timedOut) {
    if (WIFEXITED(st)) c.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) c.status = 128 + WTERMSIG(st);
  }
  return c;
}

}  // namespace testsupport
