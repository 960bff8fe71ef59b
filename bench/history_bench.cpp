// What the change history costs, with 1,000,000 entries in its two files
// (about 430 MB) and 1,000 hosts.
//
//   pages:    the newest 100 entries, 100 of one host's entries, the 10 of a
//             host whose entries are spread over both files, and 100 of one
//             administrator's, each read and written out as the route does;
//             beside the least any newest-100 answer costs: reading the last
//             100 lines of the file and writing them out, with no index.
//             Goal: at most 10 ms each.
//   start-up: opening the inventory store and the history on those files
//             against opening the store alone. Goal: at most 0.1 s apart.
//             The index build that follows (on its own thread) is timed too.
//   PUT:      SetDesiredAs on a 1,000-host file store with the history
//             attached against the same store without it. Goal: at most
//             1.10x. BM_PutAlternating measures the same, a PUT on each
//             store in turn, which the disk's drift hits far less.
// Repetitions are interleaved so that drift in disk speed hits both sides.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvane/history.h"
#include "korvane/store.h"
#include "lib/fs.h"
#include "lib/json/writer.h"
#include "ratio_reporter.h"

namespace {

using korvane::ActivityEntry;
using korvane::ActivityQuery;
using korvane::Desired;
using korvane::History;
using korvane::HistoryOptions;
using korvane::Host;
using korvane::Timestamp;

constexpr int kHosts = 1000;
constexpr int kEntries = 1'000'000;
constexpr const char* kSparse = "sparse0000000000";

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/korvane_history_bench.XXXXXX";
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

std::string serialOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "a1b2c3d4%08x", static_cast<unsigned>(i) * 2654435761u);
  return buf;
}

Timestamp at(int64_t offsetSeconds, int32_t nanos = 0) {
  Timestamp t;
  t.unixSeconds = 1772323200 + offsetSeconds;  // 2026-03-01T00:00:00Z
  t.nanos = nanos;
  return t;
}

// A desired state as administrators set them: every member in use.
Desired desiredFor(int i) {
  Desired d;
  d.TargetVersion = "0.5." + std::to_string(i % 40);
  d.KioskURL = "http://boot.lab.example/kiosk/?screen=" + std::to_string(i % 1000) + "&mode=full";
  d.RebootAt = at(86400 + i % 3600, 500000000);
  d.RebootAt->offsetSeconds = 7200;
  d.Drain = i % 11 == 0;
  d.UpdatedBy = "admin" + std::to_string(i % 20);
  d.UpdatedAt = at(i, (i * 7919) % 1000000000);
  return d;
}

Host hostFor(int i) {
  Host h;
  h.Identity.CertSerial = serialOf(i);
  h.Identity.Hostnqn = "nqn.2014-08.org.example.boot:uuid:" + h.Identity.CertSerial;
  h.Identity.MAC = "de:ad:be:ef:" + std::to_string(10 + i % 90) + ":" + std::to_string(10 + i / 90 % 90);
  h.Binding = {"KIOSK-" + std::to_string(i), "sw" + std::to_string(i % 40) + "/" + std::to_string(i % 48),
               i % 3 ? "Foyer" : "Lab B"};
  h.Enrolled = {"seed", at(-86400 * (1 + i % 300)), "amber-castle-river-delta-orbit-nova"};
  h.Version = {"0.5.0", "sha256:2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
               "5.14.0-687.10.1.el9_8.0.1.x86_64"};
  h.Health = {0.01 * (i % 400),
              0.5 * (i % 200),
              30 + 0.1 * (i % 250),
              20 + 0.25 * (i % 300),
              40 + 0.125 * (i % 400),
              "ok",
              "up",
              "enforcing",
              "synced",
              i % 7 != 0};
  h.Usage = {"http://boot.lab.example/kiosk/", "1d 4h 9m", i % 4, "1920x1080"};
  // What the history's last change to the host made it.
  h.Desired = desiredFor(kEntries - kHosts + i);
  h.FirstSeen = h.Enrolled.At;
  h.LastSeen = at(-(i % 900));
  h.Online = i % 7 != 0;
  return h;
}

// The inventory of kHosts hosts, written once per process under `name`.
std::string inventoryFile(const std::string& name) {
  korvane::Inventory items;
  for (int i = 0; i < kHosts; ++i) items.emplace(serialOf(i), hostFor(i));
  auto text = korvane::encodeInventory(items);
  if (!text) std::abort();
  const std::string path = scratch().dir + "/" + name;
  must(lib::writeFile(path, *text, 0640, false));
  return path;
}

