// The change history with a real file store: what an entry holds, pages and
// their filters, rotation, the settings, refused and failed writes, and what
// opening the history after a crash marks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvane/history.h"
#include "korvane/observers.h"
#include "korvane/store.h"
#include "lib/fs.h"
#include "lib/json/writer.h"
#include "support/tempdir.h"

namespace korvane {
namespace {

using testsupport::readTextFile;
using testsupport::TempDir;
using testsupport::writeTextFile;
using namespace std::chrono_literals;

Host hostWith(const std::string& serial, const std::string& version) {
  Host h;
  h.Identity.CertSerial = serial;
  h.Desired.TargetVersion = version;
  return h;
}

Desired desired(const std::string& version, const std::string& by = "alice") {
  Desired d;
  d.TargetVersion = version;
  d.UpdatedBy = by;
  return d;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::string text = readTextFile(path);
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the file ends inside a line";
  return out;
}

// Every entry the files hold, oldest first.
std::vector<ActivityEntry> entriesOf(const std::string& path) {
  std::vector<ActivityEntry> out;
  for (const std::string& p : {path + ".1", path}) {
    for (const std::string& line : linesOf(p)) {
      auto e = decodeEntry(line);
      EXPECT_TRUE(e) << line << ": " << e.error().message();
      if (e) out.push_back(std::move(*e));
    }
  }
  return out;
}

ActivityQuery query(std::optional<std::string> serial, size_t limit) {
  ActivityQuery q;
  q.serial = std::move(serial);
  q.limit = limit;
  return q;
}

std::vector<uint64_t> seqsOf(const std::vector<ActivityItem>& items) {
  std::vector<uint64_t> out;
  for (const auto& i : items) out.push_back(i.entry.seq);
  return out;
}

// Every page of `q`, following "next" until there is none; `between` runs
// after each page.
std::vector<ActivityItem> allPages(History& h, ActivityQuery q, const std::function<void()>& between = {}) {
  std::vector<ActivityItem> out;
  for (int pages = 0; pages < 100000; ++pages) {
    auto page = h.query(q);
    EXPECT_TRUE(page) << page.error().message();
    if (!page) break;
    EXPECT_LE(page->items.size(), q.limit);
    for (auto& i : page->items) out.push_back(std::move(i));
    if (!page->next) break;
    EXPECT_LT(*page->next, q.before);
    q.before = *page->next;
    if (between) between();
  }
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { reopenStore(); }

  void reopenStore() {
    store.reset();
    auto s = newJSONStore(inventory());
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
  }
  std::shared_ptr<History> open(HistoryOptions o = {}) {
    if (o.path.empty()) o.path = activity();
    auto h = History::open(o, *store);
    EXPECT_TRUE(h) << h.error().message();
    if (!h) return nullptr;
    return *h;
  }
  // Opens the history and has the store tell it every change.
  std::shared_ptr<History> attach(HistoryOptions o = {}) {
    auto h = open(std::move(o));
    store->setObserver(h);
    return h;
  }
  // Hosts added without the history seeing them.
  void addHosts(const std::vector<std::string>& serials, const std::string& version = "0.1") {
    store->setObserver(nullptr);
    for (const auto& s : serials) {
      Host h = hostWith(s, version);
      ASSERT_TRUE(store->Upsert(&h));
    }
  }
  void set(const std::string& serial, const std::string& version, const std::string& by = "alice",
           ChangeMeta meta = {}) {
    auto r = store->SetDesiredAs(serial, desired(version, by), meta);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->lookup.found);
  }

  std::string inventory() const { return dir.file("inventory.json"); }
  std::string activity() const { return dir.file("activity.jsonl"); }

