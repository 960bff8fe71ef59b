// The fleet routes driven directly: the summary's counts, filters and pages
// (with changes between pages), the bulk change (by serials, by where, a
// failed save, preconditions, bad bodies) and the cross-site guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "korvane/admin.h"
#include "korvane/cross_site.h"
#include "korvane/fleet.h"
#include "korvane/store.h"
#include "support/tempdir.h"

namespace korvane {
namespace {

using lib::http::Request;
using lib::http::TLSState;

// What a handler sent: headers as they were when the status went out, the
// status and the body.
class RecordingWriter final : public lib::http::ResponseWriter {
 public:
  lib::http::Headers& header() override { return live_; }
  // The first status wins, as on a real connection: a second call changes neither status nor the
  // saved headers. The copy into sent is what lets a test see that a header set after this point
  // would not have gone out.
  void writeHeader(int code) override {
    if (status) return;
    status = code;
    sent = live_;
  }
  Result<size_t> write(std::string_view data) override {
    // A body written without a status implies 200, so a handler that skips writeHeader still gets
    // its headers saved here, before the first bytes are added.
    if (!status) writeHeader(200);
    body += data;
    return data.size();
  }
  void requestTooLarge() override { tooLarge = true; }

  // Empty until something is sent, so a test can tell "the handler answered nothing" from any real
  // status. The cross-site test relies on this for requests that may proceed.
  std::optional<int> status;
  lib::http::Headers sent;
  std::string body;
  // Set by requestTooLarge alone. BadBodiesAreRefusedBeforeAnythingChanges expects it for the one
  // row whose body passes the limit.
  bool tooLarge = false;

