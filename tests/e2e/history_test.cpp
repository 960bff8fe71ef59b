// The change history with the real binary: the entries PUTs over HTTP/1.1
// and HTTP/2 and the seeding leave, the activity routes and their refusals,
// history off, a history that cannot be written, and kills during PUTs
// under load.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvane/history.h"
#include "korvane/inventory.h"
#include "lib/json/reader.h"
#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using korvane::ActivityEntry;

// The serials of the two demo hosts that seeding creates. The tests PUT to them without adding any
// host first.
constexpr const char* kHost1 = "a1b2c3d4e5f60001";
constexpr const char* kHost2 = "a1b2c3d4e5f60002";

// Puts msg in as it stands, with no JSON escaping, so a caller that expects quotes in the message
// passes them already escaped, as the limit rows below do.
std::string errorBody(const std::string& msg) { return "{\n  \"error\": \"" + msg + "\"\n}\n"; }

// The entries of an activity answer and its "next".
struct Page {
  std::vector<ActivityEntry> entries;
  // Runs parallel to entries: applied[i] belongs to entries[i]. It is empty when the entry's text
  // shows neither value.
  std::vector<std::optional<bool>> applied;
  // Empty when the answer has no string under "next", which the paging loop takes as the last
  // page.
  std::optional<std::string> next;
};

// Walks the answer's top-level members, keeps "next" and "activity", and skips the rest. Problems
// are reported with EXPECT rather than ASSERT because a function that returns a value cannot use
// ASSERT, so a caller may get a partly filled page along with the failure.
Page pageOf(const std::string& body) {
  Page p;
  lib::json::Reader r(body);
  EXPECT_EQ(r.peek(), lib::json::Kind::kObject) << body;
  r.object([&](std::string_view key) {
    if (key == "next" && r.peek() == lib::json::Kind::kString) {
      std::string s;
      r.readString(s);
      p.next = s;
      return;
    }
    // A "next" that is not a string ends up here as well and is skipped. Each value has to be
    // consumed in some way before the reader can go on to the next key.
    if (key != "activity" || r.peek() != lib::json::Kind::kArray) return r.skipValue();
    r.array([&] {
      r.peek();
      // Notes where the entry begins, so that its own text can be cut out once the reader has
      // passed it. decodeEntry takes that text, and the applied flag is looked up in it
      // separately.
      const size_t from = r.offset();
      r.skipValue();
      const std::string text(r.textSince(from));
      auto e = korvane::decodeEntry(text);
      EXPECT_TRUE(e) << text;
      // Leaves before either vector grows, so entries and applied stay in step when an entry does
      // not decode.
      if (!e) return;
      p.entries.push_back(*e);
      std::optional<bool> applied;
      // A plain text search, which depends on the single space after the colon. If the answer's
      // layout changed, applied would stay empty and the checks that want true would fail.
      if (text.find("\"applied\": true") != std::string::npos) applied = true;
      if (text.find("\"applied\": false") != std::string::npos) applied = false;
      p.applied.push_back(applied);
    });
  });
  EXPECT_TRUE(r.status()) << body;
  return p;
}

// Collects the history oldest first: the ".1" file is read before the current one, so back() is
// the newest entry. Only text that ends in a newline is decoded. With "a\nb" start stops at 2
// while the size is 3, and the check after the loop reports the unfinished line.
std::vector<ActivityEntry> fileEntries(const std::string& path) {
  std::vector<ActivityEntry> out;
  for (const std::string& p : {path + ".1", path}) {
    const std::string text = readTextFile(p);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto e = korvane::decodeEntry(std::string_view(text).substr(start, nl - start));
      EXPECT_TRUE(e) << text.substr(start, nl - start);
      if (e) out.push_back(std::move(*e));
    }
    EXPECT_EQ(start, text.size()) << p << " ends inside a line";
  }
  return out;
}

// The text of member `key` of the "desired" object in a host answer.
std::string desiredMember(const std::string& hostBody, const std::string& key) {
  // The key is searched for from the start of "desired" onwards, so a member of the same name
  // before it is not picked up. If "desired" is absent, d is npos and the second search finds
  // nothing either, so one check after both is enough.
  size_t d = hostBody.find("\"desired\": {");
  size_t k = hostBody.find("\"" + key + "\": \"", d);
  if (d == std::string::npos || k == std::string::npos) return "";
  // Steps over the opening quote, the key, and the quote, colon, space and quote after it:
  // key.size() + 5 characters, 15 for "updated_at". The value then runs to the next quote.
  k += key.size() + 5;
  return hostBody.substr(k, hostBody.find('"', k) - k);
}