  TempDir dir;
  std::unique_ptr<jsonStore> store;
};

TEST_F(HistoryTest, EachChangeIsOneLineHoldingTheWholeChange) {
  addHosts({"s1"});
  Host s1 = *store->Get("s1").host;
  auto h = attach();

  // Texts that must not break the line: a newline, a line separator, quotes,
  // HTML characters.
  Desired d;
  d.TargetVersion = "v\n2";
  d.KioskURL = "http://kiosk/?a=\"b\"&c=<d>\xe2\x80\xa8\r";
  d.RebootAt = *lib::parseRFC3339("2026-07-04T02:24:57.5+02:00");
  d.Drain = true;
  d.UpdatedBy = "ali\nce";
  auto r = store->SetDesiredAs("s1", d, ChangeMeta{"192.0.2.7:4444", ""});
  ASSERT_TRUE(r && r->lookup.found);
  const Desired after = r->lookup.host->Desired;

  Host s2 = hostWith("s2", "0.2");
  ASSERT_TRUE(store->UpsertAs(&s2, "seed", "seed", ChangeMeta{}));
  auto bulk = store->SetDesiredMany(BulkSelection{{"s2", "s1"}, {}, {}}, desired("0.3", "bob"),
                                    ChangeMeta{"192.0.2.8:5555", "b-7"});
  ASSERT_TRUE(bulk);
  ASSERT_EQ(bulk->updated.size(), 2u);

  const auto lines = linesOf(activity());
  ASSERT_EQ(lines.size(), 4u);
  const auto all = entriesOf(activity());
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].seq, i + 1);

  const ActivityEntry& set = all[0];
  EXPECT_EQ(set.action, "set_desired");
  EXPECT_EQ(set.serial, "s1");
  EXPECT_EQ(set.by, "ali\nce");
  EXPECT_EQ(set.peer, "192.0.2.7:4444");
  EXPECT_EQ(set.save, set.seq);
  EXPECT_EQ(set.before, s1.Desired);
  EXPECT_EQ(set.after, after);
  ASSERT_TRUE(set.after->RebootAt);
  EXPECT_EQ(set.after->RebootAt->offsetSeconds, 7200);
  // The same instant, written the same way, as updated_at.
  EXPECT_EQ(set.at, after.UpdatedAt);
  const std::string stamp = *lib::formatRFC3339(after.UpdatedAt);
  EXPECT_NE(lines[0].find("\"at\":\"" + stamp + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"updated_at\":\"" + stamp + "\""), std::string::npos) << lines[0];

  const ActivityEntry& seed = all[1];
  EXPECT_EQ(seed.action, "seed");
  EXPECT_EQ(seed.by, "seed");
  EXPECT_EQ(seed.peer, "");
  EXPECT_FALSE(seed.before);
  EXPECT_NE(lines[1].find("\"before\":null"), std::string::npos) << lines[1];
  EXPECT_EQ(seed.after->TargetVersion, "0.2");

  // A bulk change: one entry per host, in selection order, one save, one batch.
  for (const ActivityEntry* e : {&all[2], &all[3]}) {
    EXPECT_EQ(e->batch, "b-7");
    EXPECT_EQ(e->save, all[2].seq);
    EXPECT_EQ(e->at, all[2].at);
    EXPECT_EQ(e->by, "bob");
    EXPECT_EQ(e->after->TargetVersion, "0.3");
  }
  EXPECT_EQ(all[2].serial, "s2");
  EXPECT_EQ(all[2].before->TargetVersion, "0.2");
  EXPECT_EQ(all[3].serial, "s1");
  EXPECT_EQ(all[3].before, after);

  // A page gives back exactly what the file holds.
  auto page = h->query(ActivityQuery{});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 4u);
  EXPECT_FALSE(page->next);
  EXPECT_EQ(seqsOf(page->items), (std::vector<uint64_t>{4, 3, 2, 1}));
  for (const auto& item : page->items) {
    EXPECT_EQ(item.applied, true);
    EXPECT_EQ(*encodeEntryLine(item.entry), *encodeEntryLine(all[item.entry.seq - 1]));
  }
}

TEST_F(HistoryTest, ARetriedChangeIsMarkedSo) {
  auto h = open();
  Change c{"set_desired", "s1", desired("1"), desired("2"), Timestamp::now(), "alice", {}};
  c.retried = true;
  ASSERT_TRUE(h->prepare(std::span<const Change>(&c, 1)));
  h->committed(std::span<const Change>(&c, 1), {});
  auto all = entriesOf(activity());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].retried);
  EXPECT_NE(linesOf(activity())[0].find("\"retried\":true"), std::string::npos);
}