 private:
  lib::http::Headers live_;
};

// A request body handed out at most `step` bytes a read; remembers how far
// it was read.
class ScriptedBody final : public lib::http::Body {
 public:
  explicit ScriptedBody(std::string text, size_t step = 4096) : text_(std::move(text)), step_(step) {}
  Result<size_t> read(std::span<char> buf) override {
    // The smallest of the caller's room, the step and what is left. pos_ never passes
    // text_.size(), so the subtraction cannot wrap, and once the text is used up n is 0, which
    // stands for the end of the body.
    size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Bytes handed out so far, not bytes parsed: a reader that takes a whole step counts all of it,
  // even if the JSON value ended earlier.
  size_t consumed() const { return pos_; }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

// Keeps every change it is shown.
class RecordingObserver final : public ChangeObserver {
 public:
  // Returning success lets the change go ahead. Changes are copied one by one, since the span
  // belongs to the caller, so a bulk change of two hosts adds two entries.
  Result<void> prepare(std::span<const Change> changes) override {
    for (const Change& c : changes) seen.push_back(c);
    return {};
  }
  void committed(std::span<const Change>, const Result<void>&) override {}
  std::vector<Change> seen;
};

std::string lowered(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The message goes in as it is, with no JSON escaping. A row whose message holds quotes must
// therefore write them already escaped, as the "got \"yes\"" rows do.
std::string errorBody(std::string_view msg) { return "{\n  \"error\": \"" + std::string(msg) + "\"\n}\n"; }

// Taken once for the whole program, so that hosts made at different moments still compare exactly.
// parseHostQuery is handed this same instant; the handlers are not, so ages tested through them
// keep minutes of distance from the thresholds.
const Timestamp kNow = Timestamp::now();

// A host with the fields the filters look at.
struct Facts {
  std::string serial;
  bool online = true;
  int64_t seenAgo = 0;  // seconds before kNow
  std::string image = "0.5.0";
  std::string target = "0.5.0";
  std::string location = "Foyer";
  bool drain = false;
  std::optional<int64_t> rebootIn = std::nullopt;  // seconds after kNow
  std::string name = "";
  std::string assetTag = "";
  bool nqn = true;  // whether the host has a hostnqn
};

// Turns the offsets in Facts into absolute times around kNow. For example seenAgo = 600 gives a
// LastSeen ten minutes before kNow, and rebootIn = -600 a reboot time ten minutes in the past.
Host make(const Facts& s) {
  Host h;
  h.Identity.CertSerial = s.serial;
  // The serial is part of the hostnqn, so a search for "host-g" finds g through this field. The
  // hyphens here are also why a search for "-" finds each fixture host that has a hostnqn.
  if (s.nqn) h.Identity.Hostnqn = "nqn.2026-06.lab:host-" + s.serial;
  h.Identity.StarshipName = s.name;
  h.Binding.AssetTag = s.assetTag;
  h.Binding.Location = s.location;
  h.Version.ImageVersion = s.image;
  h.Desired.TargetVersion = s.target;
  h.Desired.Drain = s.drain;
  // Without rebootIn the field keeps its default, which differs from a reboot time that has
  // passed.
  if (s.rebootIn) h.Desired.RebootAt = kNow.plusSeconds(*s.rebootIn);
  h.Online = s.online;
  h.LastSeen = kNow.plusSeconds(-s.seenAgo);
  h.FirstSeen = kNow.plusSeconds(-86400);
  return h;
}

void add(Store& store, const Facts& s) {
  Host h = make(s);
  // A failed ASSERT returns from add only, not from the test that called it: the failure is
  // recorded and the caller goes on.
  ASSERT_TRUE(store.Upsert(&h));
}

// The query is the raw text, without a question mark and still percent-encoded, so the code under
// test does the decoding.
Request get(std::string query) {
  Request r;
  r.method = "GET";
  r.rawQuery = std::move(query);
  return r;
}

// --- Summary ----------------------------------------------------------------------

TEST(FleetSummary, CountsOneHostInEachState) {
  auto store = std::make_shared<jsonStore>("");
  // Each host differs from the first in what its serial says, and the counts overlap. Drifted is
  // 2: "drifted" runs 0.4.0 against 0.5.0 and "stale" runs 0.5.0 against 0.6.0, while "offline"
  // has an empty target and does not count. Stale is 2: "offline" at 3600 s and "stale" at 1200 s.
  // A reboot time in the past is not pending, so that count is 1.
  add(*store, {.serial = "in-sync"});
  add(*store, {.serial = "offline", .online = false, .seenAgo = 3600, .image = "0.4.0", .target = ""});
  add(*store, {.serial = "drifted", .image = "0.4.0"});
  add(*store, {.serial = "draining", .drain = true});
  add(*store, {.serial = "reboot-soon", .rebootIn = 600});
  add(*store, {.serial = "rebooted", .rebootIn = -600});
  add(*store, {.serial = "stale", .seenAgo = 20 * 60, .target = "0.6.0"});
  server srv{{}, store};

  RecordingWriter w;
  Request r = get("");
  handleFleetSummary(srv, w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body, R"({
  "hosts": 7,
  "online": 6,
  "offline": 1,
  "draining": 1,
  "reboot_pending": 1,
  "drifted": 2,
  "stale": 2,
  "versions": {
    "0.4.0": 2,
    "0.5.0": 5
  },
  "targets": {
    "": 1,
    "0.5.0": 5,
    "0.6.0": 1
  }
}
)");

  // The stale threshold follows the parameter.
  struct Row {
    const char* query;
    int status;
    // A piece the body must contain, not the whole body; the same field serves counts and error
    // messages.
    std::string within;
  };
  // Ages are 0, 1200 and 3600 s. At 30m (1800 s) the offline host alone is stale, at 1h30m (5400
  // s) none is, and at 0s all seven are, as every last_seen lies before the handler's clock. The
  // summary takes no host filters, so online is refused as unknown.
  const Row rows[] = {
      {"stale=30m", 200, "\"stale\": 1,"},
      {"stale=1h30m", 200, "\"stale\": 0,"},
      {"stale=0s", 200, "\"stale\": 7,"},
      {"stale=15", 400, "stale: want a duration"},
      {"stale=1d", 400, "stale: want a duration"},
      {"stale=1m&stale=2m", 400, "stale: given more than once"},
      {"online=true", 400, "online: no such parameter"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    // A new writer for each row, since a RecordingWriter keeps the first status and adds to its
    // body.
    RecordingWriter rw;
    Request rr = get(row.query);
    handleFleetSummary(srv, rw, rr);
    EXPECT_EQ(rw.status, row.status);
    EXPECT_NE(rw.body.find(row.within), std::string::npos) << rw.body;
  }
}

TEST(FleetSummary, EmptyInventory) {
  auto store = std::make_shared<jsonStore>("");
  server srv{{}, store};
  RecordingWriter w;
  Request r = get("");
  handleFleetSummary(srv, w, r);
  // With no hosts, the two maps must still be present as empty objects, not null and not left out.
  EXPECT_EQ(w.body, R"({
  "hosts": 0,
  "online": 0,
  "offline": 0,
  "draining": 0,
  "reboot_pending": 0,
  "drifted": 0,
  "stale": 0,
  "versions": {},
  "targets": {}
}
)");
}

TEST(ParseDuration, FormsAndRefusals) {
  struct Row {
    const char* text;
    std::optional<int64_t> seconds;
  };
  // Units run from hours to seconds, each at most once, with whole numbers and small letters:
  // 1h0m5s is 3600 + 0 + 5 = 3605. The largest value taken is 1000000h, or 3600000000 s; one hour
  // more is refused, and so is 9999999999s, which is past that bound in seconds.
  const Row rows[] = {
      {"30s", 30},      {"15m", 900},     {"2h", 7200},       {"1h30m", 5400},   {"1h0m5s", 3605},
      {"0s", 0},        {"90m", 5400},    {"1000000h", 3600000000}, {"", std::nullopt},
      {"15", std::nullopt},   {"m", std::nullopt},      {"1d", std::nullopt},    {"30m1h", std::nullopt},
      {"1m1m", std::nullopt}, {"-5m", std::nullopt},    {"1.5h", std::nullopt},  {" 5m", std::nullopt},
      {"1000001h", std::nullopt}, {"9999999999s", std::nullopt}, {"5M", std::nullopt},
  };
  for (const Row& row : rows) {
    auto d = parseDuration(row.text);
    if (row.seconds) {
      ASSERT_TRUE(d) << row.text << ": " << d.error().message();
      EXPECT_EQ(*d, *row.seconds) << row.text;
    } else {
      EXPECT_FALSE(d) << row.text << " gave " << *d;
    }
  }
}

// --- Filters and pages ------------------------------------------------------------

// Nine hosts; in List() order: a b c d e (online, seen 0, 10, 10, 40 and
// 1800 s ago: b and c at the same instant), then f g h i (offline, 5, 7200,
// 7200 and 99999 s ago).
class FleetPages : public ::testing::Test {
 protected:
  // The hosts are picked so that each filter splits them. Drifted are b, f and i; d has no target
  // and e has a target equal to its old image, so neither counts. g has an empty location, and i
  // has no hostnqn.
  void SetUp() override {
    add(*store, {.serial = "a", .seenAgo = 0, .name = "Comet-Beacon", .assetTag = "TAG-7"});
    add(*store, {.serial = "b", .seenAgo = 10, .image = "0.4.0", .location = "Lab B"});
    add(*store, {.serial = "c", .seenAgo = 10, .drain = true});
    add(*store, {.serial = "d", .seenAgo = 40, .target = "", .location = "Lab B"});
    add(*store, {.serial = "e", .seenAgo = 30 * 60, .image = "0.4.0", .target = "0.4.0", .name = "orbo"});
    add(*store, {.serial = "f", .online = false, .seenAgo = 5, .image = "0.4.0", .name = "comet-2"});
    add(*store, {.serial = "g", .online = false, .seenAgo = 7200, .location = ""});
    add(*store, {.serial = "h", .online = false, .seenAgo = 7200, .drain = true, .assetTag = "tag-9"});
    add(*store, {.serial = "i", .online = false, .seenAgo = 99999, .image = "0.3.0", .target = "0.6.0", .nqn = false});
  }

  // Every page of `query` with `limit` hosts a page, as serials; with the
  // snapshot's search index or without.
  std::vector<std::vector<std::string>> pages(const std::string& query, size_t limit, bool indexed = false) {
    std::vector<std::vector<std::string>> out;
    std::optional<std::string> cursor;
    do {
      std::string qs = query + (query.empty() ? "" : "&") + "limit=" + std::to_string(limit);
      // The cursor is added without escaping, so this also depends on cursors holding only
      // characters that a query can carry as they are.
      if (cursor) qs += "&cursor=" + *cursor;
      auto q = parseHostQuery(qs, kNow);
      EXPECT_TRUE(q) << q.error().message();
      // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so
      // the loop is left by hand before q is dereferenced.
      if (!q) break;
      auto snap = store->Snap();
      // Without an index pageOf gets a null pointer and has to look through the hosts itself; both
      // ways must give the same pages.
      auto index = indexed ? searchIndexOf(snap) : nullptr;
      HostPage p = pageOf(*snap, *q, index.get());
      std::vector<std::string> serials;
      // The page holds plain pointers to entries, and snap ends with this turn of the loop, so the
      // serials are copied out here.
      for (const HostEntry* e : p.hosts) serials.push_back(e->serial);
      out.push_back(serials);
      // Nine hosts at one a page need nine turns. The bound of 20 ends the loop if a cursor should
      // ever lead back to where it came from.
      cursor = p.next;
    } while (cursor && out.size() < 20);
    return out;
  }

  static std::vector<std::string> joined(const std::vector<std::vector<std::string>>& ps) {
    std::vector<std::string> all;
    for (const auto& p : ps) all.insert(all.end(), p.begin(), p.end());
    return all;
  }

  std::shared_ptr<jsonStore> store = std::make_shared<jsonStore>("");
};

TEST_F(FleetPages, FiltersCombineAndPagesWalkTheSameList) {
  using V = std::vector<std::string>;
  struct Row {
    std::string query;
    V want;
  };
  // Stale looks at age alone: 15m is 900 s, which takes e (1800), g, h (7200) and i (99999) but
  // leaves the offline f at 5 s; 3h is 10800 s and leaves i. An empty target or location is a
  // value to match exactly, not an absent filter, so they select d and g.
  const Row rows[] = {
      {"", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"online=true", {"a", "b", "c", "d", "e"}},
      {"online=false", {"f", "g", "h", "i"}},
      {"drifted=true", {"b", "f", "i"}},
      {"drifted=false", {"a", "c", "d", "e", "g", "h"}},
      {"draining=true", {"c", "h"}},
      {"stale=15m", {"e", "g", "h", "i"}},
      {"stale=3h", {"i"}},
      {"version=0.4.0", {"b", "e", "f"}},
      {"target=0.5.0", {"a", "b", "c", "f", "g", "h"}},
      {"target=", {"d"}},
      {"location=Lab+B", {"b", "d"}},
      {"location=Lab%20B&online=true&drifted=true", {"b"}},
      {"location=", {"g"}},
      {"q=comet", {"a", "f"}},  // names, either case
      {"q=TaG", {"a", "h"}},    // asset tags
      {"q=host-g", {"g"}},      // hostnqn
      {"q=i", {"i"}},           // serial
      {"q=nothing-like-it", {}},
      {"q=%00", {}},     // the index's separator matches no field
      {"q=-7%00", {}},   // nor does a text across two fields
      {"q=-", {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {"online=false&stale=15m&draining=false", {"g", "i"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    // 1000 is the largest limit allowed and far above nine hosts, so this single page is the full
    // list that the smaller pages are compared with.
    auto whole = pages(row.query, 1000);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0], row.want);
    // Pages of 1 and 2, with the search index or without, give the same
    // hosts, each once, and a page is never empty unless the whole list is.
    for (auto [limit, indexed] : {std::pair<size_t, bool>{1, false}, {2, false}, {1, true}, {2, true}}) {
      SCOPED_TRACE(indexed ? "indexed" : "scanned");
      auto ps = pages(row.query, limit, indexed);
      EXPECT_EQ(joined(ps), row.want) << "limit " << limit;
      for (const auto& p : ps) {
        EXPECT_LE(p.size(), limit);
        if (!row.want.empty()) {
          EXPECT_FALSE(p.empty());
        }
      }
      // Rounded up: nine hosts at 2 a page are (9 + 1) / 2 = 5 pages. Six hosts at 2 must be
      // exactly 3, so a full last page may not hand out a cursor to an empty one. No match at all
      // still gives one page.
      EXPECT_EQ(ps.size(), std::max<size_t>(1, (row.want.size() + limit - 1) / limit));
    }
  }
}

TEST_F(FleetPages, HostsThatDoNotChangeBetweenPagesAreNeitherRepeatedNorSkipped) {
  // Leaves the boundary at c, online and seen 10 s ago, which shares its instant with b. The
  // cursor therefore has to name the host as well as the time.
  auto q1 = parseHostQuery("limit=3", kNow);
  ASSERT_TRUE(q1);
  auto first = pageOf(*store->Snap(), *q1);
  ASSERT_EQ(first.hosts.size(), 3u);  // a b c
  ASSERT_TRUE(first.next);

  // Between the two requests: a, on the first page, is seen again and
  // moves behind the boundary; d, after it, gets a new desired state, which
  // leaves its place; a new host comes in ahead of the boundary, another
  // behind it; f goes online and moves ahead of it; g is seen just now,
  // still offline.
  add(*store, {.serial = "a", .seenAgo = 35});
  // Only TargetVersion is set; online state and last_seen, which the list is ordered by, stay as
  // they were.
  Desired newTarget;
  newTarget.TargetVersion = "0.9.0";
  ASSERT_TRUE(store->SetDesired("d", newTarget));
  add(*store, {.serial = "new-ahead", .seenAgo = 1});
  add(*store, {.serial = "new-behind", .online = false, .seenAgo = 6});
  add(*store, {.serial = "f", .online = true, .seenAgo = 2});
  add(*store, {.serial = "g", .online = false, .seenAgo = 0});

  auto q2 = parseHostQuery("limit=1000&cursor=" + *first.next, kNow);
  ASSERT_TRUE(q2) << q2.error().message();
  auto second = pageOf(*store->Snap(), *q2);
  // The expected order is online hosts first, the latest seen leading: a (35 s), d (40) and e
  // (1800), then the offline ones: g (0), new-behind (6), h (7200) and i (99999).
  std::vector<std::string> got;
  for (const HostEntry* e : second.hosts) got.push_back(e->serial);
  // b and c are not repeated; d, e, h and i come once each; the hosts that
  // moved show where they now stand: a and g behind the boundary, f and the
  // first new host ahead of it (not shown).
  EXPECT_EQ(got, (std::vector<std::string>{"a", "d", "e", "g", "new-behind", "h", "i"}));
  EXPECT_FALSE(second.next);
}

TEST(FleetPagesTies, HostsSharingAPlaceArePagedByInventoryKey) {
  // Three inventory keys whose records carry one cert serial and one
  // last_seen (a file can hold that): List() may give them in any order;
  // pages take them by key, which the cursor names.
  Snapshot snap;
  // Builds an entry by hand, so that its inventory key can differ from the cert serial inside the
  // record. The text is the encoded host with a newline added, and encodeHost is expected to
  // succeed, since its result is used unchecked.
  auto entry = [](std::string key, Host h) {
    auto e = std::make_shared<HostEntry>();
    e->serial = std::move(key);
    e->host = std::move(h);
    auto text = encodeHost(*e->host);
    e->text = std::make_shared<const std::string>(*text + "\n");
    return e;
  };
  snap.hosts.push_back(entry("other", make({.serial = "other", .seenAgo = 1})));
  // The three keys go in as k2, k3, k1, out of order on purpose: pages that followed the
  // snapshot's order would not give k1 first.
  for (const char* key : {"k2", "k3", "k1"}) snap.hosts.push_back(entry(key, make({.serial = "same", .seenAgo = 5})));
  snap.hosts.push_back(entry("last", make({.serial = "last", .seenAgo = 9})));

  // The limits make a page end at different places within the tied group. At 2 the pages are other
  // k1, k2 k3, last; at 3 they are other k1 k2, k3 last.
  for (size_t limit : {1, 2, 3}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> got;
    std::optional<std::string> cursor;
    // Five hosts need at most five pages, so ten turns are enough, and a cursor that did not
    // advance would show as repeated keys instead of an endless loop.
    for (int i = 0; i < 10; ++i) {
      auto q = parseHostQuery("limit=" + std::to_string(limit) + (cursor ? "&cursor=" + *cursor : std::string()),
                              kNow);
      ASSERT_TRUE(q);
      auto p = pageOf(snap, *q);
      for (const HostEntry* e : p.hosts) got.push_back(e->serial);
      cursor = p.next;
      if (!cursor) break;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"other", "k1", "k2", "k3", "last"}));
  }
}

TEST_F(FleetPages, BadParametersAreRefusedByName) {
  // A genuine cursor, taken from the first page of one host. With nine hosts there is more to
  // come, so next has a value here.
  auto snapText = [&] {
    auto q = parseHostQuery("limit=1", kNow);
    return *pageOf(*store->Snap(), *q).next;
  }();
  // A cursor's text altered by one character still decodes only if it is
  // well-formed; one from outside never does.
  struct Row {
    std::string query;
    // Compared with the JSON body as written, so quotes within a message appear here with their
    // backslashes.
    std::string error;  // how the message starts
  };
  const Row rows[] = {
      {"online=yes", "online: want true or false, got \\\"yes\\\""},
      {"drifted=1", "drifted: want true or false"},
      {"draining=", "draining: want true or false"},
      {"stale=soon", "stale: want a duration such as 30s, 15m, 2h or 1h30m"},
      {"limit=0", "limit: want a whole number from 1 to 1000"},
      {"limit=1001", "limit: want a whole number from 1 to 1000"},
      {"limit=ten", "limit: want a whole number"},
      {"limit=-1", "limit: want a whole number"},
      {"cursor=", "cursor: not a cursor this service gave"},
      {"cursor=%21%21", "cursor: not a cursor this service gave"},
      {"cursor=" + snapText.substr(0, snapText.size() - 1), "cursor: not a cursor this service gave"},
      {"cursor=aGVsbG8gd29ybGQ", "cursor: not a cursor this service gave"},  // "hello world"
      {"sort=serial", "sort: no such filter"},
      {"online=true&online=true", "online: given more than once"},
      {"q=%zz", "q: invalid escape"},
  };
  server srv{{}, store};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    RecordingWriter w;
    Request r = get(row.query);
    handleFleetHosts(srv, w, r);
    EXPECT_EQ(w.status, 400);
    // Only the start is compared, so a row may give just the part of the message that names the
    // parameter and the complaint.
    EXPECT_TRUE(w.body.starts_with("{\n  \"error\": \"" + row.error)) << w.body;
  }
}

TEST_F(FleetPages, HostsAreWrittenExactlyAsTheHostListWritesThem) {
  // Texts that exercise the writer: escapes, an offset, a float.
  Host odd = make({.serial = "odd", .name = "tab\there <b>&"});
  // A half second and a two-hour offset: a writer that normalised the time or dropped the fraction
  // in just one of the two answers would show up in the comparison.
  odd.Desired.RebootAt = lib::parseRFC3339("2026-07-04T02:24:57.5+02:00").value();
  // A whole number in a field that may hold fractions, where two writers could differ between 7
  // and 7.0.
  odd.Health.CPUPct = 7;
  odd.Usage.KioskURL = "http://k/?a=1&b=2";
  ASSERT_TRUE(store->Upsert(&odd));
  server srv{{}, store};

  RecordingWriter list;
  Request lr = get("");
  srv.handleListHosts(list, lr);
  RecordingWriter page;
  Request pr = get("limit=1000");
  handleFleetHosts(srv, page, pr);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.sent.get("Content-Type"), "application/json");
  // Byte for byte. The limit is above the ten hosts stored, so the page has no next member and
  // nothing sets it apart from the host list.
  EXPECT_EQ(page.body, list.body);

