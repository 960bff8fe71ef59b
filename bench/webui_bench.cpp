// What the fleet view's filter count costs at 100,000 hosts, beside the
// fleet summary, which walks the same snapshot once and is held to 20 ms.
//
//   count all:      GET /api/fleet/count with no filter
//   count drifted:  one flag filter
//   count search:   a text search (through the snapshot's search index)
//
// The goal is a ratio: a count costs at most 1.5x the summary, so opening
// the rollout dialog or a filtered table never waits longer than the tiles.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "korvane/admin.h"
#include "korvane/fleet.h"
#include "korvane/store.h"
#include "korvane/webui.h"
#include "lib/http/router.h"
#include "ratio_reporter.h"

namespace {

using korvane::Host;
using korvane::Timestamp;

constexpr int kFleet = 100000;
const Timestamp kNow = Timestamp::now();

// A fleet varied the way one varies: one host in ten drifted, one in seven
// offline, one in eleven draining, a name in a thousand holding "needle".
Host fleetHost(int i) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "a1b2c3d4%08x", static_cast<unsigned>(i) * 2654435761u);
  Host h;
  h.Identity.CertSerial = serial;
  h.Identity.Hostnqn = std::string("nqn.2014-08.org.example.boot:uuid:") + serial;
  h.Identity.StarshipName = (i % 1000 == 17 ? "needle-" : i % 2 ? "comet-beacon-" : "orion-drifter-") + std::to_string(i);
  h.Binding = {"KIOSK-" + std::to_string(i), "sw1/" + std::to_string(i % 48), i % 3 ? "Foyer" : "Lab B"};
  h.Version.ImageVersion = i % 5 ? "0.5.0" : "0.4.2";
  h.Health.KioskActive = i % 7 != 0;
  h.Desired.TargetVersion = i % 10 == 3 ? "0.6.0" : h.Version.ImageVersion;
  h.Desired.KioskURL = i % 4 ? "" : "http://boot.lab.example/kiosk/";
  if (i % 13 == 0) h.Desired.RebootAt = kNow.plusSeconds(3600);
  h.Desired.Drain = i % 11 == 0;
  h.LastSeen = kNow.plusSeconds(-(i % 1800));
  h.Online = i % 7 != 0;
  return h;
}

class Sink final : public lib::http::ResponseWriter {
 public:
  lib::http::Headers& header() override { return headers_; }
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  lib::Result<size_t> write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return data.size();
  }
  void requestTooLarge() override {}
  int status = 0;
  std::string body;

 private:
  lib::http::Headers headers_;
};

// One in-memory store of the fleet, its routes, and its snapshot taken once.
struct Fixture {
  korvane::server srv;
  lib::http::Router mux;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto store = std::make_shared<korvane::jsonStore>("");
    for (int i = 0; i < kFleet; ++i) {
      Host h = fleetHost(i);
      if (!store->Upsert(&h)) std::abort();
    }
    store->Snap();
    auto* made = new Fixture{korvane::server{{}, store}, {}};
    korvane::fleetRoutes(made->mux, made->srv);
    korvane::webRoutes(made->mux, made->srv);
    return made;
  }();
  return *f;
}

void get(benchmark::State& state, const std::string& target) {
  Fixture& f = fixture();
  auto once = [&] {
    Sink w;
    lib::http::Request r;
    r.method = "GET";
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    f.mux.serve(w, r);
    return w;
  };
  if (Sink w = once(); w.status != 200) {
    state.SkipWithError(("unexpected answer: " + w.body.substr(0, 200)).c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(once().body.data());
}

void BM_Summary(benchmark::State& state) { get(state, "/api/fleet"); }
void BM_CountAll(benchmark::State& state) { get(state, "/api/fleet/count"); }
void BM_CountDrifted(benchmark::State& state) { get(state, "/api/fleet/count?drifted=true"); }
void BM_CountSearch(benchmark::State& state) { get(state, "/api/fleet/count?q=needle"); }

constexpr int kRepetitions = 9;
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CountAll)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CountDrifted)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_CountSearch)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initInterleaved(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("count all", "BM_CountAll", "BM_Summary", 1.5);
  reporter.printRatio("count drifted", "BM_CountDrifted", "BM_Summary", 1.5);
  reporter.printRatio("count search", "BM_CountSearch", "BM_Summary", 1.5);
  return 0;
}
