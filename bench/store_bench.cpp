// What the inventory store costs beside the work it cannot avoid.
//
// Pairs, each run side by side in this one process, each followed by a
// ratio line:
//   open: newJSONStore on a 10,000-host file vs a generic JSON parse of the
//         same text into a DOM (file read included on both sides);
//   save: SetDesired on a 1,000-host file store (encode, write, fsync,
//         rename, directory fsync) vs writing the same bytes with the same
//         system calls and nothing else;
//   save at 100,000 hosts: the same pair on the generated 100,000-host
//         inventory (about 130 MB);
//   list at 100,000 hosts: the list body made in pieces from a snapshot vs
//         List() and writeJSON's encoding of it whole, as it was made before.
// Beside them, on their own: opening the 100,000-host file, its first
// snapshot, a snapshot after one change, and, measured outside Google
// Benchmark after the pairs:
//   group commit: SetDesired calls per second on a 10,000-host file store,
//         64 callers at once against one caller, in alternating rounds;
//   memory: the peak resident memory of a fresh process that opens the
//         100,000-host file, makes the whole list body and makes 100
//         changes, against the file's size.
// Repetitions are interleaved so that drift in disk speed hits both sides.
// With --benchmark_filter only the chosen benchmarks run, without the two
// figures measured outside Google Benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <rapidjson/document.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fleet_hosts.h"
#include "ratio_reporter.h"
#include "korvane/store.h"
#include "lib/fs.h"
#include "lib/json/writer.h"

extern char** environ;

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
    state.PauseTiming();  // freeing the records is not part of opening
    s = nullptr;
    state.ResumeTiming();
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