  // With more to come, the same hosts and then the cursor.
  RecordingWriter first;
  Request fr = get("limit=2");
  handleFleetHosts(srv, first, fr);
  auto q = parseHostQuery("limit=2", kNow);
  auto p = pageOf(*store->Snap(), *q);
  ASSERT_TRUE(p.next);
  std::vector<Host> two{*p.hosts[0]->host, *p.hosts[1]->host};
  RecordingWriter expect;
  writeJSON(expect, 200, two);
  // The expected body ends in a newline, a closing brace and a newline. Those three characters are
  // cut off, the next member is put after the array, and the ending is written again.
  std::string want = expect.body.substr(0, expect.body.size() - 3) + ",\n  \"next\": \"" + *p.next + "\"\n}\n";
  EXPECT_EQ(first.body, want);

  // A record that cannot be written: both answer status and headers only.
  Host bad = make({.serial = "bad"});
  // JSON has no form for NaN, so encoding this one host fails and with it any answer that would
  // contain it.
  bad.Health.TempC = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(store->Upsert(&bad));
  RecordingWriter badList, badPage;
  srv.handleListHosts(badList, lr);
  handleFleetHosts(srv, badPage, pr);
  EXPECT_EQ(badList.body, "");
  EXPECT_EQ(badPage.body, "");
  EXPECT_EQ(badPage.status, 200);
}

TEST_F(FleetPages, SearchesWhileHostsChange) {
  // Readers page through a search while a writer changes hosts: every
  // answer is whole and holds only hosts that match, whichever snapshot and
  // search index it came from.
  server srv{{}, store};
  // Atomic because the writer thread reads it while this thread sets it; a plain bool would be a
  // data race.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Runs until told to stop, not for a fixed count, so that changes keep coming for as long as
    // any reader is at work.
    for (int i = 0; !stop; ++i) {
      Desired d;
      d.TargetVersion = std::to_string(i);
      (void)store->SetDesired(i % 2 ? "a" : "f", d);
      // The serials repeat after 50, which keeps the store small. As 50 is not a multiple of 3, a
      // host's name changes from one round to the next: x0 is "other" at i = 0 and "comet" at i =
      // 50, so hosts enter and leave the search result.
      add(*store, {.serial = "x" + std::to_string(i % 50), .seenAgo = i % 7, .name = i % 3 ? "comet" : "other"});
    }
  });
  std::vector<std::thread> readers;
  // Counted in an atomic and checked once at the end, since four readers add to it at the same
  // time.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        RecordingWriter w;
        Request r = get("q=COMET&limit=3");
        handleFleetHosts(srv, w, r);
        // An answer cut short would lack the closing brace and newline.
        if (w.status != 200 || !w.body.ends_with("}\n")) ++bad;
        for (size_t at = w.body.find("\"starship_name\": \""); at != std::string::npos;
             at = w.body.find("\"starship_name\": \"", at + 1)) {
          // The text searched for is 18 characters long, so at + 18 is where the name's value
          // begins. Every name that should match starts with "comet" in some letter case, so its
          // first five letters decide.
          if (lowered(w.body.substr(at + 18, 5)) != "comet") ++bad;
        }
      }
    });
  }
  // The order matters: the readers finish first while changes still arrive, then the writer is
  // told to stop, and only then joined. Joining it before stop is set would wait for ever.
  for (auto& r : readers) r.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

