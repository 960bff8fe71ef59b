// What the inventory store costs beside the work it cannot avoid.
//
// Two pairs, each run side by side in this one process, each followed by a
// ratio line:
//   open: newJSONStore on a 10,000-host file vs a generic JSON parse of the
//         same text into a DOM (file read included on both sides);
//   save: SetDesired on a 1,000-host file store (encode, write, fsync,
//         rename, directory fsync) vs writing the same bytes with the same
//         system calls and nothing else.
// Repetitions are interleaved so that drift in disk speed hits both sides.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "korvane/store.h"
#include "lib/fs.h"

namespace {

using korvane::Host;
using korvane::Inventory;
using korvane::Timestamp;

// A host with every field filled, varied by `i` the way a fleet varies.
Host realisticHost(int i) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "a1b2c3d4%08x", static_cast<unsigned>(i) * 2654435761u);
  const std::string s = serial;
  const int64_t base = 1772323200;  // 2026-03-01T00:00:00Z
  auto at = [&](int64_t offsetSeconds, int32_t nanos = 0) {
    Timestamp t;
    t.unixSeconds = base + offsetSeconds;
    t.nanos = nanos;
    return t;
  };
  Host h;
  h.Identity = {s, "nqn.2014-08.org.example.boot:uuid:" + s,
                "de:ad:be:ef:" + std::to_string(10 + i % 90) + ":" + std::to_string(10 + i / 90 % 90),
                "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                (i % 2 ? "comet-beacon-" : "orion-drifter-") + std::to_string(i)};
  h.Binding = {"KIOSK-" + std::to_string(i), "sw" + std::to_string(i % 40) + "/" + std::to_string(i % 48),
               i % 3 ? "Foyer" : "Lab B"};
  h.Enrolled = {"seed", at(-86400 * (1 + i % 300)), "amber-castle-river-delta-orbit-nova"};
  h.Version = {i % 5 ? "0.5.0" : "0.4.2",
               "sha256:2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
               "5.14.0-687.10.1.el9_8.0.1.x86_64"};
  h.Health = {0.01 * (i % 400), 0.5 * (i % 200), 30 + 0.1 * (i % 250), 20 + 0.25 * (i % 300),
              40 + 0.125 * (i % 400), "ok", "up", "enforcing", "synced", i % 7 != 0};
  h.Usage = {"http://boot.lab.example/kiosk/?screen=" + std::to_string(i) + "&mode=full",
             std::to_string(i % 5) + "d " + std::to_string(i % 24) + "h " + std::to_string(i % 60) + "m",
             i % 4, "1920x1080"};
  h.Desired = {"0.5.0", "http://boot.lab.example/kiosk/", at(86400, 500000000), i % 11 == 0, "alice",
               at(-3600, 123456789)};
  h.FirstSeen = h.Enrolled.At;
  h.LastSeen = at(-(i % 900), (i * 7919) % 1000000000);
  h.Online = i % 7 != 0;
  return h;
}

Inventory fleet(int n) {
  Inventory items;
  for (int i = 0; i < n; ++i) {
    Host h = realisticHost(i);
    items.emplace(h.Identity.CertSerial, std::move(h));
  }
  return items;
}

// A fresh directory for the run's files, removed at exit.
struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/korvane_store_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string dir;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void must(const lib::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
}

// The inventory file of `n` hosts, written once per process.
const std::string& fleetFile(int n) {
  static std::map<int, std::string> paths;
  auto it = paths.find(n);
  if (it != paths.end()) return it->second;
  std::string path = scratch().dir + "/fleet" + std::to_string(n) + ".json";
  auto text = korvane::encodeInventory(fleet(n));
  if (!text) std::abort();
  must(lib::writeFile(path, *text, 0640, false));
  return paths.emplace(n, path).first->second;
}

// --- open ---------------------------------------------------------------------

void BM_OpenStore(benchmark::State& state) {
  const std::string& path = fleetFile(10000);
  {  // Not timed: the store really holds what the file says.
    auto s = korvane::newJSONStore(path);
    Host h0 = realisticHost(0);
    if (!s || (*s)->Get(h0.Identity.CertSerial).host != h0 || (*s)->List().size() != 10000) {
      state.SkipWithError("the store did not read the file back");
      return;
    }
  }
  for (auto _ : state) {
    auto s = korvane::newJSONStore(path);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
}

void BM_OpenRapidJSON(benchmark::State& state) {
  const std::string& path = fleetFile(10000);
  for (auto _ : state) {
    auto text = lib::readFile(path);
    rapidjson::Document doc;
    doc.Parse(text->data(), text->size());
    if (doc.HasParseError() || doc.MemberCount() != 10000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
}

// --- save ---------------------------------------------------------------------

void BM_SetDesired(benchmark::State& state) {
  const std::string path = scratch().dir + "/store1000.json";
  Inventory items = fleet(1000);
  auto text = korvane::encodeInventory(items);
  if (!text) std::abort();
  must(lib::writeFile(path, *text, 0640, false));
  auto opened = korvane::newJSONStore(path);
  if (!opened) std::abort();
  auto& s = **opened;
  std::vector<std::string> serials;
  for (const auto& entry : items) serials.push_back(entry.first);
  korvane::Desired d = realisticHost(0).Desired;
  // The first change after opening encodes every host; the service's steady
  // state, measured here, encodes only the changed one.
  if (!s.SetDesired(serials[0], d)) std::abort();
  size_t i = 1;
  for (auto _ : state) {
    d.TargetVersion = i % 2 ? "0.5.1" : "0.5.2";
    auto r = s.SetDesired(serials[i++ % serials.size()], d);
    if (!r || !r->found) state.SkipWithError("SetDesired failed");
  }
}

// Not part of a pair: the encoding alone, to show how SetDesired's time
// splits between the text and the disk.
void BM_EncodeInventory(benchmark::State& state) {
  Inventory items = fleet(1000);
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = korvane::encodeInventory(items);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// write + fsync + rename + directory fsync of the bytes SetDesired writes.
void BM_WriteSyncRename(benchmark::State& state) {
  const std::string path = scratch().dir + "/raw1000.json";
  const std::string tmp = path + ".tmp";
  auto text = korvane::encodeInventory(fleet(1000));
  if (!text) std::abort();
  const std::string& data = *text;
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) std::abort();
    if (::rename(tmp.c_str(), path.c_str()) != 0) std::abort();
    int dfd = ::open(scratch().dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::fsync(dfd) != 0 || ::close(dfd) != 0) std::abort();
  }
}

// fsync times vary from one call to the next far more than parse times do,
// so the disk pair gets more repetitions.
constexpr int kParseRepetitions = 7;
constexpr int kDiskRepetitions = 15;

BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond)->Repetitions(kParseRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenRapidJSON)->Unit(benchmark::kMillisecond)->Repetitions(kParseRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SetDesired)->Unit(benchmark::kMicrosecond)->Repetitions(kDiskRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteSyncRename)->Unit(benchmark::kMicrosecond)->Repetitions(kDiskRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeInventory)->Unit(benchmark::kMicrosecond)->Repetitions(kParseRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initInterleaved(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("open", "BM_OpenStore", "BM_OpenRapidJSON", 1.5);
  reporter.printRatio("save", "BM_SetDesired", "BM_WriteSyncRename", 1.2);
  benchmark::Shutdown();
  return 0;
}