// About 2,000 entries by three administrators on five hosts, in saves of one
// to ten changes: seeds, changes whose `at` runs backwards now and then, and
// saves that failed (each entry followed by its marker). Read with every
// filter and page size, the pages together are exactly the matching entries
// of the file, newest first. Read three ways: by the history that wrote
// them, by one opened on the files once its index is built, and by one whose
// index is still being built, whose pages end early.
TEST_F(HistoryTest, PagesNeverRepeatOrSkipAnEntry) {
  const std::vector<std::string> serials{"s0", "s1", "s2", "s3", "s4"};
  const std::vector<std::string> admins{"alice", "bob", "carol"};
  const Timestamp start = *lib::parseRFC3339("2026-03-01T00:00:00Z");
  auto live = open();
  int n = 0;
  for (const auto& s : serials) {
    Change c{"seed", s, std::nullopt, desired("0"), start, "seed", {}};
    ASSERT_TRUE(live->prepare(std::span<const Change>(&c, 1)));
    live->committed(std::span<const Change>(&c, 1), {});
  }
  for (int save = 0; save < 400; ++save) {
    std::vector<Change> cs;
    for (int k = 0; k <= save % 10; ++k, ++n) {
      // Mostly later and later, sometimes a little earlier than the one before.
      const Timestamp at = start.plusSeconds(n % 17 == 0 ? n - 5 : n);
      cs.push_back(Change{"set_desired", serials[static_cast<size_t>(n * 7) % serials.size()], desired("b"),
                          desired(std::to_string(n)), at, admins[static_cast<size_t>(n) % admins.size()],
                          ChangeMeta{"10.0.0.1:1", save % 3 ? "" : "batch"}});
    }
    ASSERT_TRUE(live->prepare(cs));
    live->committed(cs, save % 37 == 5 ? Result<void>(lib::fail("disk on fire")) : Result<void>());
  }
  const auto all = entriesOf(activity());
  ASSERT_GT(all.size(), 2000u);
  std::set<uint64_t> failed;
  for (const auto& e : all) {
    if (e.isMarker()) failed.insert(e.ref);
  }
  ASSERT_GT(failed.size(), 10u);
  const Timestamp since = start.plusSeconds(400), until = start.plusSeconds(1600);

  struct Row {
    const char* name;
    ActivityQuery q;
  };
  auto only = [](auto fill) {
    ActivityQuery q;
    fill(q);
    return q;
  };
  Row rows[] = {
      {"everything", {}},
      {"one serial", only([](ActivityQuery& q) { q.serial = "s2"; })},
      {"one administrator", only([](ActivityQuery& q) { q.by = "bob"; })},
      {"seeds", only([](ActivityQuery& q) { q.action = "seed"; })},
      {"markers", only([](ActivityQuery& q) { q.action = std::string(kActionNotApplied); })},
      {"since", only([&](ActivityQuery& q) { q.since = since; })},
      {"until", only([&](ActivityQuery& q) { q.until = until; })},
      {"serial and administrator in a window",
       only([&](ActivityQuery& q) { q.serial = "s1", q.by = "alice", q.since = since, q.until = until; })},
      {"an administrator with no entries", only([](ActivityQuery& q) { q.by = "zed"; })},
      {"an unknown serial", only([](ActivityQuery& q) { q.serial = "nope"; })},
      {"below a cursor", only([](ActivityQuery& q) { q.before = 777; })},
  };
  auto expected = [&](const ActivityQuery& q) {
    std::vector<uint64_t> out;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (q.serial && it->serial != *q.serial) continue;
      if (q.by && it->by != *q.by) continue;
      if (q.action && it->action != *q.action) continue;
      if (q.since && it->at.before(*q.since)) continue;
      if (q.until && !it->at.before(*q.until)) continue;
      if (it->seq >= q.before) continue;
      out.push_back(it->seq);
    }
    return out;
  };
  // Pages that ended early: fewer entries than asked for, and a next.
  int early = 0;
  auto check = [&](History& h, const char* how, const std::vector<size_t>& limits) {
    for (const Row& row : rows) {
      for (size_t limit : limits) {
        SCOPED_TRACE(std::string(how) + ", " + row.name + ", limit " + std::to_string(limit));
        ActivityQuery q = row.q;
        q.limit = limit;
        std::vector<ActivityItem> got;
        for (;;) {
          auto page = h.query(q);
          ASSERT_TRUE(page) << page.error().message();
          for (auto& i : page->items) got.push_back(std::move(i));
          if (!page->next) break;
          if (page->items.size() < limit) ++early;
          q.before = *page->next;
        }
        EXPECT_EQ(seqsOf(got), expected(row.q));
        for (const auto& item : got) {
          if (item.entry.isMarker()) {
            EXPECT_FALSE(item.applied);
          } else {
            EXPECT_EQ(item.applied, !failed.contains(item.entry.seq)) << item.entry.seq;
          }
        }
      }
    }
  };
  check(*live, "as written", {1, 7, 100, 1000});
  EXPECT_EQ(early, 0);

  // New entries arriving between pages never show up in later ones.
  {
    ActivityQuery q;
    q.limit = 250;
    int late = 0;
    Desired last;
    auto got = allPages(*live, q, [&] {
      last = desired("late" + std::to_string(late++));
      Change c{"set_desired", "s3", desired("x"), last, Timestamp::now(), "dave", {}};
      ASSERT_TRUE(live->prepare(std::span<const Change>(&c, 1)));
      live->committed(std::span<const Change>(&c, 1), {});
    });
    EXPECT_EQ(seqsOf(got), expected(ActivityQuery{}));
    EXPECT_GT(late, 5);
    // The inventory holds the last of them, so opening marks nothing.
    Host s3 = hostWith("s3", "");
    s3.Desired = last;
    ASSERT_TRUE(store->Upsert(&s3));
  }
  live.reset();
  // Those late entries are in the file now; the rows leave them out.
  for (Row& row : rows) row.q.before = std::min(row.q.before, all.back().seq + 1);

  {
    auto built = open();
    ASSERT_TRUE(built->waitIndexed(10s));
    check(*built, "index built", {1, 7, 1000});
    EXPECT_EQ(early, 0);
  }
  {
    HistoryOptions o;
    o.indexPause = 20ms;  // 1,024 lines each 20 ms: pages meet the part not yet read
    o.indexWait = 1ms;
    auto building = open(o);
    check(*building, "index being built", {7, 1000});
    EXPECT_GT(early, 0);
  }
}

