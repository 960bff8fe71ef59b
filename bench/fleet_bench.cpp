// What the fleet routes cost at 100,000 hosts, through their handlers.
//
//   summary:  GET /api/fleet against the least any summary does: one walk
//             over the same snapshot reading each host's online flag.
//   pages:    GET /api/fleet/hosts for a page of 100 with three filters
//             (drifted hosts, near the top of the list; a text search whose
//             100 matches are spread over the whole fleet; offline hosts
//             after a cursor half-way down), against the same walk.
//   after a change: the summary and the search with one host changed before
//             each, against the change and the store's new snapshot alone.
//   bulk:     POST /api/fleet/desired of 10,000 serials on a file store of
//             100,000 hosts against one PUT /api/hosts/{serial}/desired on
//             the same store: both write and flush the whole file once.
//
// The reads' goal is a budget (20 ms each), the walk beside them showing
// how much of it any answer from the snapshot spends; the bulk pair's goal
// is its ratio (1.5x). Repetitions are interleaved, so drift in
// disk speed hits both sides of the bulk pair alike.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvane/admin.h"
#include "korvane/fleet.h"
#include "korvane/observers.h"
#include "korvane/store.h"
#include "lib/fs.h"
#include "ratio_reporter.h"

namespace {

using korvane::Host;
using korvane::Timestamp;

constexpr int kFleet = 100000;
constexpr int kBulk = 10000;

const Timestamp kNow = Timestamp::now();

// A host with every field filled, varied by `i` the way a fleet varies: one
// in ten drifted (a target it does not run yet), one in seven offline.
Host fleetHost(int i) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "a1b2c3d4%08x", static_cast<unsigned>(i) * 2654435761u);
  const std::string s = serial;
  Host h;
  h.Identity = {s, "nqn.2014-08.org.example.boot:uuid:" + s, "de:ad:be:ef:00:01",
                "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                (i % 1000 == 17 ? "needle-" : i % 2 ? "comet-beacon-" : "orion-drifter-") + std::to_string(i)};
  h.Binding = {"KIOSK-" + std::to_string(i), "sw" + std::to_string(i % 40) + "/" + std::to_string(i % 48),
               i % 3 ? "Foyer" : "Lab B"};
  h.Enrolled = {"seed", kNow.plusSeconds(-86400 * (1 + i % 300)), "amber-castle-river-delta-orbit-nova"};
  h.Version = {i % 5 ? "0.5.0" : "0.4.2", "sha256:2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
               "5.14.0-687.10.1.el9_8.0.1.x86_64"};
  h.Health = {0.01 * (i % 400), 0.5 * (i % 200), 30 + 0.1 * (i % 250), 20 + 0.25 * (i % 300),
              40 + 0.125 * (i % 400), "ok", "up", "enforcing", "synced", i % 7 != 0};
  h.Usage = {"http://boot.lab.example/kiosk/?screen=" + std::to_string(i) + "&mode=full", "3h 12m", i % 4,
             "1920x1080"};
  h.Desired = {i % 10 == 3 ? "0.6.0" : h.Version.ImageVersion, "http://boot.lab.example/kiosk/",
               kNow.plusSeconds(i % 13 == 0 ? 3600 : -3600), i % 11 == 0, "alice", kNow.plusSeconds(-3600)};
  h.FirstSeen = h.Enrolled.At;
  h.LastSeen = kNow.plusSeconds(-(i % 1800));
  h.LastSeen.nanos = (i * 7919) % 1000000000;
  h.Online = i % 7 != 0;
  return h;
}

korvane::Inventory fleet(int n) {
  korvane::Inventory items;
  for (int i = 0; i < n; ++i) {
    Host h = fleetHost(i);
    items.emplace(h.Identity.CertSerial, std::move(h));
  }
  return items;
}

// Records an answer's status and size, and keeps the body of the last one.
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