TEST(SearchIndexPatch, MadeFromAnyEarlierIndexItIsTheIndexMadeWhole) {
  // Changes of every kind between two snapshots: hosts moved, changed in
  // place, added, many at once; an index of another store's snapshot and
  // one of entries made outside a store (no ids) to patch from.
  auto store = std::make_shared<jsonStore>("");
  // A fixed seed, so each run makes the same sequence of changes and a failing round can be run
  // again.
  std::mt19937 rng(11);
  std::vector<std::string> keys;
  // Notes the key for later rounds to pick from. Braced initialisers are evaluated from left to
  // right, so the random draws come in a fixed order. Ages run from 0 to 49 s over 300 hosts,
  // which gives many hosts that share an instant.
  auto addHost = [&](const std::string& serial) {
    keys.push_back(serial);
    add(*store, {.serial = serial, .online = rng() % 3 != 0, .seenAgo = static_cast<int64_t>(rng() % 50),
                 .name = rng() % 2 ? "Comet-" + serial : "", .assetTag = rng() % 2 ? "TAG-" + serial : ""});
  };
  for (int i = 0; i < 300; ++i) addHost("h" + std::to_string(i));

  auto other = std::make_shared<jsonStore>("");
  // The serials h0, h3 up to h147 also exist in the first store but with other names, so a patch
  // that matched hosts by serial alone would carry over the wrong text.
  for (int i = 0; i < 50; ++i) add(*other, {.serial = "h" + std::to_string(i * 3), .name = "other"});
  Snapshot handMade;
  for (const auto& e : store->Snap()->hosts) {
    // Copied before the id is cleared, as the original entry belongs to the store's snapshot.
    auto copy = std::make_shared<HostEntry>(*e);
    copy->id = 0;
    handMade.hosts.push_back(std::move(copy));
  }

  // Compares the searchable text, the offsets and the entry ids as well as newest. A patched index
  // that finds the right hosts today but differs in one of these could go wrong when it is patched
  // again.
  auto expectSame = [](const SearchIndex& got, const SearchIndex& want) {
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.start, want.start);
    EXPECT_EQ(got.ids, want.ids);
    EXPECT_EQ(got.newest, want.newest);
  };
  SearchIndex last = buildSearchIndex(*store->Snap());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Every tenth round (9, 19, 29 and 39) makes 150 changes at once, the others 1 to 5, so both
    // small patches and large ones are compared.
    const int changes = round % 10 == 9 ? 150 : 1 + static_cast<int>(rng() % 5);
    for (int c = 0; c < changes; ++c) {
      const std::string& k = keys[rng() % keys.size()];
      switch (rng() % 4) {
        // A new online state or time can move the host to another place in the list.
        case 0: store->SetOnline(k, rng() % 2, kNow.plusSeconds(-static_cast<int64_t>(rng() % 50))); break;
        case 1: {
          // Works on a copy of the stored host and puts it back, so that apart from the name the
          // record is what the store already had.
          Host h = *store->Get(k).host;
          h.Identity.StarshipName = rng() % 2 ? "COMET-" + std::to_string(round) : "";
          ASSERT_TRUE(store->Upsert(&h));
          break;
        }
        // Round and change number together make a serial that has not been used before, such as
        // "n3-0", so this is a real addition and not an update.
        case 2: addHost("n" + std::to_string(round) + "-" + std::to_string(c)); break;
        case 3: ASSERT_TRUE(store->SetDesired(k, Desired{})); break;
      }
    }
    // Both indexes are made from this one snapshot; otherwise a difference could come from the
    // store and not from the patch.
    const auto snap = store->Snap();
    const SearchIndex whole = buildSearchIndex(*snap);
    expectSame(patchSearchIndex(last, *snap), whole);
    // The next round starts from the index made whole, so each round tests one patch by itself and
    // an error does not carry over into later rounds.
    last = whole;
  }
  const auto snap = store->Snap();
  const SearchIndex whole = buildSearchIndex(*snap);
  // The remaining cases have no useful history between the two sides: an index from another store,
  // one made from entries without ids, and the reverse, going from a store's index to such
  // entries. The patch must still equal an index made whole.
  expectSame(patchSearchIndex(buildSearchIndex(*other->Snap()), *snap), whole);
  expectSame(patchSearchIndex(buildSearchIndex(handMade), *snap), whole);
  expectSame(patchSearchIndex(whole, handMade), buildSearchIndex(handMade));
  Snapshot shifted;  // other hosts at the same places, and no ids either
  // Dropping the first host moves every other one up by a place, while all ids on both sides are
  // 0. Equal ids of 0 must therefore not be taken to mean the same entry.
  shifted.hosts.assign(handMade.hosts.begin() + 1, handMade.hosts.end());
  expectSame(patchSearchIndex(buildSearchIndex(handMade), shifted), buildSearchIndex(shifted));
  expectSame(patchSearchIndex(whole, Snapshot{}), buildSearchIndex(Snapshot{}));
}

