// What the side-by-side benchmarks share: the console report with each
// benchmark's median kept, one ratio line per pair, and a main() set-up that
// interleaves the repetitions of the two sides unless told otherwise.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") medians_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "ratio WHAT: OURS / BASE = R (a / b, goal <= G) met|MISSED", times in
  // each benchmark's unit.
  void printRatio(const char* what, const char* ours, const char* base, double goal) {
    auto a = medians_.find(ours), b = medians_.find(base);
    if (a == medians_.end() || b == medians_.end()) return;
    const double ratio = a->second / b->second;
    char line[256];
    std::snprintf(line, sizeof line, "ratio %s: %s / %s = %.2fx (%.3f / %.3f, goal <= %.1fx) %s\n", what, ours,
                  base, ratio, a->second, b->second, goal, ratio <= goal ? "met" : "MISSED");
    GetOutputStream() << line << std::flush;
  }

 private:
  std::map<std::string, double> medians_;
};

// benchmark::Initialize with random interleaving on by default; false when
// the command line has arguments it does not know.
inline bool initInterleaved(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  return !benchmark::ReportUnrecognizedArguments(n, args.data());
}

}  // namespace bench
