// Runs a short-lived child to its end and keeps everything it printed, its
// standard output and its standard error apart. For programs that finish by
// themselves (--help, a refused start); long-lived services use Process.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/process.h"

namespace testsupport {

struct Captured {
  std::optional<int> status;  // exit status (128 + signal); nullopt: killed after the timeout
  std::string out;            // standard output
  std::string err;            // standard error, or why the child could not start
};

// Starts `opts` (its environment as Process::start makes it), waits up to
// `timeout` for it to end, and kills it by its pid if it has not.
Captured capture(const ProcessOptions& opts, std::chrono::milliseconds timeout);

}  // namespace testsupport