// --- Bulk change ------------------------------------------------------------------

class FleetBulk : public ::testing::Test {
 protected:
  void SetUp() override { fill(*store); }
  // Takes the store as a parameter, since tests also fill stores of their own. A, B and C run
  // 0.4.0 against the default target 0.5.0 and so are drifted; D is in sync. C is the offline one.
  static void fill(Store& s) {
    add(s, {.serial = "A", .image = "0.4.0"});
    add(s, {.serial = "B", .image = "0.4.0", .location = "Lab B"});
    add(s, {.serial = "C", .online = false, .seenAgo = 3600, .image = "0.4.0"});
    add(s, {.serial = "D"});
  }

  // Sends one request straight to the handler and returns what it wrote. The default headers pass
  // the cross-site guard; passing a list replaces them, Content-Type included.
  RecordingWriter post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {
                                                    {"Content-Type", "application/json"}},
                       std::optional<TLSState> tls = std::nullopt, const std::string& host = "127.0.0.1:9500") {
    ScriptedBody b(body);
    Request r;
    r.method = "POST";
    r.host = host;
    r.remoteAddr = "127.0.0.1:40000";
    r.tls = std::move(tls);
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    // The request holds only a pointer, so b has to outlive the handler call, and it does as a
    // local of this function.
    r.body = &b;
    RecordingWriter w;
    handleBulkDesired(srv, w, r);
    consumed = b.consumed();
    return w;
  }
  // Reads from the fixture's current store and dereferences the host, so the serial must exist.
  Desired desiredOf(const std::string& serial) { return store->Get(serial).host->Desired; }

  std::shared_ptr<Store> store = std::make_shared<jsonStore>("");
  // Declared after store because its initialiser copies that pointer. A test that swaps the store
  // has to set srv.store as well, or handler and checks would look at different inventories.
  server srv{{}, store};
  size_t consumed = 0;
};