// 1,000,000 entries over activity.jsonl.1 and activity.jsonl, written once:
// changes to the hosts by twenty administrators, one save each, a bulk
// change now and then, and ten changes to kSparse spread evenly.
const std::string& historyFile() {
  static const std::string path = [] {
    const std::string p = scratch().dir + "/activity.jsonl";
    std::string text;
    text.reserve(256u << 20);
    auto flush = [&](const std::string& file) {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      text.clear();
    };
    for (int i = 0; i < kEntries; ++i) {
      ActivityEntry e;
      e.seq = static_cast<uint64_t>(i) + 1;
      e.save = i % 50 < 10 ? e.seq - static_cast<uint64_t>(i % 10) : e.seq;
      const bool sparse = i % (kEntries / 10) == 0;
      e.serial = sparse ? kSparse : serialOf(i % kHosts);
      e.before = desiredFor(i - 1);
      e.after = desiredFor(i);
      e.at = e.after->UpdatedAt;
      e.by = e.after->UpdatedBy;
      e.action = "set_desired";
      e.peer = "10.20.30." + std::to_string(i % 250) + ":" + std::to_string(40000 + i % 20000);
      if (i % 50 < 10) e.batch = "bulk-" + std::to_string(i / 50);
      auto line = korvane::encodeEntryLine(e);
      if (!line) std::abort();
      text += *line;
      if (i + 1 == kEntries / 2) flush(p + ".1");
    }
    flush(p);
    return p;
  }();
  return path;
}

// The store and history on the big files, index built.
struct Opened {
  std::unique_ptr<korvane::jsonStore> store;
  std::shared_ptr<History> history;
};

Opened& opened() {
  static Opened o = [] {
    Opened x;
    auto s = korvane::newJSONStore(inventoryFile("pages.json"));
    if (!s) std::abort();
    x.store = std::move(*s);
    HistoryOptions opts{historyFile()};
    opts.maxBytes = 1ull << 40;
    auto h = History::open(opts, *x.store);
    if (!h) std::abort();
    x.history = *h;
    if (!x.history->waitIndexed(std::chrono::minutes(5))) std::abort();
    return x;
  }();
  return o;
}

// The answer's text, as the route writes it.
size_t render(const korvane::ActivityPage& page) {
  lib::json::Writer w;
  w.buffer().reserve(64 + page.items.size() * 1024);
  w.beginObject();
  w.safeKey("activity");
  w.beginArray();
  for (const auto& item : page.items) korvane::writeEntry(w, item.entry, item.applied);
  w.endArray();
  w.endObject();
  auto text = std::move(w).finish();
  return text ? text->size() : 0;
}

void runPage(benchmark::State& state, const ActivityQuery& q, size_t want) {
  History& h = *opened().history;
  for (auto _ : state) {
    auto page = h.query(q);
    if (!page || page->items.size() != want) {
      state.SkipWithError("the page is not what was asked for");
      return;
    }
    benchmark::DoNotOptimize(render(*page));
  }
}

void BM_PageNewest100(benchmark::State& state) { runPage(state, ActivityQuery{}, 100); }

void BM_PageOneHost100(benchmark::State& state) {
  ActivityQuery q;
  q.serial = serialOf(123);
  runPage(state, q, 100);
}

void BM_PageSparseHost(benchmark::State& state) {
  ActivityQuery q;
  q.serial = kSparse;
  runPage(state, q, 10);
}

void BM_PageOneAdmin100(benchmark::State& state) {
  ActivityQuery q;
  q.by = "admin7";
  runPage(state, q, 100);
}

// The floor: the last 100 lines read from the end of the file and written
// out, no index.
void BM_TailLines100(benchmark::State& state) {
  const std::string& path = historyFile();
  opened();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::string buf(256 << 10, '\0');
  for (auto _ : state) {
    const off_t from = size - static_cast<off_t>(buf.size());
    if (::pread(fd, buf.data(), buf.size(), from) != static_cast<ssize_t>(buf.size())) std::abort();
    korvane::ActivityPage page;
    size_t end = buf.size() - 1;
    while (page.items.size() < 100) {
      size_t nl = buf.rfind('\n', end - 1);
      auto e = korvane::decodeEntry(std::string_view(buf).substr(nl + 1, end - nl - 1));
      if (!e) std::abort();
      page.items.push_back(korvane::ActivityItem{std::move(*e), true});
      end = nl;
    }
    benchmark::DoNotOptimize(render(page));
  }
  ::close(fd);
}

// --- start-up -----------------------------------------------------------------

