// What counting and timing one admin request costs: the same trivial
// handler called bare and through Ops::instrument, on 1 and 8 threads at
// once (every thread on the same route, the worst case for the shared
// counters). The difference of the two medians is the cost per request;
// the real GET /api/hosts/{serial} costs a core several microseconds.
//
//   build-bench/ops_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "korvane/ops.h"
#include "korvane/store.h"
#include "ratio_reporter.h"

namespace {

class NullWriter final : public lib::http::ResponseWriter {
 public:
  lib::http::Headers& header() override { return headers_; }
  void writeHeader(int) override {}
  lib::Result<size_t> write(std::string_view data) override { return data.size(); }
  void requestTooLarge() override {}

 private:
  lib::http::Headers headers_;
};

const std::string kRoute = "GET /api/hosts/{serial}";

korvane::ops::Ops& ops() {
  static korvane::ops::Ops o("", std::shared_ptr<korvane::Store>(std::move(*korvane::newJSONStore(""))));
  return o;
}

void handler(lib::http::ResponseWriter& w, lib::http::Request&) { (void)w.write("ok"); }

void run(benchmark::State& state, const lib::http::Handler& h) {
  NullWriter w;
  lib::http::Request r;
  r.method = "GET";
  r.route = kRoute;
  for (auto _ : state) {
    h(w, r);
    benchmark::ClobberMemory();
  }
}

void BM_Bare(benchmark::State& state) {
  static const lib::http::Handler h = handler;
  run(state, h);
}
void BM_Counted(benchmark::State& state) {
  static const lib::http::Handler h = ops().instrument(handler);
  run(state, h);
}

BENCHMARK(BM_Bare)->Threads(1)->Threads(8)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Counted)->Threads(1)->Threads(8)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initInterleaved(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
