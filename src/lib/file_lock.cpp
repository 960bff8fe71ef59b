/*
 * Takes a non-blocking flock on a file and ties it to the descriptor a FileLock owns. Closing that
 * descriptor, by destruction or by move assignment, is what gives the lock up; there is no
 * separate unlock step.
 */
#include "lib/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "lib/fs.h"

namespace lib {

Result<std::optional<FileLock>> FileLock::tryAcquire(const std::string& path, unsigned mode) {
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // flock needs no write access: an existing lock file made by another
    // user, or on a read-only mount, still serves.
    int openErr = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
      // Missing, and this process may not make it.
      return fail(Error(pathError("open", path, openErr).message(), errc::kNotExist));
    }
    if (fd < 0) return fail(pathError("open", path, errno));
    writable = false;
  }
  if (fd < 0) return fail(pathError("open", path, errno));
  // Owns the descriptor from here on, so the returns below close it when the lock is not obtained.
  FileLock lock(fd, writable);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(pathError("flock", path, errno));
  }
  return std::optional<FileLock>(std::move(lock));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Drops the lock this object held before taking over the other one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    writable_ = other.writable_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLock::setContent(std::string_view text) {
  // A moved-from object has fd_ -1 and fails here as well.
  if (fd_ < 0 || !writable_) return false;
  if (::ftruncate(fd_, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // Writes at explicit offsets, so the descriptor's file position never matters and a short
    // write resumes at `done`. A failure midway leaves the file truncated or partly written.
    ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace lib