// An admin CA, a server certificate and an administrator's client
// certificate, and the seeded service serving them mutual TLS.
class TLSHistory : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use svc without
  // checking it.
  void SetUp() override {
    auto s = TLSService::start(dir.file("inventory.json"), {{"KORVANE_SEED", "true"}});
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  HttpResponse request(const std::string& method, const std::string& path, HttpVersion version,
                       std::optional<std::string> body = std::nullopt) {
    HttpRequest r{.method = method, .body = std::move(body)};
    r.version = version;
    return svc->send(std::move(r), path);
  }

  // Declared before svc and therefore destroyed after it: the service object goes first, then the
  // directory holding its files.
  TempDir dir;
  std::unique_ptr<TLSService> svc;
};

TEST_F(TLSHistory, PutsOverBothVersionsAndTheSeedingAreRecorded) {
  struct Row {
    HttpVersion version;
    // The version libcurl reports for the transfer, compared so that a row cannot pass over the
    // other protocol.
    long httpVersion;
    const char* body;
  };
  // The second body names no target_version, and further down its entry is expected to have an
  // empty one: a PUT replaces the whole desired state instead of merging into it.
  const Row rows[] = {
      {HttpVersion::kHTTP2, CURL_HTTP_VERSION_2_0, R"({"target_version": "0.6.0", "drain": true})"},
      {HttpVersion::kHTTP1_1, CURL_HTTP_VERSION_1_1,
       R"({"kiosk_url": "http://x/?a=1&b=<2>", "reboot_at": "2026-08-01T03:00:00+02:00"})"},
  };
  std::vector<std::string> answers;
  for (const Row& row : rows) {
    HttpResponse r = request("PUT", std::string("/api/hosts/") + kHost1 + "/desired", row.version, row.body);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(r.httpVersion, row.httpVersion);
    answers.push_back(r.body);
  }

  for (HttpVersion v : {HttpVersion::kHTTP2, HttpVersion::kHTTP1_1}) {
    HttpResponse r = request("GET", "/api/activity", v);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    const Page page = pageOf(r.body);
    // Four entries fit in one page of the default size, so there must be no cursor.
    EXPECT_FALSE(page.next);
    ASSERT_EQ(page.entries.size(), 4u) << r.body;

    // Newest first: the two PUTs, then the two demo hosts.
    const ActivityEntry& second = page.entries[0];
    const ActivityEntry& first = page.entries[1];
    // answers is oldest first and the page newest first, hence 1 - i: for i = 0 the first PUT's
    // answer is compared with entries[1], for i = 1 the second's with entries[0].
    for (size_t i = 0; i < 2; ++i) {
      const ActivityEntry& e = page.entries[1 - i];
      SCOPED_TRACE(i);
      EXPECT_EQ(e.action, "set_desired");
      EXPECT_EQ(e.serial, kHost1);
      EXPECT_EQ(e.by, "alice");
      EXPECT_EQ(*lib::formatRFC3339(e.at), desiredMember(answers[i], "updated_at"));
      ASSERT_TRUE(e.after);
      EXPECT_EQ(e.after->UpdatedBy, "alice");
      EXPECT_EQ(e.after->UpdatedAt, e.at);
      EXPECT_EQ(page.applied[1 - i], true);
    }
    EXPECT_EQ(first.after->TargetVersion, "0.6.0");
    EXPECT_TRUE(first.after->Drain);
    EXPECT_EQ(first.before->TargetVersion, "0.5.0");  // the demo host's
    EXPECT_TRUE(first.before->UpdatedAt.isZero());
    // The entries form a chain: what the second PUT replaced is exactly what the first one left.
    EXPECT_EQ(second.before, first.after);
    EXPECT_EQ(second.after->KioskURL, "http://x/?a=1&b=<2>");
    // The time comes back with the +02:00 offset it was sent with, not converted to UTC.
    EXPECT_EQ(*lib::formatRFC3339(*second.after->RebootAt), "2026-08-01T03:00:00+02:00");
    EXPECT_TRUE(second.after->TargetVersion.empty());

    // A set, so the test does not depend on the order in which the two hosts were seeded.
    std::set<std::string> seeded;
    for (size_t i = 2; i < 4; ++i) {
      const ActivityEntry& e = page.entries[i];
      EXPECT_EQ(e.action, "seed");
      EXPECT_EQ(e.by, "seed");
      EXPECT_EQ(e.peer, "");
      EXPECT_FALSE(e.before);
      seeded.insert(e.serial);
    }
    EXPECT_EQ(seeded, (std::set<std::string>{kHost1, kHost2}));
  }
  // What the answers showed is what the file holds.
  const auto file = fileEntries(dir.file("activity.jsonl"));
  ASSERT_EQ(file.size(), 4u);
  // file[3] is the last line and thus the newest entry, the one that limit=1 returns. Both sides
  // are decoded and encoded again, so differences in layout between the answer and the file do not
  // count.
  EXPECT_EQ(*korvane::encodeEntryLine(file[3]),
            *korvane::encodeEntryLine(
                pageOf(request("GET", "/api/activity?limit=1", HttpVersion::kHTTP2).body).entries.at(0)));

  // One host's history.
  HttpResponse mine = request("GET", std::string("/api/hosts/") + kHost2 + "/activity", HttpVersion::kHTTP2);
  ASSERT_EQ(mine.status, 200) << mine.body;
  const Page p = pageOf(mine.body);
  // Both PUTs went to the other host, so only the seeding entry is left here.
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].serial, kHost2);
}

