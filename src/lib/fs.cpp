/*
 * Wraps POSIX file calls so that failures come back as a Result whose message gives the operation,
 * the path and the system's reason. ENOENT is also marked with errc::kNotExist, letting callers
 * recognise a missing file without reading the text. Descriptors are held in Fd, so early returns
 * close them.
 */
#include "lib/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lib {
namespace {

// Closes the descriptor it holds on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own errno (0 on success).
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close fails, so the destructor cannot close a number that may since have
    // been reused.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

std::string errnoText(int err) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave `buf` unused.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string t(s);
  // Lowers the first letter unless a second capital follows: "Permission denied" becomes
  // "permission denied", while a leading acronym is kept.
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z'))
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  return t;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(msg), err == ENOENT ? errc::kNotExist : 0);
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  std::string out;
  struct stat st{};
  // The size only saves reallocations. The loop reads until end of file, so a file that reports
  // size 0 or grows meanwhile is still read through.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Works by recursion: for "a/b/c" it ensures "a", then "a/b", then makes the last. An existing
// directory ends the descent and keeps its mode.
Result<void> mkdirAll(const std::string& path, unsigned mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another process may have made the directory since the stat above, which counts as success.
    // `err` is kept because this stat can change errno.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, err));
  }
  return {};
}

// Opening truncates, so a later failure leaves the file empty or partial. `mode` applies only to a
// newly created file and is subject to the umask.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode, bool sync) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (fd.get() < 0) return fail(pathError("open", path, errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    // write may take fewer bytes than asked, so the rest goes in the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd.get()) != 0) return fail(pathError("sync", path, errno));
  // Closed explicitly because some write errors surface only at close, and the destructor would
  // discard them.
  if (int err = fd.close(); err != 0) return fail(pathError("close", path, err));
  return {};
}

Result<void> renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    std::string msg = "rename " + from + " " + to + ": " + errnoText(err);
    return fail(std::move(msg), err == ENOENT ? errc::kNotExist : 0);
  }
  return {};
}

// Flushes the directory's own entries: fsync on a file does not ensure that its new or renamed
// name survives a crash.
Result<void> syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(pathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(pathError("sync", dir, errno));
  return {};
}

// Purely textual: "a//b" gives "a", "/a" gives "/", "a" gives ".", and "a/b/" gives "a/b", since
// the final slash counts as the separator.
std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view d = path.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return "/";
  return std::string(d);
}

}  // namespace lib
