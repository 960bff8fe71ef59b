// An exclusive advisory lock on a file (flock), held for as long as its
// FileLock object lives.
//
// flock locks belong to the open file description, so a second FileLock on
// the same file is refused even inside the same process, and the lock goes
// away by itself when the process ends, however it ends: a crash never
// leaves a stale lock behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace lib {

class FileLock {
 public:
  // Opens `path` (creating it with permission bits `mode` when missing) and
  // takes the exclusive lock without waiting. nullopt: another holder has
  // it. A file this process may read but not write is locked through a
  // read-only descriptor. Errors name the path ("open /x.lock: ..."); a
  // file that is missing and may not be made fails with errc::kNotExist.
  static Result<std::optional<FileLock>> tryAcquire(const std::string& path, unsigned mode);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_), writable_(other.writable_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Replaces the file's content with `text` (the holder's pid, say), for
  // whoever finds the lock taken. False when the file was opened read-only
  // or the write failed; the lock is held either way.
  bool setContent(std::string_view text);

 private:
  FileLock(int fd, bool writable) : fd_(fd), writable_(writable) {}
  int fd_;
  bool writable_;
};

}  // namespace lib