class TextBody final : public lib::http::Body {
 public:
  explicit TextBody(std::string_view text) : text_(text) {}
  lib::Result<size_t> read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// --- Reads: one in-memory store, its snapshot taken once -------------------------

korvane::server& readServer() {
  static korvane::server srv = [] {
    auto store = std::make_shared<korvane::jsonStore>("");
    for (auto& [serial, h] : fleet(kFleet)) {
      if (!store->Upsert(&*h)) die("upsert failed");
    }
    store->Snap();
    return korvane::server{{}, store};
  }();
  return srv;
}

// The query of a page of offline hosts that starts half-way down the list.
const std::string& deepQuery() {
  static const std::string q = [] {
    auto snap = readServer().store->Snap();
    return "online=false&limit=100&cursor=" + korvane::encodeCursor(*snap->hosts[snap->hosts.size() / 2]);
  }();
  return q;
}

void get(benchmark::State& state, void (*handler)(const korvane::server&, lib::http::ResponseWriter&,
                                                   lib::http::Request&),
         const std::string& query, size_t wantHosts) {
  korvane::server& srv = readServer();
  {  // Not timed: the answer is what the pair is about.
    Sink w;
    lib::http::Request r;
    r.rawQuery = query;
    handler(srv, w, r);
    size_t hosts = 0;
    for (size_t at = w.body.find("\"cert_serial\""); at != std::string::npos; at = w.body.find("\"cert_serial\"", at + 1))
      ++hosts;
    if (w.status != 200 || (wantHosts != 0 && hosts != wantHosts)) {
      state.SkipWithError(("unexpected answer: " + w.body.substr(0, 200)).c_str());
      return;
    }
  }
  for (auto _ : state) {
    Sink w;
    lib::http::Request r;
    r.rawQuery = query;
    handler(srv, w, r);
    benchmark::DoNotOptimize(w.body.data());
  }
}

void BM_Summary(benchmark::State& state) { get(state, korvane::handleFleetSummary, "", 0); }
void BM_PageDrifted(benchmark::State& state) {
  get(state, korvane::handleFleetHosts, "drifted=true&limit=100", 100);
}
void BM_PageSearch(benchmark::State& state) { get(state, korvane::handleFleetHosts, "q=NEEDLE&limit=100", 100); }
void BM_PageAfterCursor(benchmark::State& state) { get(state, korvane::handleFleetHosts, deepQuery(), 100); }

// Not part of a pair: what a search pays for the index of a snapshot made
// whole (and, below, made from the index of the snapshot before one change).
void BM_BuildSearchIndex(benchmark::State& state) {
  auto snap = readServer().store->Snap();
  for (auto _ : state) benchmark::DoNotOptimize(korvane::buildSearchIndex(*snap));
}

// The baseline of the reads: take the snapshot and read one flag of each
// host.
void BM_SnapshotWalk(benchmark::State& state) {
  auto& store = *readServer().store;
  for (auto _ : state) {
    auto snap = store.Snap();
    size_t online = 0;
    for (const auto& e : snap->hosts) online += e->host->Online;
    benchmark::DoNotOptimize(online);
  }
}

// --- Reads right after a change: another in-memory store ---------------------------
//
// Each iteration changes one host first, so the store makes a new snapshot
// and the search its index again. The baseline is the change and the new
// snapshot alone: what the store spends, whoever reads next.

korvane::server& churnServer() {
  static korvane::server srv = [] {
    auto store = std::make_shared<korvane::jsonStore>("");
    for (auto& [serial, h] : fleet(kFleet)) {
      if (!store->Upsert(&*h)) die("upsert failed");
    }
    return korvane::server{{}, store};
  }();
  return srv;
}

void changeOne(korvane::Store& store, size_t i) {
  static const std::vector<std::string> serials = [] {
    std::vector<std::string> out;
    for (const auto& e : churnServer().store->Snap()->hosts) out.push_back(e->serial);
    return out;
  }();
  korvane::Desired d;
  d.TargetVersion = i % 2 ? "0.6.1" : "0.6.2";
  if (!store.SetDesired(serials[(i * 7919) % serials.size()], d)) die("SetDesired failed");
}

void afterChange(benchmark::State& state, void (*handler)(const korvane::server&, lib::http::ResponseWriter&,
                                                          lib::http::Request&),
                 const std::string& query) {
  korvane::server& srv = churnServer();
  size_t i = 0;
  for (auto _ : state) {
    changeOne(*srv.store, i++);
    if (!handler) {
      benchmark::DoNotOptimize(srv.store->Snap());
      continue;
    }
    Sink w;
    lib::http::Request r;
    r.rawQuery = query;
    handler(srv, w, r);
    if (w.status != 200) state.SkipWithError("unexpected answer");
  }
}

void BM_PatchSearchIndex(benchmark::State& state) {
  auto& store = *churnServer().store;
  auto before = korvane::buildSearchIndex(*store.Snap());
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    changeOne(store, i++);
    auto snap = store.Snap();
    state.ResumeTiming();
    auto after = korvane::patchSearchIndex(before, *snap);
    state.PauseTiming();
    before = std::move(after);
    state.ResumeTiming();
  }
}