TEST_F(FleetBulk, BySerialsChangesThoseFoundWithOneStampAndOneBatch) {
  auto observer = std::make_shared<RecordingObserver>();
  store->setObserver(observer);
  const Desired untouched = desiredOf("C");
  // A is listed twice but must be changed and reported once. Serials not in the inventory come
  // back in not_found, in the order given. The member name in capitals is still understood, and
  // updated_by from the body loses to the client name in the TLS state.
  RecordingWriter w = post(R"({"serials": ["A", "nope", "B", "A", ""],
      "desired": {"TARGET_VERSION": "0.6.0", "drain": true, "updated_by": "mallory"}})",
                           {{"Content-Type", "application/json"}}, TLSState{"h2", true, "alice"});
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, R"({
  "updated": [
    "A",
    "B"
  ],
  "not_found": [
    "nope",
    ""
  ]
}
)");
  const Desired a = desiredOf("A"), b = desiredOf("B");
  EXPECT_EQ(a.TargetVersion, "0.6.0");
  EXPECT_TRUE(a.Drain);
  EXPECT_EQ(a.UpdatedBy, "alice");
  EXPECT_EQ(a, b);  // one stamp for all
  // The store or handler sets the time; a stamp left at its default would be earlier than kNow.
  EXPECT_FALSE(a.UpdatedAt.before(kNow));
  EXPECT_EQ(desiredOf("C"), untouched);

  // Two entries for five listed serials: the repeated A and the two unknown ones give no change of
  // their own.
  ASSERT_EQ(observer->seen.size(), 2u);
  EXPECT_EQ(observer->seen[0].meta.batch, observer->seen[1].meta.batch);
  EXPECT_EQ(observer->seen[0].meta.batch.size(), 32u);
  EXPECT_EQ(observer->seen[0].meta.peer, "127.0.0.1:40000");
  // Another request, another batch.
  ASSERT_EQ(post(R"({"serials": ["D"], "desired": {}})").status, 200);
  // An empty desired object still counts as a change to D, so the observer sees a third entry.
  ASSERT_EQ(observer->seen.size(), 3u);
  EXPECT_NE(observer->seen[2].meta.batch, observer->seen[0].meta.batch);
}