TEST_F(HistoryTest, RotatesPastTheLimitKeepingTwoFiles) {
  addHosts({"a", "b"});
  constexpr uint64_t kLimit = 2000;
  HistoryOptions o;
  o.maxBytes = kLimit;
  auto h = attach(o);
  for (int i = 0; i < 20; ++i) set(i % 2 ? "a" : "b", "v" + std::to_string(i));

  // A cursor from before the next rotations.
  ActivityQuery q;
  q.limit = 3;
  auto first = h->query(q);
  ASSERT_TRUE(first && first->next);
  EXPECT_EQ(seqsOf(first->items), (std::vector<uint64_t>{20, 19, 18}));
  for (int i = 20; i < 40; ++i) set(i % 2 ? "a" : "b", "v" + std::to_string(i));

  EXPECT_LE(readTextFile(activity()).size(), kLimit);
  EXPECT_LE(readTextFile(activity() + ".1").size(), kLimit);
  EXPECT_GT(readTextFile(activity() + ".1").size(), kLimit / 2);
  std::set<std::string> names;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) names.insert(f.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"activity.jsonl", "activity.jsonl.1", "inventory.json"}));
  EXPECT_GE(h->stats().rotations, 2u);

  // What is kept is the newest entries, one run of seqs.
  const auto kept = entriesOf(activity());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().seq, 40u);
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].seq, kept[i - 1].seq + 1);
  std::vector<uint64_t> newestFirst;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) newestFirst.push_back(it->seq);
  EXPECT_EQ(seqsOf(allPages(*h, ActivityQuery{})), newestFirst);
  EXPECT_EQ(
      seqsOf(allPages(*h, query("a", 2))).size(),
      static_cast<size_t>(std::count_if(kept.begin(), kept.end(), [](auto& e) { return e.serial == "a"; })));

  // The old cursor goes on below where it was, with what is still kept.
  q.before = *first->next;
  std::vector<uint64_t> rest;
  for (uint64_t s : newestFirst) {
    if (s < *first->next) rest.push_back(s);
  }
  EXPECT_EQ(seqsOf(allPages(*h, q)), rest);

  // Reopened, the history reads both files and the seq goes on.
  h.reset();
  reopenStore();
  h = attach(o);
  ASSERT_TRUE(h->waitIndexed(10s));
  EXPECT_EQ(seqsOf(allPages(*h, query(std::nullopt, 4))), newestFirst);
  set("a", "after reopening");
  EXPECT_EQ(entriesOf(activity()).back().seq, 41u);
}