void BM_ChangeAndSnap(benchmark::State& state) { afterChange(state, nullptr, ""); }
void BM_SummaryAfterChange(benchmark::State& state) { afterChange(state, korvane::handleFleetSummary, ""); }
void BM_PageSearchAfterChange(benchmark::State& state) {
  afterChange(state, korvane::handleFleetHosts, "q=NEEDLE&limit=100");
}

// --- Writes: one file store -------------------------------------------------------

struct WriteFixture {
  WriteFixture() {
    char tmpl[] = "/tmp/korvane_fleet_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    dir = tmpl;
    const std::string path = dir + "/inventory.json";
    auto items = fleet(kFleet);
    for (const auto& [serial, h] : items) serials.push_back(serial);
    auto text = korvane::encodeInventory(items);
    if (!text) die(text.error().message());
    if (auto w = lib::writeFile(path, *text, 0640, false); !w) die(w.error().message());
    auto opened = korvane::newJSONStore(path);
    if (!opened) die(opened.error().message());
    srv.store = std::move(*opened);
    // As the service runs: an observer chain shown every change, and a
    // snapshot taken at start-up and kept up to date by the reads.
    srv.store->setObserver(std::make_shared<korvane::ObserverChain>());
    srv.store->Snap();
    // One change first, so that both sides start from the steady state.
    if (!srv.store->SetDesired(serials[0], korvane::Desired{})) die("warm-up change failed");
    srv.store->Snap();
    for (int v = 0; v < 2; ++v) {
      std::string body = "{\"serials\": [";
      for (int i = 0; i < kBulk; ++i) body += (i ? ", \"" : "\"") + serials[static_cast<size_t>(i) * 7] + "\"";
      body += "], \"desired\": {\"target_version\": \"0.7." + std::to_string(v) + "\", \"kiosk_url\": "
              "\"http://boot.lab.example/kiosk/\"}}";
      bulkBodies.push_back(std::move(body));
    }
  }
  ~WriteFixture() { std::filesystem::remove_all(dir); }

  std::string dir;
  std::vector<std::string> serials;
  std::vector<std::string> bulkBodies;  // two, so each request changes every host it names
  korvane::server srv;
};

WriteFixture& writes() {
  static WriteFixture f;
  return f;
}

// The snapshot the next read takes, not timed: that read's work, not the
// change's.
void nextRead(benchmark::State& state, WriteFixture& f) {
  state.PauseTiming();
  f.srv.store->Snap();
  state.ResumeTiming();
}