TEST_F(FleetBulk, ByWhereChangesEveryHostTheFiltersSelect) {
  struct Row {
    const char* where;
    std::vector<std::string> updated;
  };
  // A boolean filter may be given as true or as the string "false". Filters combine: drifted alone
  // would take A, B and C, and stale at 30m leaves C, last seen 3600 s ago. An empty where has no
  // condition and selects every host.
  const Row rows[] = {
      {R"({"version": "0.4.0", "online": true})", {"A", "B"}},
      {R"({"version": "0.4.0", "online": "false"})", {"C"}},
      {R"({"drifted": true, "stale": "30m"})", {"C"}},  // drifted before this row's change
      {R"({"q": "host-d"})", {"D"}},
      {R"({"location": "Lab B"})", {"B"}},
      {R"({})", {"A", "B", "C", "D"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    // Each row gets a new store, because the change sets the target to 0.4.0 and so alters which
    // hosts are drifted for the rows after it.
    auto fresh = std::make_shared<jsonStore>("");
    fill(*fresh);
    store = fresh;
    srv.store = fresh;
    RecordingWriter w = post(std::string(R"({"where": )") + row.where + R"(, "desired": {"target_version": "0.4.0"}})");
    ASSERT_EQ(w.status, 200) << w.body;
    std::string want = "{\n  \"updated\": [";
    for (size_t i = 0; i < row.updated.size(); ++i) want += (i ? ",\n    \"" : "\n    \"") + row.updated[i] + "\"";
    want += "\n  ],\n  \"not_found\": []\n}\n";
    EXPECT_EQ(w.body, want);
    for (const char* s : {"A", "B", "C", "D"}) {
      const bool chosen = std::find(row.updated.begin(), row.updated.end(), s) != row.updated.end();
      // A request without TLS state is stamped with this name. The hosts made by fill have no such
      // stamp, so it tells exactly which ones were changed.
      EXPECT_EQ(desiredOf(s).UpdatedBy == "dev-insecure", chosen) << s;
    }
  }
}

TEST_F(FleetBulk, FailedSaveChangesNothingInMemoryOrOnDisk) {
  testsupport::TempDir dir;
  const std::string path = dir.file("inventory.json");
  auto opened = newJSONStore(path);
  ASSERT_TRUE(opened);
  std::shared_ptr<Store> fileStore = std::move(*opened);
  fill(*fileStore);
  store = fileStore;
  srv.store = fileStore;
  const std::string before = testsupport::readTextFile(path);
  const Desired aBefore = desiredOf("A");
  // A directory cannot be opened as a file for writing, so with one standing at the temporary name
  // each save fails. Unlike taking away permissions, this also works when the tests run as root.
  ASSERT_TRUE(std::filesystem::create_directory(path + ".tmp"));

  for (const char* body : {R"({"serials": ["A", "B", "nope"], "desired": {"target_version": "0.7.0"}})",
                           R"({"where": {}, "desired": {"drain": true}})"}) {
    SCOPED_TRACE(body);
    RecordingWriter w = post(body);
    EXPECT_EQ(w.status, 500);
    EXPECT_TRUE(w.body.starts_with("{\n  \"error\": \"persist failed: ")) << w.body;
    EXPECT_NE(w.body.find(path + ".tmp"), std::string::npos) << w.body;
    // A change made in memory before the failed save would be seen here; the file on disk must
    // match its earlier text too.
    EXPECT_EQ(desiredOf("A"), aBefore);
    EXPECT_FALSE(desiredOf("B").Drain);
    EXPECT_EQ(testsupport::readTextFile(path), before);
  }
  // Once the disk is back, the same request goes through.
  std::filesystem::remove(path + ".tmp");
  RecordingWriter ok = post(R"({"serials": ["A", "B"], "desired": {"target_version": "0.7.0"}})");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(testsupport::readTextFile(path).find("0.7.0"), std::string::npos);
}

TEST_F(FleetBulk, PreconditionsHoldForEveryHostOrNothingChanges) {
  std::string tagA, tagB;
  for (const auto& e : store->Snap()->hosts) {
    if (e->serial == "A") tagA = e->etag;
    if (e->serial == "B") tagB = e->etag;
  }
  ASSERT_FALSE(tagA.empty());
  // ETags carry their own double quotes, so they go through appendQuoted; pasting them in directly
  // would break the JSON.
  auto body = [](const std::string& a, const std::string& b) {
    std::string out = R"({"serials": ["A", "B"], "desired": {"drain": true}, "if_match": {"A": )";
    lib::json::appendQuoted(out, a);
    out += ", \"B\": ";
    lib::json::appendQuoted(out, b);
    return out + "}}";
  };
  const Desired aBefore = desiredOf("A");
  // A's tag is current and B's is not. Only B may be named in the answer, and A must stay as it
  // was although its own condition holds.
  RecordingWriter refused = post(body(tagA, "\"0000000000000000\""));
  EXPECT_EQ(refused.status, 412);
  EXPECT_EQ(refused.body, R"({
  "error": "precondition failed",
  "precondition_failed": [
    "B"
  ]
}
)");
  EXPECT_EQ(desiredOf("A"), aBefore);

  // Both tags current: both change; the old tags then no longer hold.
  EXPECT_EQ(post(body(tagA, tagB)).status, 200);
  EXPECT_TRUE(desiredOf("A").Drain);
  // The first of the two requests changed both hosts and with them their tags, so the very same
  // body now fails for A and B alike.
  RecordingWriter stale = post(body(tagA, tagB));
  EXPECT_EQ(stale.status, 412);
  EXPECT_NE(stale.body.find("\"A\",\n    \"B\""), std::string::npos) << stale.body;
}

TEST_F(FleetBulk, BadBodiesAreRefusedBeforeAnythingChanges) {
  struct Row {
    const char* name;
    std::string body;
    // Left empty where the rest of the message is the decoder's own wording; then only the prefix
    // is checked.
    std::string error;  // the whole message
  };
  // A string that is never closed and runs past the limit: the opening text comes on top of
  // kMaxBulkBody letters, so the reader meets the limit before it can finish the value.
  const std::string open = R"({"serials": [")" + std::string(kMaxBulkBody, 'a');
  const Row rows[] = {
      {"empty", "", "invalid bulk change: EOF"},
      {"white space", " \n ", "invalid bulk change: EOF"},
      {"cut off", R"({"serials": ["A"], "desi)", "invalid bulk change: unexpected EOF"},
      {"over the limit", open, "invalid bulk change: http: request body too large"},
      {"not an object", R"(["A"])", "invalid bulk change: want an object at the top level, got an array"},
      {"null", "null", "invalid bulk change: want an object at the top level, got null"},
      {"both selections", R"({"serials": ["A"], "where": {}, "desired": {}})",
       "invalid bulk change: give either serials or where"},
      {"no selection", R"({"desired": {}})", "invalid bulk change: give either serials or where"},
      {"no desired state", R"({"serials": ["A"]})", "invalid bulk change: desired: missing"},
      {"serials not strings", R"({"serials": ["A", 7], "desired": {}})",
       "invalid bulk change: serials: want an array of serials"},
      {"serials not an array", R"({"serials": "A", "desired": {}})",
       "invalid bulk change: serials: want an array of serials"},
      {"unknown filter", R"({"where": {"verison": "0.4.0"}, "desired": {}})",
       "invalid bulk change: where.verison: no such filter"},
      {"bad filter value", R"({"where": {"online": "yes"}, "desired": {}})",
       "invalid bulk change: where.online: want true or false, got \\\"yes\\\""},
      {"filter of the wrong type", R"({"where": {"online": 1}, "desired": {}})",
       "invalid bulk change: where.online: want a string, true or false"},
      {"paging in where", R"({"where": {"limit": "5"}, "desired": {}})",
       "invalid bulk change: where.limit: no such filter"},
      {"where not an object", R"({"where": [], "desired": {}})", "invalid bulk change: where: want an object of filters"},
      {"bad desired state", R"({"serials": ["A"], "desired": {"drain": "yes"}})", ""},
      {"desired state not an object", R"({"serials": ["A"], "desired": 5})", ""},
      {"bad reboot time", R"({"serials": ["A"], "desired": {"reboot_at": "tomorrow"}})", ""},
      {"unknown member", R"({"serials": ["A"], "desired": {}, "dry_run": true})",
       "invalid bulk change: dry_run: no such member"},
      {"member twice", R"({"serials": ["A"], "serials": ["B"], "desired": {}})",
       "invalid bulk change: serials: given more than once"},
      {"if_match not strings", R"({"serials": ["A"], "desired": {}, "if_match": {"A": 1}})",
       "invalid bulk change: if_match: want an object of serial to ETag"},
      {"syntax error after a bad member", R"({"dry_run": true, "desired": {} x})", ""},
      {"empty serials", R"({"serials": [], "desired": {}})", "empty selection: serials is empty"},
      {"where selects nothing", R"({"where": {"version": "9"}, "desired": {}})",
       "empty selection: no host matches where"},
  };
  const Desired aBefore = desiredOf("A");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingWriter w = post(row.body);
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
    if (!row.error.empty()) {
      EXPECT_EQ(w.body, errorBody(row.error));
    } else {
      EXPECT_TRUE(w.body.starts_with("{\n  \"error\": \"invalid bulk change: ")) << w.body;
    }
    // The flag must be set for the oversized body and for no other row, including those that end
    // too early.
    EXPECT_EQ(w.tooLarge, std::string_view(row.name) == "over the limit");
  }
  EXPECT_EQ(desiredOf("A"), aBefore);
  // The desired state's own errors keep the decoder's words after the member.
  RecordingWriter typed = post(R"({"serials": ["A"], "desired": {"drain": "yes"}})");
  EXPECT_NE(typed.body.find("invalid bulk change: desired: "), std::string::npos) << typed.body;
  EXPECT_NE(typed.body.find("drain"), std::string::npos) << typed.body;
}