// Every entry of a PUT carries the client's address.
TEST_F(TLSHistory, EntriesCarryTheClientsAddress) {
  HttpResponse r = request("PUT", std::string("/api/hosts/") + kHost1 + "/desired", HttpVersion::kHTTP2,
                           R"({"drain": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto file = fileEntries(dir.file("activity.jsonl"));
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(file.back().peer.starts_with("127.0.0.1:")) << file.back().peer;
  // The port is chosen by the system and differs from run to run, so the test only asks that
  // something follows the colon.
  EXPECT_GT(file.back().peer.size(), std::string("127.0.0.1:").size());
}

class LabHistory : public ::testing::Test {
 protected:
  // Drops the running service before starting the next, so two never work on the same files. An
  // argument replaces the default environment instead of adding to it: start({}) runs without
  // seeding, and callers that want both name KORVANE_SEED again.
  void start(const Env& extra = {{"KORVANE_SEED", "true"}}) {
    svc.reset();
    auto s = LabService::start(dir.file("inventory.json"), extra);
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  HttpResponse get(const std::string& path) { return httpGet(svc->url(path)); }
  HttpResponse put(const std::string& serial, const std::string& body) {
    return httpPut(svc->url("/api/hosts/" + serial + "/desired"), body);
  }

  TempDir dir;
  std::unique_ptr<LabService> svc;
};

TEST_F(LabHistory, RoutesAnswerAndRefuseLikeTheOthers) {
  start();
  // Together with the seeding this fixes the sequence numbers the filters below rely on: 1 and 2
  // are the demo hosts, 3 to 5 these PUTs.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(put(kHost2, R"({"target_version": "v)" + std::to_string(i) + "\"}").status, 200);

  struct Row {
    std::string method, path;
    long status;
    std::string body;        // the whole body, when not empty
    std::string allow = {};  // the Allow header, when set
  };
  const std::string host1 = std::string("/api/hosts/") + kHost1 + "/activity";
  const Row rows[] = {
      {"POST", "/api/activity", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", host1, 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/activity/", 404, "404 page not found\n"},
      {"GET", "/api/hosts/a/b/activity", 404, "404 page not found\n"},
      {"GET", "/api/hosts/nope/activity", 404, errorBody("no such host")},
      {"GET", "/api/activity?limit=0", 400,
       errorBody("limit: want a whole number from 1 to 1000, got \\\"0\\\"")},
      {"GET", "/api/activity?limit=1001", 400,
       errorBody("limit: want a whole number from 1 to 1000, got \\\"1001\\\"")},
      {"GET", "/api/activity?limit=ten", 400,
       errorBody("limit: want a whole number from 1 to 1000, got \\\"ten\\\"")},
      {"GET", "/api/activity?limit=", 400,
       errorBody("limit: want a whole number from 1 to 1000, got \\\"\\\"")},
      {"GET", "/api/activity?cursor=zz", 400, errorBody("cursor: not a cursor this service gave")},
      {"GET", "/api/activity?by=a&by=b", 400, errorBody("by: given more than once")},
      {"GET", "/api/activity?serail=x", 400, errorBody("serail: no such filter")},
      {"GET", "/api/activity?by=%zz", 400, errorBody("by: invalid escape in query value")},
      {"GET", host1 + "?serial=" + kHost2, 400, errorBody("serial: given in the path")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    HttpResponse r = perform(HttpRequest{.method = row.method, .url = svc->url(row.path)});
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.body, row.body);
    if (!row.allow.empty()) {
      EXPECT_EQ(r.header("Allow"), row.allow);
    }
  }
  // Kept out of the table because only the start of the message and the rejected value are
  // checked, not the whole body.
  HttpResponse since = get("/api/activity?since=yesterday");
  EXPECT_EQ(since.status, 400);
  EXPECT_TRUE(since.body.starts_with("{\n  \"error\": \"since: ")) << since.body;
  EXPECT_NE(since.body.find("yesterday"), std::string::npos) << since.body;
  HttpResponse head = perform(HttpRequest{.method = "HEAD", .url = svc->url("/api/activity")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  EXPECT_EQ(perform(HttpRequest{.url = svc->url("//api/activity?limit=1")}).header("Location"),
            "/api/activity?limit=1");

  // Filters in the query, percent-encoded or not; pages followed by "next".
  struct Filter {
    std::string query;
    // The sequence numbers expected over all pages together, newest first.
    std::vector<uint64_t> seqs;
  };
  // %2D stands for "-" and %2B for "+", which is escaped because a bare plus in a query is
  // commonly read as a space. The last row is empty because its range ends in 2001, before any
  // entry was made.
  const Filter filters[] = {
      {"", {5, 4, 3, 2, 1}},
      {"?action=seed", {2, 1}},
      {"?serial=" + std::string(kHost2) + "&action=set_desired", {5, 4, 3}},
      {"?by=dev-insecure", {5, 4, 3}},
      {"?by=dev%2Dinsecure&since=2000-01-01T00:00:00%2B01:00", {5, 4, 3}},
      {"?since=2000-01-01T00:00:00%2B01:00&until=2001-01-01T00:00:00Z", {}},
  };
  for (const Filter& f : filters) {
    for (const char* limit : {"", "1", "2"}) {
      SCOPED_TRACE(f.query + " limit " + limit);
      std::string base = f.query;
      if (*limit) base += (base.empty() ? "?limit=" : "&limit=") + std::string(limit);
      std::string q = base;
      std::vector<uint64_t> got;
      // At one entry a page, five entries need about five requests. The cap of ten only ends the
      // loop if the service keeps handing out cursors.
      for (int pages = 0; pages < 10; ++pages) {
        HttpResponse r = get("/api/activity" + q);
        ASSERT_EQ(r.status, 200) << r.body;
        Page p = pageOf(r.body);
        for (const auto& e : p.entries) got.push_back(e.seq);
        if (!p.next) break;
        // Built from base and not from the previous q, so each request repeats the filters and the
        // limit but carries a single cursor.
        q = base + (base.empty() ? "?" : "&") + "cursor=" + *p.next;
      }
      // Compares order as well as content, so an entry repeated or lost at a page boundary shows
      // up. With limit 2 the full list arrives as 5 4, 3 2 and 1.
      EXPECT_EQ(got, f.seqs);
    }
  }
  HttpResponse one = get(std::string("/api/hosts/") + kHost1 + "/activity");
  ASSERT_EQ(one.status, 200);
  const Page p = pageOf(one.body);
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].action, "seed");
}

TEST_F(LabHistory, OffMeansNoFileAndNoEntries) {
  start({{"KORVANE_SEED", "true"}, {"KORVANE_ACTIVITY", "off"}});
  ASSERT_EQ(put(kHost1, R"({"drain": true})").status, 200);
  EXPECT_FALSE(std::filesystem::exists(dir.file("activity.jsonl")));
  // Looks at every name in the directory, so that a history file under a related name, such as a
  // rotated one, is caught too.
  for (const auto& f : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(f.path().filename().string().starts_with("activity")) << f.path();
  HttpResponse r = get("/api/activity");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, errorBody("activity history is off"));
  EXPECT_EQ(get(std::string("/api/hosts/") + kHost1 + "/activity").body,
            errorBody("activity history is off"));
}

TEST_F(LabHistory, TheOperationsPortCountsAppends) {
  const uint16_t ops = freePort();
  start({{"KORVANE_SEED", "true"}, {"KORVANE_OPS_ADDR", "127.0.0.1:" + std::to_string(ops)}});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(put(kHost1, R"({"drain": true})").status, 200);
  HttpResponse m = httpGet("http://127.0.0.1:" + std::to_string(ops) + "/metrics");
  ASSERT_EQ(m.status, 200) << m.body;
  // Two demo hosts and three PUTs.
  EXPECT_NE(m.body.find("\nkorvane_history_appends_total 5\n"), std::string::npos) << m.body;
  // The newlines on both sides make the pattern match a whole line, so a longer number or a
  // comment line naming the metric does not count.
  EXPECT_NE(m.body.find("\nkorvane_history_append_failures_total 0\n"), std::string::npos) << m.body;
}

TEST_F(LabHistory, ABadSettingOrAnUnreadableFileStopsStartUp) {
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("adir")));
  // Opening a FIFO that has no writer can block, so this row also shows that start-up ends with an
  // error instead of hanging.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Row {
    Env env;
    std::string line;
  };
  const Row rows[] = {
      {{{"KORVANE_ACTIVITY_MAX_BYTES", "lots"}},
       "activity: KORVANE_ACTIVITY_MAX_BYTES: want a whole number of bytes above 0, got \"lots\""},
      {{{"KORVANE_ACTIVITY", dir.file("adir")}}, "activity: open " + dir.file("adir") + ": is a directory"},
      {{{"KORVANE_ACTIVITY", dir.file("fifo")}},
       "activity: open " + dir.file("fifo") + ": not a regular file"},
  };
  for (const Row& row : rows) {
    Env env{{"KORVANE_ADMIN_INSECURE", "true"}, {"KORVANE_INVENTORY", dir.file("inventory.json")}};
    env.insert(env.end(), row.env.begin(), row.env.end());
    auto p = startKorvane(env);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->waitExit(kStartTimeout), 1);
    const std::string log = (*p)->log();
    // substr(20) throws if the log is shorter than that, so the length is checked first. The first
    // 20 characters are ignored, and the rest must be this one line and nothing more.
    ASSERT_GT(log.size(), 20u);
    EXPECT_EQ(log.substr(20), row.line + "\n");
  }
}

