// Whole-file access with error texts that name the operation, the path and
// the cause ("open /var/lib/x.json: permission denied"). Every descriptor is
// owned by an RAII guard; no file stays open after a call returns.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace lib {

// The operating system's text for errno value `err`, with a lower-case first
// letter ("no such file or directory").
std::string errnoText(int err);

// An Error "op path: cause" for errno value `err`; ENOENT gets errc::kNotExist.
Error pathError(std::string_view op, std::string_view path, int err);

// Reads the whole file at `path`.
Result<std::string> readFile(const std::string& path);

// Creates `path` and every missing parent with permission bits `mode`
// (subject to the umask). Existing directories are fine.
Result<void> mkdirAll(const std::string& path, unsigned mode);

// Writes `data` to `path` (created with `mode` when new, truncated otherwise)
// and, when `sync` is set, flushes it to stable storage before returning.
Result<void> writeFile(const std::string& path, std::string_view data, unsigned mode, bool sync);

// Renames `from` over `to` atomically.
Result<void> renameFile(const std::string& from, const std::string& to);

// Flushes the directory `dir` itself, so a rename inside it is durable.
Result<void> syncDir(const std::string& dir);

// The directory part of `path`: "." for a bare file name, "/" for "/x".
std::string dirName(std::string_view path);

}  // namespace lib