TEST_F(FleetBulk, BodyIsReadOnlyAsFarAsItsValue) {
  // A value that ends early is taken whatever follows, up to twice the
  // limit; a value that ends at the limit exactly is still taken.
  const std::string value = R"({"serials": ["A"], "desired": {"drain": true}})";
  // The value fits into the first read of up to 4096 bytes, so reading must stop soon after it.
  // Had the handler drained the body, consumed would be more than twice the limit.
  RecordingWriter w = post(value + " trailing " + std::string(2 * kMaxBulkBody, ' '));
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_LT(consumed, 8192u);
  EXPECT_FALSE(w.tooLarge);

  const std::string head = R"({"serials": ["A"], "desired": {"kiosk_url": ")";
  const std::string tail = R"("}})";
  // The filler is the limit less head and tail, which makes the whole value kMaxBulkBody bytes
  // long. The two spaces sent after it go past the limit but are not part of the value, so they
  // must not cause a refusal.
  std::string exact = head + std::string(kMaxBulkBody - head.size() - tail.size(), 'u') + tail;
  ASSERT_EQ(exact.size(), kMaxBulkBody);
  RecordingWriter atLimit = post(exact + "  ");
  EXPECT_EQ(atLimit.status, 200) << atLimit.body.substr(0, 200);
  // The full filler must have arrived, which shows that nothing was cut off at the limit.
  EXPECT_EQ(desiredOf("A").KioskURL.size(), kMaxBulkBody - head.size() - tail.size());
}

// --- The cross-site guard ---------------------------------------------------------

TEST(CrossSite, RefusesWhatABrowserMaySendFromAnotherSite) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Row {
    const char* name;
    H headers;
    bool tls = false;
    std::string host = "127.0.0.1:9500";
    int status = 0;  // 0: may proceed
  };
  const H json{{"Content-Type", "application/json"}};
  // Adds to the JSON content type, so that in these rows the origin headers decide and not a
  // missing Content-Type.
  auto with = [&](H more) {
    H h = json;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  // 415 stands for the wrong content type and 403 for another site; with both wrong, 403 comes
  // first. An origin is compared by scheme, host and port: host names ignore letter case, and Host
  // "admin.example:443" equals an https origin without a port, since 443 is the default. A missing
  // Host leaves nothing to compare, so an Origin is then refused.
  const Row rows[] = {
      {"curl", json},
      {"charset parameter", {{"Content-Type", "application/json; charset=utf-8"}}},
      {"letter case", {{"Content-Type", "Application/JSON"}}},
      {"no content type", {}, false, "127.0.0.1:9500", 415},
      {"form content type", {{"Content-Type", "text/plain"}}, false, "127.0.0.1:9500", 415},
      {"json-like content type", {{"Content-Type", "application/json-seq"}}, false, "127.0.0.1:9500", 415},
      {"same origin", with({{"Origin", "http://127.0.0.1:9500"}, {"Sec-Fetch-Site", "same-origin"}})},
      {"user typed it", with({{"Sec-Fetch-Site", "none"}})},
      {"cross-site fetch", with({{"Sec-Fetch-Site", "cross-site"}}), false, "127.0.0.1:9500", 403},
      {"cross-site before content type", {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "text/plain"}}, false,
       "127.0.0.1:9500", 403},
      {"other origin", with({{"Origin", "http://evil.example"}}), false, "127.0.0.1:9500", 403},
      {"other port", with({{"Origin", "http://127.0.0.1:9501"}}), false, "127.0.0.1:9500", 403},
      {"opaque origin", with({{"Origin", "null"}}), false, "127.0.0.1:9500", 403},
      {"other scheme", with({{"Origin", "http://127.0.0.1:9500"}}), true, "127.0.0.1:9500", 403},
      {"same origin over TLS", with({{"Origin", "https://Admin.Example"}}), true, "admin.example"},
      {"default port in Host", with({{"Origin", "https://admin.example"}}), true, "admin.example:443"},
      {"origin with a path", with({{"Origin", "https://admin.example/x"}}), true, "admin.example", 403},
      {"no Host to compare with", with({{"Origin", "http://127.0.0.1:9500"}}), false, "", 403},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Request r;
    r.method = "POST";
    r.host = row.host;
    // The presence of TLS state is what makes the expected scheme https.
    if (row.tls) r.tls = TLSState{"h2", true, "alice"};
    for (const auto& [k, v] : row.headers) r.headers.add(k, v);
    auto refusal = crossSiteRefusal(r);
    EXPECT_EQ(refusal ? refusal->status : 0, row.status);
    RecordingWriter w;
    // The return value says whether an answer has been sent: true means the caller must stop,
    // false that it still has to answer the request itself.
    EXPECT_EQ(refuseCrossSite(w, r), row.status != 0);
    if (row.status != 0) {
      EXPECT_EQ(w.status, row.status);
      EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
      EXPECT_EQ(w.body, errorBody(refusal->message));
    } else {
      EXPECT_FALSE(w.status);
    }
  }
}

TEST_F(FleetBulk, RefusedCrossSiteRequestChangesNothing) {
  const Desired before = desiredOf("A");
  const std::string body = R"({"serials": ["A"], "desired": {"drain": true}})";
  // The content type is right here, so the refusal can come from the Origin header alone; the
  // second request has no Origin and fails on its content type.
  RecordingWriter foreign = post(body, {{"Content-Type", "application/json"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, errorBody("cross-origin request refused"));
  RecordingWriter form = post(body, {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(form.status, 415);
  EXPECT_EQ(form.body, errorBody("Content-Type must be application/json"));
  EXPECT_EQ(desiredOf("A"), before);
  EXPECT_EQ(consumed, 0u);  // refused before the body is read
}

}  // namespace
}  // namespace korvane