// The service runs with a limit on the size of the files it writes, so the
// activity file fills up while the inventory still has room.
TEST_F(LabHistory, AHistoryWriteFailureRefusesThePutAndLeavesTheInventory) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  const uint16_t port = freePort();
  Env env{{"KORVANE_ADMIN_INSECURE", "true"},
          {"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"KORVANE_INVENTORY", dir.file("inventory.json")},
          {"KORVANE_SEED", "true"}};
  // Past the limit a write fails with EFBIG instead of raising SIGXFSZ,
  // which the child inherits ignored.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  // prlimit sets the limit on itself and then executes the service in its place, so the limit and
  // the ignored signal both carry over, and killing this process kills the service. The limit
  // holds for each file separately, not for their total.
  auto p = Process::start(
      ProcessOptions{.exe = "/usr/bin/prlimit", .args = {"--fsize=8192", korvaneBin()}, .env = env});
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(waitForPort(port, kStartTimeout)) << (*p)->log();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/hosts/" + kHost1;

  int accepted = 0;
  std::string inventoryBefore, lastAccepted;
  HttpResponse refused;
  // Sixty PUTs pass 8192 bytes once entries average 137 bytes or more. If none were refused,
  // refused would keep its initial status and the check for 500 would fail.
  for (int i = 0; i < 60; ++i) {
    // Read anew before each PUT, so after the loop it holds the inventory as it was just before
    // the refused one.
    inventoryBefore = readTextFile(dir.file("inventory.json"));
    HttpResponse r = httpPut(url + "/desired", R"({"target_version": "v)" + std::to_string(i) + "\"}");
    if (r.status != 200) {
      refused = r;
      break;
    }
    lastAccepted = "v" + std::to_string(i);
    ++accepted;
  }
  ASSERT_GT(accepted, 0);
  ASSERT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.body,
            errorBody("persist failed: write " + dir.file("activity.jsonl") + ": file too large"));
  EXPECT_EQ(readTextFile(dir.file("inventory.json")), inventoryBefore);
  // The running service must not show the refused change either: its answer still has the last
  // accepted version.
  EXPECT_EQ(desiredMember(httpGet(url).body, "target_version"), lastAccepted);
  (*p)->kill();

  // Started again without the limit: every accepted change is there, no
  // more, and nothing is marked.
  start({});
  const auto all = fileEntries(dir.file("activity.jsonl"));
  // Two seeding entries and one for each accepted PUT. fileEntries has also checked that the
  // refused write left no partial line at the end.
  ASSERT_EQ(all.size(), 2u + static_cast<size_t>(accepted));
  EXPECT_EQ(all.back().after->TargetVersion, lastAccepted);
  for (const auto& e : all) EXPECT_FALSE(e.isMarker());
  EXPECT_EQ(put(kHost1, R"({"drain": true})").status, 200);
}