void BM_StartWithHistory(benchmark::State& state) {
  const std::string inventory = inventoryFile("start.json");
  const std::string& activity = historyFile();
  for (auto _ : state) {
    auto s = korvane::newJSONStore(inventory);
    HistoryOptions opts{activity};
    opts.maxBytes = 1ull << 40;
    auto h = History::open(opts, **s);
    if (!h) state.SkipWithError(h.error().message().c_str());
    state.PauseTiming();
    h->reset();  // stops the index build
    s->reset();
    state.ResumeTiming();
  }
}

void BM_StartWithoutHistory(benchmark::State& state) {
  const std::string inventory = inventoryFile("start.json");
  historyFile();
  for (auto _ : state) {
    auto s = korvane::newJSONStore(inventory);
    if (!s) state.SkipWithError(s.error().message().c_str());
    state.PauseTiming();
    s->reset();
    state.ResumeTiming();
  }
}

long residentKB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// Not part of a pair: open and the whole index build after it.
void BM_IndexBuild(benchmark::State& state) {
  const std::string inventory = inventoryFile("start.json");
  const std::string& activity = historyFile();
  long grew = 0;
  for (auto _ : state) {
    auto s = korvane::newJSONStore(inventory);
    const long before = residentKB();
    HistoryOptions opts{activity};
    opts.maxBytes = 1ull << 40;
    auto h = History::open(opts, **s);
    if (!h || !(*h)->waitIndexed(std::chrono::minutes(5))) state.SkipWithError("no index");
    state.PauseTiming();
    grew = residentKB() - before;
    h->reset();
    state.ResumeTiming();
  }
  state.counters["index_MB"] = static_cast<double>(grew) / 1024;
}

// --- PUT ----------------------------------------------------------------------

struct PutStore {
  std::unique_ptr<korvane::jsonStore> store;
  std::shared_ptr<History> history;
  size_t next = 1;
};

PutStore makePutStore(bool withHistory, std::string name = {}) {
  PutStore p;
  if (name.empty()) name = withHistory ? "put-history" : "put-plain";
  auto s = korvane::newJSONStore(inventoryFile(name + ".json"));
  if (!s) std::abort();
  p.store = std::move(*s);
  if (withHistory) {
    auto h = History::open(HistoryOptions{scratch().dir + "/" + name + ".jsonl"}, *p.store);
    if (!h) std::abort();
    p.history = *h;
    p.store->setObserver(p.history);
  }
  // The first change after opening encodes every host; the steady state,
  // measured here, encodes only the changed one.
  if (!p.store->SetDesiredAs(serialOf(0), desiredFor(0), {})) std::abort();
  return p;
}

void runPut(benchmark::State& state, PutStore& p) {
  korvane::ChangeMeta meta{"10.20.30.40:50000", ""};
  for (auto _ : state) {
    const size_t i = p.next++;
    auto r =
        p.store->SetDesiredAs(serialOf(static_cast<int>(i % kHosts)), desiredFor(static_cast<int>(i)), meta);
    if (!r || !r->lookup.found) state.SkipWithError("SetDesiredAs failed");
  }
}

void BM_PutWithHistory(benchmark::State& state) {
  static PutStore p = makePutStore(true);
  runPut(state, p);
}

void BM_PutWithoutHistory(benchmark::State& state) {
  static PutStore p = makePutStore(false);
  runPut(state, p);
}

// The PUT pair again, finer grained: each iteration one PUT on each store,
// which goes first changing every time, so that both see the same moment's
// disk. Counters: the median PUT with and without the history, and their
// ratio (the goal is at most 1.10).
void BM_PutAlternating(benchmark::State& state) {
  static PutStore with = makePutStore(true, "alt-history");
  static PutStore without = makePutStore(false, "alt-plain");
  korvane::ChangeMeta meta{"10.20.30.40:50000", ""};
  std::vector<double> a, b;
  auto put = [&](PutStore& p, std::vector<double>& into) {
    const size_t i = p.next++;
    const auto t0 = std::chrono::steady_clock::now();
    auto r =
        p.store->SetDesiredAs(serialOf(static_cast<int>(i % kHosts)), desiredFor(static_cast<int>(i)), meta);
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r || !r->lookup.found) state.SkipWithError("SetDesiredAs failed");
  };
  bool first = true;
  for (auto _ : state) {
    if (first) {
      put(with, a);
      put(without, b);
    } else {
      put(without, b);
      put(with, a);
    }
    first = !first;
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double ma = median(a), mb = median(b);
  state.counters["with_us"] = ma;
  state.counters["without_us"] = mb;
  state.counters["ratio"] = mb > 0 ? ma / mb : 0;
}