// open + write + fsync + close + rename + directory open and fsync of
// `data`: the system calls a save cannot do without.
void writeSyncRename(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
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

// write + fsync + rename + directory fsync of the bytes SetDesired writes.
void BM_WriteSyncRename(benchmark::State& state) {
  const std::string path = scratch().dir + "/raw1000.json";
  auto text = korvane::encodeInventory(fleet(1000));
  if (!text) std::abort();
  for (auto _ : state) writeSyncRename(path, *text);
}

// --- 100,000 hosts -----------------------------------------------------------------

constexpr int kFleetHosts = 100000;

// The generated fleet's clock, fixed so that every run writes the same file.
korvane::Timestamp fleetNow() {
  auto t = lib::parseRFC3339("2026-06-01T12:00:00.123456789Z");
  if (!t) std::abort();
  return *t;
}

// The 100,000-host inventory file (bench/fleet_hosts.h, as
// gen_inventory_tool writes it), made once per process.
const std::string& fleet100kFile() {
  static const std::string path = [] {
    Inventory items;
    for (int i = 0; i < kFleetHosts; ++i) {
      Host h = bench::fleetHost(i, fleetNow());
      items.emplace_hint(items.end(), h.Identity.CertSerial, std::move(h));
    }
    std::string p = scratch().dir + "/fleet100k.json";
    auto text = korvane::encodeInventory(items);
    if (!text) std::abort();
    must(lib::writeFile(p, *text, 0640, false));
    return p;
  }();
  return path;
}

// A store on a copy of the 100,000-host file (saves overwrite it), opened
// once and shared by the benchmarks below.
korvane::jsonStore& fleet100kStore() {
  static std::unique_ptr<korvane::jsonStore> store = [] {
    const std::string path = scratch().dir + "/store100k.json";
    std::filesystem::copy_file(fleet100kFile(), path, std::filesystem::copy_options::overwrite_existing);
    auto s = korvane::newJSONStore(path);
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *store;
}

void BM_Open100k(benchmark::State& state) {
  const std::string& path = fleet100kFile();
  for (auto _ : state) {
    auto s = korvane::newJSONStore(path);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
    state.PauseTiming();  // freeing 100,000 records is not part of opening
    s = nullptr;
    state.ResumeTiming();
  }
}

// The whole list body, made in pieces from a snapshot and handed on piece by
// piece (here: dropped), as GET /api/hosts makes it.
void BM_ListPieces100k(benchmark::State& state) {
  auto& s = fleet100kStore();
  (void)s.Snap();  // the first snapshot sorts every host once
  size_t bytes = 0;
  std::string piece;
  for (auto _ : state) {
    korvane::ListBody body(s.Snap());
    bytes = 0;
    while (!body.done()) {
      piece.clear();
      body.next(piece);
      bytes += piece.size();
      benchmark::DoNotOptimize(piece.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The list body as it was made before: copies of every record from List(),
// encoded whole into one text, as writeJSON does.
void BM_ListWriteJSON100k(benchmark::State& state) {
  auto& s = fleet100kStore();
  for (auto _ : state) {
    std::vector<Host> hosts = s.List();
    lib::json::Writer w;
    w.buffer().reserve(32 + hosts.size() * 2048);
    w.beginObject();
    w.key("hosts");
    w.beginArray();
    for (const Host& h : hosts) korvane::writeHost(w, h);
    w.endArray();
    w.endObject();
    auto text = std::move(w).finish();
    text->push_back('\n');
    benchmark::DoNotOptimize(text);
  }
}

void BM_SetDesired100k(benchmark::State& state) {
  auto& s = fleet100kStore();
  auto snap = s.Snap();
  korvane::Desired d;
  size_t i = 0;
  for (auto _ : state) {
    d.TargetVersion = i % 2 ? "0.5.1" : "0.5.2";
    auto r = s.SetDesired(snap->hosts[i++ * 7919 % snap->hosts.size()]->serial, d);
    if (!r || !r->found) state.SkipWithError("SetDesired failed");
  }
}

void BM_WriteSyncRename100k(benchmark::State& state) {
  const std::string path = scratch().dir + "/raw100k.json";
  auto text = lib::readFile(fleet100kFile());
  if (!text) std::abort();
  for (auto _ : state) writeSyncRename(path, *text);
}

// A snapshot taken right after one change (the change itself not timed):
// what a fleet summary or a filtered page reads from.
void BM_SnapAfterChange100k(benchmark::State& state) {
  auto& s = fleet100kStore();
  auto snap = s.Snap();
  korvane::Desired d;
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.TargetVersion = i % 2 ? "0.6.1" : "0.6.2";
    if (!s.SetDesired(snap->hosts[i++ * 104729 % snap->hosts.size()]->serial, d)) std::abort();
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.Snap());
  }
}

// The first snapshot of a store just opened (the opening not timed): every
// host put in List() order, as start-up does before serving.
void BM_SnapWhole100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = korvane::newJSONStore(fleet100kFile());
    if (!s) std::abort();
    state.ResumeTiming();
    benchmark::DoNotOptimize((*s)->Snap());
    state.PauseTiming();
    s = nullptr;
    state.ResumeTiming();
  }
}

void BM_SnapUnchanged100k(benchmark::State& state) {
  auto& s = fleet100kStore();
  (void)s.Snap();
  for (auto _ : state) benchmark::DoNotOptimize(s.Snap());
}

// --- Group commit (outside Google Benchmark) ----------------------------------------

// SetDesired calls per second by `callers` threads at once for `seconds`,
// each changing hosts of its own.
double changesPerSecond(korvane::jsonStore& s, const std::vector<std::string>& serials, int callers,
                        double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> threads;
  const auto t0 = std::chrono::steady_clock::now();
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      korvane::Desired d;
      uint64_t n = 0;
      for (size_t i = static_cast<size_t>(c); !stop; i += static_cast<size_t>(callers)) {
        d.TargetVersion = "0.7." + std::to_string(i % 100);
        if (!s.SetDesired(serials[i % serials.size()], d)) std::abort();
        ++n;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(done) / elapsed;
}

void groupCommitFigure() {
  const std::string path = scratch().dir + "/store10k.json";
  Inventory items = fleet(10000);
  auto text = korvane::encodeInventory(items);
  if (!text) std::abort();
  must(lib::writeFile(path, *text, 0640, false));
  auto opened = korvane::newJSONStore(path);
  if (!opened) std::abort();
  std::vector<std::string> serials;
  for (const auto& entry : items) serials.push_back(entry.first);
  constexpr int kRounds = 3;
  constexpr double kSeconds = 2;
  std::vector<double> one, many;
  for (int r = 0; r < kRounds; ++r) {
    one.push_back(changesPerSecond(**opened, serials, 1, kSeconds));
    many.push_back(changesPerSecond(**opened, serials, 64, kSeconds));
  }
  std::sort(one.begin(), one.end());
  std::sort(many.begin(), many.end());
  const double ratio = many[kRounds / 2] / one[kRounds / 2];
  std::printf("group commit, 10,000 hosts: 1 caller %.0f-%.0f changes/s, 64 callers %.0f-%.0f changes/s\n",
              one.front(), one.back(), many.front(), many.back());
  std::printf("ratio group commit: 64 callers / 1 caller = %.1fx (medians %.0f / %.0f changes/s, goal >= 20x) %s\n",
              ratio, many[kRounds / 2], one[kRounds / 2], ratio >= 20 ? "met" : "MISSED");
}

// --- Peak memory (a fresh process) ---------------------------------------------------

long statusKB(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') v = std::atol(line + n + 1);
  }
  std::fclose(f);
  return v;
}

size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Run as `store_bench --memory FILE` in a process of its own: opens FILE,
// makes the whole list body in pieces, makes 100 changes, and prints where
// the memory went.
int memoryScenario(const char* file) {
  const double mb = 1 << 20;
  const auto size = std::filesystem::file_size(file);
  const size_t heap0 = heapInUse();
  const auto t0 = std::chrono::steady_clock::now();
  auto opened = korvane::newJSONStore(file);
  const double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  auto& s = **opened;
  const long rssOpen = statusKB("VmRSS");
  const size_t heapOpen = heapInUse() - heap0;
  auto snap = s.Snap();
  size_t textAlloc = 0;  // each text's allocation: the characters and the string's own header
  for (const auto& e : snap->hosts) textAlloc += e->text->capacity() + 1 + 8 + 48;
  korvane::ListBody body(snap);
  std::string piece;
  size_t listBytes = 0;
  while (!body.done()) {
    piece.clear();
    body.next(piece);
    listBytes += piece.size();
  }
  const long rssList = statusKB("VmRSS");
  korvane::Desired d;
  for (int i = 0; i < 100; ++i) {
    d.TargetVersion = "0.8." + std::to_string(i);
    if (!s.SetDesired(snap->hosts[static_cast<size_t>(i) * 997 % snap->hosts.size()]->serial, d)) return 1;
  }
  snap = s.Snap();
  const long rssPuts = statusKB("VmRSS");
  const long peak = statusKB("VmHWM");
  std::printf("memory, %zu hosts, file %.1f MB: open %.3f s; resident after open %.1f MB, after the list (%.1f MB "
              "in pieces) %.1f MB, after 100 changes %.1f MB\n",
              snap->hosts.size(), size / mb, openSeconds, rssOpen / 1024.0, listBytes / mb, rssList / 1024.0,
              rssPuts / 1024.0);
  std::printf("memory: heap after open %.1f MB = kept texts %.1f MB (%.1f MB of characters) + records, map and "
              "entries %.1f MB\n",
              heapOpen / mb, textAlloc / mb, snap->textBytes / mb, (heapOpen - textAlloc) / mb);
  const double ratio = peak * 1024.0 / static_cast<double>(size);
  std::printf("ratio memory: peak resident / file = %.2fx (%.1f MB / %.1f MB, goal <= 2.5x) %s\n", ratio,
              peak / 1024.0, size / mb, ratio <= 2.5 ? "met" : "MISSED");
  // After the peak is read: the records alone, decoded into a plain map, for
  // how the rest of the heap splits.
  std::string text = *lib::readFile(file);
  const size_t heapBefore = heapInUse();
  auto records = korvane::decodeInventory(text);
  const size_t recordHeap = heapInUse() - heapBefore;
  std::printf("memory: the records alone in a map of their own %.1f MB, so the entries, their serials and "
              "ETags and the store's map %.1f MB\n",
              recordHeap / mb, (heapOpen - textAlloc - recordHeap) / mb);
  return records ? 0 : 1;
}

// Runs memoryScenario in a fresh process of this program, so that nothing
// this one allocated counts.
void memoryFigure() {
  const std::string& file = fleet100kFile();
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string flag = "--memory";
  std::string arg = file;
  char* argv[] = {self.data(), flag.data(), arg.data(), nullptr};
  std::fflush(stdout);
  pid_t pid;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    return;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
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

// At 100,000 hosts each iteration takes a tenth of a second or more.
constexpr int kFleetRepetitions = 5;
constexpr int kFleetDiskRepetitions = 11;
BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kFleetRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListPieces100k)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(kFleetRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_ListWriteJSON100k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SetDesired100k)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(kFleetDiskRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_WriteSyncRename100k)->Unit(benchmark::kMillisecond)->Iterations(2)->Repetitions(kFleetDiskRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SnapAfterChange100k)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(kFleetRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SnapWhole100k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kFleetRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_SnapUnchanged100k)->Unit(benchmark::kMicrosecond)->Repetitions(kFleetRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--memory") == 0) return memoryScenario(argv[2]);
  // With a filter only the chosen Google Benchmark pairs run.
  bool filtered = false;
  for (int i = 1; i < argc; ++i) filtered |= std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
  if (!bench::initInterleaved(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("open", "BM_OpenStore", "BM_OpenRapidJSON", 1.5);
  reporter.printRatio("save", "BM_SetDesired", "BM_WriteSyncRename", 1.2);
  reporter.printRatio("save, 100,000 hosts", "BM_SetDesired100k", "BM_WriteSyncRename100k", 1.3);
  reporter.printRatio("list, 100,000 hosts", "BM_ListPieces100k", "BM_ListWriteJSON100k", 1.0);
  benchmark::Shutdown();
  std::fflush(stdout);
  if (filtered) return 0;
  groupCommitFigure();
  memoryFigure();
  return 0;
}