void BM_Bulk10000(benchmark::State& state) {
  auto& f = writes();
  size_t i = 0;
  for (auto _ : state) {
    TextBody body(f.bulkBodies[i++ % 2]);
    lib::http::Request r;
    r.method = "POST";
    r.headers.set("Content-Type", "application/json");
    r.body = &body;
    Sink w;
    korvane::handleBulkDesired(f.srv, w, r);
    if (w.status != 200) state.SkipWithError(("bulk failed: " + w.body.substr(0, 200)).c_str());
    nextRead(state, f);
  }
  state.counters["body_bytes"] = static_cast<double>(f.bulkBodies[0].size());
}

// The summary right after a bulk change (the change not timed): the new
// snapshot holds 10,000 changed hosts.
void BM_SummaryAfterBulk(benchmark::State& state) {
  auto& f = writes();
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TextBody body(f.bulkBodies[i++ % 2]);
    lib::http::Request post;
    post.method = "POST";
    post.headers.set("Content-Type", "application/json");
    post.body = &body;
    Sink changed;
    korvane::handleBulkDesired(f.srv, changed, post);
    if (changed.status != 200) state.SkipWithError("bulk failed");
    state.ResumeTiming();
    Sink w;
    lib::http::Request r;
    korvane::handleFleetSummary(f.srv, w, r);
    if (w.status != 200) state.SkipWithError("summary failed");
  }
}

void BM_SinglePut(benchmark::State& state) {
  auto& f = writes();
  size_t i = 0;
  for (auto _ : state) {
    const std::string body = "{\"target_version\": \"0.8." + std::to_string(i % 2) + "\"}";
    TextBody b(body);
    lib::http::Request r;
    r.method = "PUT";
    r.setPathValue("serial", f.serials[(i++ * 13) % f.serials.size()]);
    r.body = &b;
    Sink w;
    f.srv.handleSetDesired(w, r);
    if (w.status != 200) state.SkipWithError(("PUT failed: " + w.body.substr(0, 200)).c_str());
    nextRead(state, f);
  }
}

constexpr int kReadRepetitions = 9;
constexpr int kWriteRepetitions = 7;

BENCHMARK(BM_SnapshotWalk)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Summary)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageDrifted)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageSearch)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageAfterCursor)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_BuildSearchIndex)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PatchSearchIndex)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChangeAndSnap)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SummaryAfterChange)->Unit(benchmark::kMillisecond)->Repetitions(kReadRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PageSearchAfterChange)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kReadRepetitions)
    ->ReportAggregatesOnly(true);
// Each write rewrites and flushes about 160 MB: few iterations, and the
// same number on both sides.
BENCHMARK(BM_Bulk10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(kWriteRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SinglePut)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(kWriteRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_SummaryAfterBulk)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The ratio lines of the pairs, and for the reads the budget line:
// "budget WHAT: BENCH = T ms (goal <= G ms) met|MISSED".
class FleetReporter : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    RatioReporter::ReportRuns(runs);
  }
  void printBudget(const char* what, const char* name, double goalMs) {
    auto it = ms_.find(name);
    if (it == ms_.end()) return;
    char line[256];
    std::snprintf(line, sizeof line, "budget %s: %s = %.2f ms (goal <= %.0f ms) %s\n", what, name, it->second,
                  goalMs, it->second <= goalMs ? "met" : "MISSED");
    GetOutputStream() << line << std::flush;
  }

 private:
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initInterleaved(argc, argv)) return 1;
  FleetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("bulk", "BM_Bulk10000", "BM_SinglePut", 1.5);
  reporter.printBudget("summary", "BM_Summary", 20);
  reporter.printBudget("page, drifted", "BM_PageDrifted", 20);
  reporter.printBudget("page, search", "BM_PageSearch", 20);
  reporter.printBudget("page, after a cursor", "BM_PageAfterCursor", 20);
  reporter.printBudget("summary after a change", "BM_SummaryAfterChange", 20);
  reporter.printBudget("page, search after a change", "BM_PageSearchAfterChange", 20);
  reporter.printBudget("summary after a bulk change", "BM_SummaryAfterBulk", 20);
  benchmark::Shutdown();
  return 0;
}