// Kills the service at a random moment while clients PUT as fast as they
// can, several times over, restarting it on the same files each time. After
// each restart the history holds an entry, not marked, for every PUT that
// was answered 200, and for every host the last entry not marked is what
// the inventory holds.
TEST_F(LabHistory, KillsDuringPutsUnderLoadKeepBothRules) {
  // What a client was told in a 200 answer, to be found again in the history after the restart.
  struct Acked {
    std::string serial, version, updatedAt;
  };
  // Never cleared between rounds, so each restart is also checked against the PUTs of all earlier
  // rounds.
  std::vector<Acked> acked;
  std::mt19937 rng(std::random_device{}());
  int markers = 0;
  start();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          // Each client alternates between the hosts and neighbours start on opposite ones: at i =
          // 0, client 0 takes kHost2 and client 1 kHost1. Both hosts thus see concurrent PUTs.
          const std::string serial = (c + i) % 2 ? kHost1 : kHost2;
          // Unique to one PUT, for example "r1c4i17", so that the history can be searched for
          // exactly that change.
          const std::string version =
              "r" + std::to_string(round) + "c" + std::to_string(c) + "i" + std::to_string(i);
          HttpRequest req{.method = "PUT", .url = svc->url("/api/hosts/" + serial + "/desired")};
          req.body = R"({"target_version": ")" + version + "\"}";
          req.timeout = 3s;
          HttpResponse r = perform(req);
          // Without a 200 nothing was promised: a PUT cut off by the kill may or may not be in the
          // history, so it is not recorded.
          if (r.status != 200) continue;
          std::lock_guard lock(mu);
          acked.push_back(Acked{serial, version, desiredMember(r.body, "updated_at")});
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 400));
    // The kill comes before stop is set, so it hits while the clients are still sending.
    svc->process().kill();
    stop = true;
    // The clients use svc and append to acked. They must be finished before start replaces the
    // service and before acked is read without the lock.
    for (auto& t : clients) t.join();

    start({});
    const auto all = fileEntries(dir.file("activity.jsonl"));
    // Filled in a pass of its own, so the next loop can leave out an entry whose marker stands
    // later in the file.
    std::set<uint64_t> notApplied;
    for (const auto& e : all) {
      if (e.isMarker()) notApplied.insert(e.ref);
    }
    // Counted from the whole history each round, so it is assigned, not added up.
    markers = static_cast<int>(notApplied.size());
    // The pointers refer to elements of all, which is const and lives until the round ends.
    std::map<std::string, const ActivityEntry*> byVersion, lastHeld;
    for (const auto& e : all) {
      if (e.isMarker() || notApplied.contains(e.seq)) continue;
      byVersion[e.serial + "/" + e.after->TargetVersion] = &e;
      // Entries come oldest first, so each one overwrites the one before it and the host's last
      // unmarked entry remains.
      lastHeld[e.serial] = &e;
    }
    for (const Acked& a : acked) {
      auto it = byVersion.find(a.serial + "/" + a.version);
      ASSERT_NE(it, byVersion.end()) << "acknowledged but not in the history: " << a.serial << " "
                                     << a.version;
      EXPECT_EQ(*lib::formatRFC3339(it->second->at), a.updatedAt);
    }
    auto inventory = korvane::decodeInventory(readTextFile(dir.file("inventory.json")));
    ASSERT_TRUE(inventory);
    for (const char* serial : {kHost1, kHost2}) {
      ASSERT_TRUE(lastHeld.contains(serial));
      const auto& h = inventory->at(serial);
      ASSERT_TRUE(h);
      EXPECT_EQ(h->Desired, lastHeld[serial]->after) << serial << " is not as its last entry says";
    }
  }
  // Guards against a run in which hardly any PUT was answered and the checks above had next to
  // nothing to compare.
  EXPECT_GT(acked.size(), 20u);
  RecordProperty("acknowledged", static_cast<int>(acked.size()));
  RecordProperty("marked_not_applied", markers);
}

}  // namespace
