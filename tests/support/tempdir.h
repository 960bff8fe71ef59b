// A scratch directory for one test, removed with everything in it when the
// test ends.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp); aborts the test
  // program if that is impossible, since no test could run without it.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `name` inside the directory (no file is created).
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Writes `data` to `path`, replacing it; false on any failure.
bool writeTextFile(const std::string& path, std::string_view data);
// The whole content of `path`, or an empty string when it cannot be read.
std::string readTextFile(const std::string& path);

}  // namespace testsupport