// Not part of a pair: one entry appended and flushed, without a store, to
// show how the PUT's extra time splits.
void BM_AppendAlone(benchmark::State& state) {
  static std::shared_ptr<History> h = [] {
    static auto s = korvane::newJSONStore("");
    auto x = History::open(HistoryOptions{scratch().dir + "/alone.jsonl"}, **s);
    if (!x) std::abort();
    return *x;
  }();
  size_t i = 0;
  for (auto _ : state) {
    korvane::Change c{"set_desired",
                      serialOf(static_cast<int>(i % kHosts)),
                      desiredFor(static_cast<int>(i)),
                      desiredFor(static_cast<int>(i + 1)),
                      at(static_cast<int64_t>(i)),
                      "admin1",
                      korvane::ChangeMeta{"10.20.30.40:50000", ""}};
    ++i;
    if (!h->prepare(std::span<const korvane::Change>(&c, 1))) state.SkipWithError("append failed");
    h->committed(std::span<const korvane::Change>(&c, 1), {});
  }
}

constexpr int kRepetitions = 9;
constexpr int kDiskRepetitions = 21;

BENCHMARK(BM_PageNewest100)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PageOneHost100)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PageSparseHost)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PageOneAdmin100)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_TailLines100)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StartWithHistory)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_StartWithoutHistory)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_IndexBuild)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_AppendAlone)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kDiskRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PutWithHistory)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kDiskRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PutWithoutHistory)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(kDiskRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PutAlternating)->Unit(benchmark::kMicrosecond)->Iterations(400)->Repetitions(3);

// The ratio lines, and lines for goals in time: "goal WHAT: X (goal <= G)
// met|MISSED".
class Reporter : public bench::RatioReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name != "median") continue;
      ms_[r.run_name.function_name] = r.GetAdjustedRealTime();
      if (auto c = r.counters.find("ratio"); c != r.counters.end()) ratios_[r.run_name.function_name] = c->second;
    }
    RatioReporter::ReportRuns(runs);
  }
  // `name`'s median, in its unit, against `goal` in the same unit.
  void printAtMost(const char* what, const char* name, double goal, const char* unit) {
    auto it = ms_.find(name);
    if (it == ms_.end()) return;
    char line[256];
    std::snprintf(line, sizeof line, "goal %s: %s = %.3f %s (goal <= %.1f %s) %s\n", what, name, it->second,
                  unit, goal, unit, it->second <= goal ? "met" : "MISSED");
    GetOutputStream() << line << std::flush;
  }
  void printApart(const char* what, const char* a, const char* b, double goal, const char* unit) {
    auto x = ms_.find(a), y = ms_.find(b);
    if (x == ms_.end() || y == ms_.end()) return;
    const double d = x->second - y->second;
    char line[256];
    std::snprintf(line, sizeof line, "goal %s: %s - %s = %.3f %s (goal <= %.1f %s) %s\n", what, a, b, d, unit,
                  goal, unit, d <= goal ? "met" : "MISSED");
    GetOutputStream() << line << std::flush;
  }
  // The median of `name`'s "ratio" counter against `goal`.
  void printCountedRatio(const char* what, const char* name, double goal) {
    auto it = ratios_.find(name);
    if (it == ratios_.end()) return;
    char line[256];
    std::snprintf(line, sizeof line, "goal %s: %s ratio = %.3fx (goal <= %.2fx) %s\n", what, name, it->second,
                  goal, it->second <= goal ? "met" : "MISSED");
    GetOutputStream() << line << std::flush;
  }

 private:
  std::map<std::string, double> ms_;
  std::map<std::string, double> ratios_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!bench::initInterleaved(argc, argv)) return 1;
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printAtMost("newest 100", "BM_PageNewest100", 10, "ms");
  reporter.printAtMost("one host's 100", "BM_PageOneHost100", 10, "ms");
  reporter.printAtMost("a sparse host's 10", "BM_PageSparseHost", 10, "ms");
  reporter.printRatio("newest 100 against the bare tail", "BM_PageNewest100", "BM_TailLines100", 2.0);
  reporter.printApart("start-up", "BM_StartWithHistory", "BM_StartWithoutHistory", 100, "ms");
  reporter.printRatio("PUT", "BM_PutWithHistory", "BM_PutWithoutHistory", 1.1);
  reporter.printCountedRatio("PUT, alternating", "BM_PutAlternating", 1.1);
  benchmark::Shutdown();
  return 0;
}