TEST_F(HistoryTest, SettingsFromTheEnvironment) {
  struct Row {
    const char* inventory;
    const char* activity;             // null: unset
    const char* max;                  // null: unset
    std::optional<std::string> path;  // nullopt: no history
    uint64_t maxBytes = 64ull << 20;
    const char* error = nullptr;
  };
  const Row rows[] = {
      {"/var/lib/korvane/inventory.json", nullptr, nullptr, "/var/lib/korvane/activity.jsonl"},
      {"inventory.json", nullptr, nullptr, "activity.jsonl"},
      {"/inventory.json", nullptr, nullptr, "/activity.jsonl"},
      {"/x/inventory.json", "", "", "/x/activity.jsonl"},
      // Another inventory in the same folder has a history of its own.
      {"/x/lab.json", nullptr, nullptr, "/x/lab.activity.jsonl"},
      {"/x/fleet-b", nullptr, nullptr, "/x/fleet-b.activity.jsonl"},
      {"lab.json", nullptr, nullptr, "lab.activity.jsonl"},
      {"/x/inventory.json", "/var/log/k/changes.jsonl", nullptr, "/var/log/k/changes.jsonl"},
      {"/x/inventory.json", "off", nullptr, std::nullopt},
      {"/x/inventory.json", "OFF", nullptr, "OFF"},  // only the exact value
      {"", nullptr, nullptr, std::nullopt},          // an inventory in memory
      {"/x/inventory.json", nullptr, "4096", "/x/activity.jsonl", 4096},
      {"/x/inventory.json", nullptr, "0", std::nullopt, 0, "KORVANE_ACTIVITY_MAX_BYTES"},
      {"/x/inventory.json", nullptr, "-5", std::nullopt, 0, "KORVANE_ACTIVITY_MAX_BYTES"},
      {"/x/inventory.json", nullptr, "64MiB", std::nullopt, 0, "KORVANE_ACTIVITY_MAX_BYTES"},
      {"/x/inventory.json", nullptr, " 5", std::nullopt, 0, "KORVANE_ACTIVITY_MAX_BYTES"},
      {"/x/inventory.json", nullptr, "99999999999999999999", std::nullopt, 0, "KORVANE_ACTIVITY_MAX_BYTES"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.inventory) + " / " + (row.activity ? row.activity : "(unset)") + " / " +
                 (row.max ? row.max : "(unset)"));
    if (row.activity)
      ::setenv("KORVANE_ACTIVITY", row.activity, 1);
    else
      ::unsetenv("KORVANE_ACTIVITY");
    if (row.max)
      ::setenv("KORVANE_ACTIVITY_MAX_BYTES", row.max, 1);
    else
      ::unsetenv("KORVANE_ACTIVITY_MAX_BYTES");
    auto o = historyOptionsFromEnv(row.inventory);
    if (row.error) {
      ASSERT_FALSE(o);
      EXPECT_NE(o.error().message().find(row.error), std::string::npos) << o.error().message();
      EXPECT_NE(o.error().message().find(row.max), std::string::npos) << o.error().message();
      continue;
    }
    ASSERT_TRUE(o) << o.error().message();
    ASSERT_EQ(o->has_value(), row.path.has_value());
    if (!row.path) continue;
    EXPECT_EQ((*o)->path, *row.path);
    EXPECT_EQ((*o)->maxBytes, row.maxBytes);
  }
  ::unsetenv("KORVANE_ACTIVITY");
  ::unsetenv("KORVANE_ACTIVITY_MAX_BYTES");
}

// Files may not grow past a limit set on this process, so the next append
// fails partway, the way a full disk fails it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit l = old_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

