#include "korvane/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "lib/fs.h"

#ifndef KORVANE_VERSION
#error "the build sets KORVANE_VERSION"
#endif

namespace korvane {
namespace {

// As the store makes the inventory's folder.
constexpr unsigned kDirMode = 0750;
constexpr unsigned kLockMode = 0640;

lib::Error folderError(std::string_view dir, std::string_view cause) {
  return lib::Error("inventory folder " + std::string(dir) + " cannot be written: " + std::string(cause));
}

// Whether a file could be made in the folder `dir` now. An unnamed
// temporary file (O_TMPFILE) is the real test, mount flags, permissions and
// security modules included, and vanishes when closed; where the file
// system cannot make one, the permission check stands in.
lib::Result<void> probeFolder(const std::string& dir, std::string_view reportAs) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  int err = errno;
  if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
    err = errno;
  }
  return lib::fail(folderError(reportAs, lib::errnoText(err)));
}

}  // namespace

std::string_view version() { return KORVANE_VERSION; }

std::string lockPathFor(const std::string& inventoryPath) { return inventoryPath + ".lock"; }

lib::Result<InventoryLock> lockInventory(const std::string& inventoryPath) {
  if (inventoryPath.empty()) return InventoryLock{};
  const std::string dir = lib::dirName(inventoryPath);
  if (dir != "." && !lib::mkdirAll(dir, kDirMode)) return InventoryLock{};
  const std::string lockPath = lockPathFor(inventoryPath);
  auto lock = lib::FileLock::tryAcquire(lockPath, kLockMode);
  if (!lock) {
    if (lock.error().code() == lib::errc::kNotExist) return InventoryLock{};
    return lib::fail(std::move(lock).error());
  }
  if (!*lock) {
    std::string holder;
    if (auto text = lib::readFile(lockPath)) {
      int pid = 0;
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
      if (ec == std::errc() && pid > 0) holder = "pid " + std::to_string(pid) + ", ";
    }
    return lib::fail(inventoryPath + " is in use by another korvane instance (" + holder + "lock file " +
                     lockPath + ")");
  }
  (void)(*lock)->setContent(std::to_string(::getpid()) + "\n");
  return InventoryLock{std::move(*lock)};
}

lib::Result<void> checkInventoryFolder(const std::string& inventoryPath) {
  if (inventoryPath.empty()) return {};
  const std::string dir = lib::dirName(inventoryPath);
  // The nearest part of the path that exists decides: a save makes the rest.
  std::string at = dir;
  for (;;) {
    struct stat st{};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return lib::fail(folderError(dir, lib::errnoText(ENOTDIR)));
      return probeFolder(at, dir);
    }
    if (errno != ENOENT) return lib::fail(folderError(dir, lib::errnoText(errno)));
    std::string up = lib::dirName(at);
    if (up == at) return lib::fail(folderError(dir, lib::errnoText(ENOENT)));
    at = std::move(up);
  }
}

void notifyReady(std::string_view status) {
  std::string msg = "READY=1\nSTATUS=" + std::string(status);
  (void)::sd_notify(0, msg.c_str());
}

}  // namespace korvane
