/*
 * Runs a child process for a test and collects what it writes to stderr. A reader thread moves the
 * pipe's output into a log guarded by a mutex, and signals a condition variable on new text and at
 * end of file; waiting for a log line sleeps on that. The exit status is kept once the child is
 * reaped, so later waits and the destructor's kill do not touch the process again.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

// The child gets only the listed environment, so these must be copied over for sanitizer and
// coverage settings to reach it.
constexpr const char* kPassedOn[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                     "LSAN_OPTIONS", "LLVM_PROFILE_FILE"};

// Owns the file actions of one spawn.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

std::vector<std::string> childEnv(const Env& env) {
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  for (const char* k : kPassedOn) {
    if (const char* v = std::getenv(k)) out.push_back(std::string(k) + "=" + v);
  }
  return out;
}

// The pointers refer into `strs`, which must outlive them and stay unchanged. The final null ends
// the array, as posix_spawn requires.
std::vector<char*> pointers(std::vector<std::string>& strs) {
  std::vector<char*> out;
  for (auto& s : strs) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

lib::Result<std::unique_ptr<Process>> Process::start(const ProcessOptions& opts) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other children, where a stray write end would hold
  // back end of file. The dup2 below gives this child its stderr without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return lib::fail(std::string("pipe2: ") + std::strerror(errno));
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, fds[1], STDERR_FILENO);
  // The directory changes before the exec, so a relative `exe` is looked up from `cwd`.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, opts.cwd.c_str());

  std::vector<std::string> argv{opts.exe};
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  std::vector<std::string> envp = childEnv(opts.env);
  auto argvp = pointers(argv);
  auto envpp = pointers(envp);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts.exe.c_str(), &fa.fa, nullptr, argvp.data(), envpp.data());
  ::close(fds[1]);
  // posix_spawn returns the error number instead of setting errno. The parent's write end is
  // already closed, as otherwise the reader would never see end of file.
  if (rc != 0) {
    ::close(fds[0]);
    return lib::fail("posix_spawn " + opts.exe + ": " + std::strerror(rc));
  }
  return std::unique_ptr<Process>(new Process(pid, fds[0]));
}

Process::Process(pid_t pid, int stderrFd) : pid_(pid), stderrFd_(stderrFd) {
  reader_ = std::thread([this] { readLoop(); });
}

Process::~Process() {
  // kill returns only after the child is reaped.
  kill();
  // The child is gone, so its end of the pipe is closed and the reader ends.
  if (reader_.joinable()) reader_.join();
  ::close(stderrFd_);
}

void Process::readLoop() {
  char buf[4096];
  for (;;) {
    // Read without the lock, so log() and waitForLog are not held up while the child is silent.
    ssize_t n = ::read(stderrFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    log_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

bool Process::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // End of file also ends the wait, so a child that dies early fails at once instead of using up
  // the timeout. The second search tells the two cases apart.
  return cv_.wait_for(lock, timeout, [&] { return log_.find(needle) != std::string::npos || eof_; }) &&
         log_.find(needle) != std::string::npos;
}

std::string Process::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void Process::waitReaderDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return eof_; });
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls need the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      // Lets the last output arrive, so log() after an exit is normally complete. This may add up
      // to 2 seconds to `timeout`.
      waitReaderDone(std::chrono::seconds(2));
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so a zero timeout still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Process::kill() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (status_) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // Usually 137, but a child that had already exited unreaped keeps its own exit code.
  status_ = decodeStatus(st);
}

}  // namespace testsupport