// A write cut short (the file may not grow) or a flush that fails (the disk
// reports an I/O error, which the flush runs into while the store writes the
// inventory).
TEST_F(HistoryTest, AnEntryThatCannotBeWrittenRefusesItsChange) {
  addHosts({"a", "b"});
  std::atomic<bool> failFlush{false};
  HistoryOptions o;
  o.flush = [&](int fd) { return failFlush ? EIO : ::fdatasync(fd) == 0 ? 0 : errno; };
  auto h = attach(o);
  for (int i = 0; i < 5; ++i) set("a", "v" + std::to_string(i));
  const std::string inventoryBefore = readTextFile(inventory());
  const std::string activityBefore = readTextFile(activity());
  const Lookup a = store->Get("a"), b = store->Get("b");

  struct Row {
    const char* name;
    std::function<Result<void>()> change;
  };
  const Row rows[] = {
      {"one host",
       [&]() -> Result<void> {
         auto r = store->SetDesiredAs("a", desired("refused"), {});
         if (!r) return lib::fail(r.error());
         return {};
       }},
      {"a bulk change",
       [&]() -> Result<void> {
         auto r = store->SetDesiredMany(BulkSelection{{"a", "b"}, {}, {}}, desired("refused"), {});
         if (!r) return lib::fail(r.error());
         return {};
       }},
      {"a seed",
       [&]() -> Result<void> {
         Host c = hostWith("c", "1");
         return store->UpsertAs(&c, "seed", "seed", {});
       }},
  };
  struct Failure {
    const char* name;
    std::function<Result<void>(const Row&)> run;
    std::string error;
  };
  const Failure failures[] = {
      {"the write cut short",
       [&](const Row& row) {
         // Room for part of a line, not all of it.
         FileSizeLimit limit(activityBefore.size() + 40);
         return row.change();
       },
       "write " + activity() + ": file too large"},
      {"the flush failing",
       [&](const Row& row) {
         failFlush = true;
         auto r = row.change();
         failFlush = false;
         return r;
       },
       lib::pathError("sync", activity(), EIO).message()},
  };
  for (const Failure& failure : failures) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(failure.name) + ", " + row.name);
      Result<void> r = failure.run(row);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), failure.error);
      EXPECT_EQ(readTextFile(inventory()), inventoryBefore);
      EXPECT_FALSE(std::filesystem::exists(inventory() + ".tmp"));
      EXPECT_EQ(readTextFile(activity()), activityBefore);
      EXPECT_EQ(store->Get("a").host, a.host);
      EXPECT_EQ(store->Get("b").host, b.host);
      EXPECT_FALSE(store->Get("c").found);
    }
  }
  EXPECT_EQ(h->stats().failedAppends, 6u);
  EXPECT_EQ(h->stats().markers, 0u);

  // Nothing of the refused changes is shown, and the next change goes on
  // from the last seq written.
  EXPECT_EQ(seqsOf(allPages(*h, ActivityQuery{})), (std::vector<uint64_t>{5, 4, 3, 2, 1}));
  set("b", "accepted");
  auto all = entriesOf(activity());
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.back().seq, 6u);
  EXPECT_EQ(all.back().after->TargetVersion, "accepted");
}

// The entry's flush runs while the store writes the inventory's new file,
// and the store puts that file in place only once the flush is done.
TEST_F(HistoryTest, TheEntrysFlushRunsBesideTheInventoryWrite) {
  addHosts({"a"});
  std::atomic<bool> sawNewFile{false}, inPlaceEarly{false};
  HistoryOptions o;
  o.flush = [&](int fd) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(inventory() + ".tmp") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    sawNewFile = std::filesystem::exists(inventory() + ".tmp");
    // The store waits for this flush before the rename.
    std::this_thread::sleep_for(50ms);
    inPlaceEarly = readTextFile(inventory()).find("beside") != std::string::npos;
    return ::fdatasync(fd) == 0 ? 0 : errno;
  };
  auto h = attach(o);
  set("a", "beside");
  EXPECT_TRUE(sawNewFile);
  EXPECT_FALSE(inPlaceEarly);
  EXPECT_NE(readTextFile(inventory()).find("beside"), std::string::npos);
  const auto all = entriesOf(activity());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].after->TargetVersion, "beside");
  EXPECT_EQ(seqsOf(allPages(*h, ActivityQuery{})), (std::vector<uint64_t>{1}));
}

TEST_F(HistoryTest, AFailedSaveLeavesItsEntryMarkedNotApplied) {
  addHosts({"a"});
  auto h = attach();
  set("a", "kept");
  ASSERT_TRUE(std::filesystem::create_directory(inventory() + ".tmp"));
  auto failed = store->SetDesiredAs("a", desired("failed", "bob"), ChangeMeta{"10.1.1.1:9", ""});
  ASSERT_FALSE(failed);
  std::filesystem::remove(inventory() + ".tmp");

  auto all = entriesOf(activity());
  ASSERT_EQ(all.size(), 3u);
  const ActivityEntry& marker = all[2];
  EXPECT_TRUE(marker.isMarker());
  EXPECT_EQ(marker.ref, 2u);
  EXPECT_EQ(marker.serial, "a");
  EXPECT_EQ(marker.by, "bob");
  EXPECT_EQ(marker.peer, "10.1.1.1:9");
  EXPECT_EQ(marker.reason, "persist failed: " + failed.error().message());
  EXPECT_EQ(marker.save, 0u);
  EXPECT_FALSE(marker.after);

  auto applied = [](History& x) {
    std::vector<std::pair<uint64_t, std::optional<bool>>> out;
    for (const auto& i : allPages(x, ActivityQuery{})) out.emplace_back(i.entry.seq, i.applied);
    return out;
  };
  const std::vector<std::pair<uint64_t, std::optional<bool>>> want{{3, std::nullopt}, {2, false}, {1, true}};
  EXPECT_EQ(applied(*h), want);
  EXPECT_EQ(h->stats().markers, 1u);

  // A restart reads the marker back and marks nothing more.
  h.reset();
  reopenStore();
  h = attach();
  ASSERT_TRUE(h->waitIndexed(10s));
  EXPECT_EQ(applied(*h), want);
  EXPECT_EQ(entriesOf(activity()).size(), 3u);
}

// Another observer that refuses a save the history has already written.
class Refuser final : public ChangeObserver {
 public:
  Result<void> prepare(std::span<const Change>) override { return lib::fail("metrics: refused"); }
  void committed(std::span<const Change>, const Result<void>&) override { ++committedCalls; }
  int committedCalls = 0;
};

TEST_F(HistoryTest, ASaveRefusedByAnotherObserverIsMarkedNotApplied) {
  addHosts({"a"});
  auto h = open();
  auto refuser = std::make_shared<Refuser>();
  auto chain = std::make_shared<ObserverChain>();
  chain->add(h);
  chain->add(refuser);
  store->setObserver(chain);
  auto r = store->SetDesiredAs("a", desired("x"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "metrics: refused");
  EXPECT_EQ(refuser->committedCalls, 0);
  EXPECT_EQ(store->Get("a").host->Desired.TargetVersion, "0.1");
  auto all = entriesOf(activity());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[1].isMarker());
  EXPECT_EQ(all[1].reason, "persist failed: metrics: refused");
}

// What a crash can leave, made by hand: the history's own prepare() (and
// committed()) with the inventory file written, or not, in between. Opening
// the history again must mark exactly the entries whose change the inventory
// does not hold, once.
TEST_F(HistoryTest, OpeningAfterACrashMarksTheEntriesTheInventoryDoesNotHold) {
  struct Row {
    const char* name;
    // Drives the history and the store; returns the seqs to be marked.
    std::function<std::set<uint64_t>(History&, jsonStore&)> crash;
    std::string tail = {};  // bytes a cut-off write left after the lines
  };
  auto change = [](const std::string& serial, const std::string& version) {
    Desired after = desired(version);
    after.UpdatedAt = Timestamp::now();
    return Change{"set_desired", serial, desired("0.1"), after, after.UpdatedAt, "alice", {}};
  };
  // The store writes `c`'s after as the inventory would have it.
  auto save = [](jsonStore& s, const Change& c) {
    Host x = *s.Get(c.serial).host;
    x.Desired = c.after;
    ASSERT_TRUE(s.Upsert(&x));
  };
  auto prepare = [](History& h, std::vector<Change> cs) {
    EXPECT_TRUE(h.prepare(cs));
    return cs;
  };
  const Row rows[] = {
      {"entry written, inventory not",
       [&](History& h, jsonStore&) {
         prepare(h, {change("a", "1")});
         return std::set<uint64_t>{1};
       }},
      {"inventory written, answer not sent",
       [&](History& h, jsonStore& s) {
         auto cs = prepare(h, {change("a", "1")});
         save(s, cs[0]);
         return std::set<uint64_t>{};
       }},
      {"a bulk change cut off before the inventory",
       [&](History& h, jsonStore&) {
         prepare(h, {change("a", "1"), change("b", "1"), change("c", "1")});
         return std::set<uint64_t>{1, 2, 3};
       }},
      {"a saved change, then one cut off",
       [&](History& h, jsonStore& s) {
         auto cs = prepare(h, {change("a", "1")});
         save(s, cs[0]);
         h.committed(cs, {});
         prepare(h, {change("b", "2")});
         return std::set<uint64_t>{2};
       }},
      {"one host twice in one save, the inventory holds the second",
       [&](History& h, jsonStore& s) {
         auto cs = prepare(h, {change("a", "1"), change("a", "2")});
         save(s, cs[1]);
         return std::set<uint64_t>{};
       }},
      {"a failed save, already marked",
       [&](History& h, jsonStore&) {
         auto cs = prepare(h, {change("a", "1")});
         h.committed(cs, lib::fail("disk on fire"));
         return std::set<uint64_t>{1};  // by the marker written then
       }},
      {"a host added but not saved",
       [&](History& h, jsonStore&) {
         Change c{"seed", "new", std::nullopt, desired("0"), Timestamp::now(), "seed", {}};
         prepare(h, {c});
         return std::set<uint64_t>{1};
       }},
      {"a line cut off after a saved change",
       [&](History& h, jsonStore& s) {
         auto cs = prepare(h, {change("a", "1")});
         save(s, cs[0]);
         h.committed(cs, {});
         return std::set<uint64_t>{};
       },
       R"({"seq":2,"save":2,"at":"2026-)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(activity());
    std::filesystem::remove(inventory());
    reopenStore();
    addHosts({"a", "b", "c"});
    std::set<uint64_t> want;
    {
      auto h = open();
      want = row.crash(*h, *store);
    }
    const auto before = entriesOf(activity());
    if (!row.tail.empty()) {
      std::string text = readTextFile(activity()) + row.tail;
      ASSERT_TRUE(writeTextFile(activity(), text));
    }

    for (int restart = 0; restart < 2; ++restart) {
      SCOPED_TRACE(restart == 0 ? "first restart" : "second restart");
      reopenStore();
      auto h = open();
      ASSERT_TRUE(h->waitIndexed(10s));
      const auto all = entriesOf(activity());
      std::set<uint64_t> marked;
      for (const auto& e : all) {
        if (e.isMarker()) {
          EXPECT_TRUE(marked.insert(e.ref).second) << "marked twice: " << e.ref;
        }
      }
      EXPECT_EQ(marked, want);
      for (const auto& item : allPages(*h, ActivityQuery{})) {
        if (!item.entry.isMarker()) {
          EXPECT_EQ(item.applied, !want.contains(item.entry.seq)) << item.entry.seq;
        }
      }
      // Nothing but markers was added, after the lines that were there.
      ASSERT_GE(all.size(), before.size());
      for (size_t i = 0; i < all.size(); ++i) {
        if (i < before.size()) {
          EXPECT_EQ(all[i].seq, before[i].seq);
        } else
          EXPECT_TRUE(all[i].isMarker());
      }
    }
    // The seq goes on after the last line (the cut-off one is gone).
    reopenStore();
    auto h = attach();
    set("c", "next");
    const auto all = entriesOf(activity());
    EXPECT_EQ(all.back().seq, all.size());
  }
}

// Writers, readers and rotations at once (run under ThreadSanitizer too):
// every page is newest first with no entry twice, and the files end up with
// one line per change.
TEST_F(HistoryTest, ManyWritersAndReadersAtOnce) {
  const std::vector<std::string> serials{"a", "b", "c", "d"};
  addHosts(serials);
  HistoryOptions o;
  o.maxBytes = 16 << 10;
  auto h = attach(o);
  constexpr int kWriters = 4, kEach = 40;
  std::atomic<bool> done{false};
  std::atomic<int> pages{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store->SetDesiredAs(serials[static_cast<size_t>(w + i) % serials.size()],
                                     desired(std::to_string(i), "w" + std::to_string(w)), {});
        EXPECT_TRUE(r);
      }
    });
  }
  for (int rd = 0; rd < 2; ++rd) {
    threads.emplace_back([&, rd] {
      while (!done) {
        ActivityQuery q;
        q.limit = 5;
        if (rd == 1) q.serial = "b";
        std::set<uint64_t> seen;
        uint64_t last = UINT64_MAX;
        for (const auto& item : allPages(*h, q)) {
          EXPECT_LT(item.entry.seq, last);
          last = item.entry.seq;
          EXPECT_TRUE(seen.insert(item.entry.seq).second);
          if (rd == 1) {
            EXPECT_EQ(item.entry.serial, "b");
          }
        }
        ++pages;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(pages.load(), 0);
  EXPECT_EQ(h->stats().entries, static_cast<uint64_t>(kWriters * kEach));
  EXPECT_GE(h->stats().rotations, 1u);
  const auto kept = entriesOf(activity());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back().seq, static_cast<uint64_t>(kWriters * kEach));
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i].seq, kept[i - 1].seq + 1);
}

}  // namespace
}  // namespace korvane
