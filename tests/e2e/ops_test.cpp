// The operations port of the real binary: its three read-only routes,
// readiness following the inventory folder and the last save, the metrics
// moving by exactly one per admin request (read back with a small reader of
// the Prometheus text format), and the port's own start-up failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr const char* kHost1 = "a1b2c3d4e5f60001";  // demo host on image 0.5.0, target 0.5.0
constexpr const char* kHost2 = "a1b2c3d4e5f60002";  // demo host on image 0.4.2, target 0.5.0

// --- A reader of the Prometheus text format ---

using Labels = std::vector<std::pair<std::string, std::string>>;

// Every sample of one exposition, by metric name and sorted labels. Reading
// fails the test on any line that is not a comment, a blank or a sample of
// a family announced by "# TYPE".
class Exposition {
 public:
  // Lines go to readLine in the order they stand, and that order counts: a sample passes only if
  // its family's "# TYPE" line came before it. A fatal assertion in readLine leaves just that
  // call, so the rest of the text is still read while the test is already marked failed.
  explicit Exposition(const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) {
        ADD_FAILURE() << "exposition does not end in a newline";
        // The end of the text stands in for the missing newline, so the last line is still read;
        // pos then lands past the end and the loop stops.
        nl = text.size();
      }
      readLine(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
  }

  // The sample's value, or nullopt when the exposition has no such sample.
  std::optional<double> get(const std::string& name, Labels labels = {}) const {
    // Stored keys hold sorted labels, so the query is sorted as well and callers may list labels
    // in whatever order suits them. The match is on the whole set: asking with method and route
    // alone does not find a sample that also carries status.
    std::sort(labels.begin(), labels.end());
    auto it = samples_.find({name, labels});
    if (it == samples_.end()) return std::nullopt;
    return it->second;
  }
  // The value, with an absent sample read as 0 (a counter not yet moved).
  double count(const std::string& name, const Labels& labels = {}) const { return get(name, labels).value_or(0); }
  const std::string& typeOf(const std::string& family) const {
    // Static, so the reference handed out for an unknown family outlives the call. A reference to
    // a known family points into types_ and lasts only as long as this Exposition.
    static const std::string none;
    auto it = types_.find(family);
    return it == types_.end() ? none : it->second;
  }

 private:
  void readLine(const std::string& line) {
    if (line.empty()) return;
    if (line.starts_with("# TYPE ")) {
      // Past the 7 characters of "# TYPE ", the first space parts the family from its type:
      // "korvane_http_requests_total counter" is stored as that name with the value "counter".
      std::string rest = line.substr(7);
      size_t sp = rest.find(' ');
      ASSERT_NE(sp, std::string::npos) << line;
      types_[rest.substr(0, sp)] = rest.substr(sp + 1);
      return;
    }
    if (line[0] == '#') return;
    // From here i is the one cursor over the line, and each step leaves it on the character the
    // next one expects. In m{status="200"} 3 the name ends at i = 1, the key runs from 2 up to the
    // "=" at 8, the value from 10 up to the quote at 13, and the brace at 14 leaves i on the space
    // at 15.
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    std::string name = line.substr(0, i);
    Labels labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find("=\"", i);
        ASSERT_NE(eq, std::string::npos) << line;
        std::string key = line.substr(i, eq - i);
        std::string value;
        i = eq + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
          if (line[i] == '\\' && i + 1 < line.size()) {
            ++i;
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
        }
        ASSERT_LT(i, line.size()) << "unterminated label value: " << line;
        ++i;  // the closing quote
        if (i < line.size() && line[i] == ',') ++i;
        labels.emplace_back(std::move(key), std::move(value));
      }
      // The loop above also stops at the end of the line, so this tells a closed label set from
      // one that was cut off.
      ASSERT_LT(i, line.size()) << line;
      ++i;  // '}'
    }
    ASSERT_TRUE(i < line.size() && line[i] == ' ') << line;
    // A second space ends the value, which drops a trailing timestamp. Without one, find gives
    // npos, the count comes out far too large, and substr cuts it to the end of the line.
    const std::string valueText = line.substr(i + 1, line.find(' ', i + 1) - (i + 1));
    char* end = nullptr;
    double v = std::strtod(valueText.c_str(), &end);
    // strtod must use up the whole text, so "12x" fails. Empty text needs its own check: there end
    // points at the terminator at once and would pass as a 0.
    ASSERT_TRUE(end && *end == '\0' && !valueText.empty()) << line;
    ASSERT_TRUE(announced(name)) << "sample of an unannounced family: " << line;
    std::sort(labels.begin(), labels.end());
    // The labels were sorted just before, so the same sample written twice with its labels in
    // another order still counts as repeated.
    ASSERT_TRUE(samples_.emplace(std::make_pair(name, labels), v).second) << "repeated sample: " << line;
  }

  // A histogram is announced once under its bare name, yet its samples carry a suffix:
  // korvane_http_request_duration_seconds_count is accepted because
  // korvane_http_request_duration_seconds has a type.
  bool announced(const std::string& name) const {
    if (types_.count(name)) return true;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string s(suffix);
      if (name.ends_with(s) && types_.count(name.substr(0, name.size() - s.size()))) return true;
    }
    return false;
  }

  std::map<std::string, std::string> types_;
  // Keyed by name and sorted labels; readLine and get both sort before they touch it, and a lookup
  // would miss if either stopped doing so.
  std::map<std::pair<std::string, Labels>, double> samples_;
};

// --- The service with its operations port ---

struct OpsService {
  std::unique_ptr<LabService> svc;
  uint16_t opsPort = 0;

  std::string opsURL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(opsPort) + path; }
  // Goes to the service's main address, not to the operations port, so these are the requests the
  // metrics are expected to count.
  HttpResponse admin(const std::string& method, const std::string& path,
                     std::optional<std::string> body = std::nullopt) const {
    HttpRequest req{.method = method, .url = svc->url(path)};
    req.body = std::move(body);
    return perform(req);
  }
  // Each call scrapes afresh and returns a snapshot that does not change, so a before and after
  // comparison needs one call on either side of the request.
  Exposition metrics() const {
    HttpResponse r = httpGet(opsURL("/metrics"));
    EXPECT_EQ(r.status, 200) << r.error;
    return Exposition(r.body);
  }
};

lib::Result<OpsService> startWithOps(const std::string& inventory) {
  OpsService s;
  // The port is picked here, before the start, because the service learns it from its environment
  // and the tests need the same number for opsURL.
  s.opsPort = freePort();
  auto svc = LabService::start(inventory, {{"KORVANE_SEED", "true"},
                                           {"KORVANE_OPS_ADDR", "127.0.0.1:" + std::to_string(s.opsPort)}});
  if (!svc) return lib::fail(svc.error());
  s.svc = std::move(*svc);
  // The ops port is bound before the admin listener opens.
  if (!waitForPort(s.opsPort, kStartTimeout)) return lib::fail("ops port closed; log:\n" + s.svc->process().log());
  return s;
}

TEST(Ops, ServesOnlyItsThreeReadOnlyRoutes) {
  TempDir dir;
  auto s = startWithOps(dir.file("inventory.json"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(s->svc->process().log().find("korvane ops listening on 127.0.0.1:" + std::to_string(s->opsPort)),
            std::string::npos)
      << s->svc->process().log();
  struct Row {
    std::string method, path;
    long status;
    std::string body;  // exact, when not empty
  };
  const std::string desired = std::string("/api/hosts/") + kHost1 + "/desired";
  const Row rows[] = {
      {"GET", "/healthz", 200, "ok\n"},
      {"HEAD", "/healthz", 200, ""},
      {"GET", "/readyz", 200, "ok\n"},
      {"GET", "/metrics", 200, ""},
      {"POST", "/metrics", 405, ""},
      {"PUT", "/readyz", 405, ""},
      // The admin API is not on this port, reading or writing.
      {"GET", "/api/hosts", 404, ""},
      {"PUT", desired, 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    HttpRequest req{.method = row.method, .url = s->opsURL(row.path)};
    // A change the admin API would accept: had it been applied, "drain" would show up in the host
    // read back at the end of the test.
    if (row.method == "PUT") req.body = R"({"drain": true})";
    HttpResponse r = perform(req);
    EXPECT_EQ(r.status, row.status) << r.error << r.body;
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body);
    }
  }
  HttpResponse m = httpGet(s->opsURL("/metrics"));
  EXPECT_EQ(m.header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  Exposition e(m.body);
  EXPECT_EQ(e.typeOf("korvane_http_requests_total"), "counter");
  EXPECT_EQ(e.typeOf("korvane_http_request_duration_seconds"), "histogram");
  EXPECT_EQ(e.typeOf("korvane_inventory_save_duration_seconds"), "histogram");
  // get rather than count: a missing gauge compares unequal to 1, and below unequal to 0, so the
  // sample itself has to be there.
  EXPECT_EQ(e.get("korvane_ready"), 1);
  // Nothing reached the store through this port.
  HttpResponse host = s->admin("GET", std::string("/api/hosts/") + kHost1);
  EXPECT_EQ(host.body.find("\"drain\""), std::string::npos) << host.body;
}

// A file where the inventory's folder should be makes it unwritable for
// any user, root included; the folder put back makes it writable again.
TEST(Ops, ReadinessFollowsTheFolderAndTheLastSave) {
  TempDir dir;
  // The inventory gets a folder of its own inside the temporary one, so that it can be moved aside
  // and back.
  const std::string folder = dir.file("state");
  auto s = startWithOps(folder + "/inventory.json");
  ASSERT_TRUE(s) << s.error().message();
  auto readyz = [&] { return httpGet(s->opsURL("/readyz")); };
  const std::string put = std::string("/api/hosts/") + kHost1 + "/desired";

  ASSERT_EQ(readyz().status, 200);
  // The folder has to leave before a plain file can take its name. It is renamed, not deleted, so
  // the inventory inside comes back with it.
  std::filesystem::rename(folder, folder + ".away");
  ASSERT_TRUE(writeTextFile(folder, "in the way"));

  HttpResponse notReady = readyz();
  EXPECT_EQ(notReady.status, 503);
  EXPECT_EQ(notReady.body, "inventory folder " + folder + " cannot be written: not a directory\n");
  EXPECT_EQ(notReady.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(s->metrics().get("korvane_ready"), 0);

  // A save fails meanwhile: it stays unready after the folder is back,
  // until a save succeeds.
  EXPECT_EQ(s->admin("PUT", put, R"({"drain": true})").status, 500);
  // The file goes first: a directory cannot be renamed onto a regular file.
  std::filesystem::remove(folder);
  std::filesystem::rename(folder + ".away", folder);
  HttpResponse stillNot = readyz();
  EXPECT_EQ(stillNot.status, 503);
  // The folder is fine again, so the reason given must have changed from the folder to the failed
  // save.
  EXPECT_TRUE(stillNot.body.starts_with("last save failed: ")) << stillNot.body;
  EXPECT_EQ(stillNot.body.find("inventory folder"), std::string::npos) << stillNot.body;
  Exposition afterFailure = s->metrics();
  EXPECT_EQ(afterFailure.count("korvane_inventory_save_failures_total"), 1);

  EXPECT_EQ(s->admin("PUT", put, R"({"drain": false})").status, 200);
  HttpResponse ready = readyz();
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");
  Exposition e = s->metrics();
  EXPECT_EQ(e.count("korvane_inventory_save_failures_total"), 1);
  // Measured against the scrape after the failure, so saves made before that do not matter. The
  // failure count above stays at 1: readiness recovers, the counter does not go back.
  EXPECT_EQ(e.count("korvane_inventory_saves_total"), afterFailure.count("korvane_inventory_saves_total") + 1);
}

TEST(Ops, EachAdminRequestMovesItsCountersByOne) {
  TempDir dir;
  auto s = startWithOps(dir.file("inventory.json"));
  ASSERT_TRUE(s) << s.error().message();
  const std::string host1 = std::string("/api/hosts/") + kHost1;
  struct Row {
    std::string method, path;
    std::optional<std::string> body;
    long status;
    // The order matters: the loop takes the first two entries as method and route for the duration
    // series.
    Labels series;  // method, route, status as counted
  };
  // The route label is the matched pattern, not the path asked for. An unknown serial is thus a
  // 404 under GET /api/hosts/{serial}, while a path or method that fits no route is "unmatched".
  // HEAD keeps its own method label but falls under the GET route.
  const Row rows[] = {
      {"GET", "/healthz", {}, 200, {{"method", "GET"}, {"route", "GET /healthz"}, {"status", "200"}}},
      {"GET", "/api/hosts", {}, 200, {{"method", "GET"}, {"route", "GET /api/hosts"}, {"status", "200"}}},
      {"HEAD", "/api/hosts", {}, 200, {{"method", "HEAD"}, {"route", "GET /api/hosts"}, {"status", "200"}}},
      {"GET", host1, {}, 200, {{"method", "GET"}, {"route", "GET /api/hosts/{serial}"}, {"status", "200"}}},
      {"GET", "/api/hosts/nope", {}, 404,
       {{"method", "GET"}, {"route", "GET /api/hosts/{serial}"}, {"status", "404"}}},
      {"PUT", host1 + "/desired", R"({"kiosk_url": "https://example.test/"})", 200,
       {{"method", "PUT"}, {"route", "PUT /api/hosts/{serial}/desired"}, {"status", "200"}}},
      {"PUT", host1 + "/desired", "{", 400,
       {{"method", "PUT"}, {"route", "PUT /api/hosts/{serial}/desired"}, {"status", "400"}}},
      {"GET", "/nowhere", {}, 404, {{"method", "GET"}, {"route", "unmatched"}, {"status", "404"}}},
      {"DELETE", "/api/hosts", {}, 405, {{"method", "DELETE"}, {"route", "unmatched"}, {"status", "405"}}},
      // A method no label is kept for.
      {"BREW", "/api/hosts", {}, 405, {{"method", "other"}, {"route", "unmatched"}, {"status", "405"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    Exposition before = s->metrics();
    ASSERT_EQ(s->admin(row.method, row.path, row.body).status, row.status);
    Exposition after = s->metrics();
    // count, because a series may not exist before its first request: it then reads 0 before and 1
    // after.
    EXPECT_EQ(after.count("korvane_http_requests_total", row.series),
              before.count("korvane_http_requests_total", row.series) + 1);
    // Durations are kept without the status, so the 200 and the 404 of GET /api/hosts/{serial} add
    // to the same series. That is why the check is on the step of one and not on a fixed total.
    Labels timed{row.series[0], row.series[1]};
    double count = after.count("korvane_http_request_duration_seconds_count", timed);
    EXPECT_EQ(count, before.count("korvane_http_request_duration_seconds_count", timed) + 1);
    Labels inf = timed;
    // Buckets are cumulative, so the one without an upper bound must hold as many observations as
    // the count says.
    inf.emplace_back("le", "+Inf");
    EXPECT_EQ(after.count("korvane_http_request_duration_seconds_bucket", inf), count);
    // Only the accepted change was saved.
    const bool saves = row.method == "PUT" && row.status == 200;
    EXPECT_EQ(after.count("korvane_inventory_saves_total"),
              before.count("korvane_inventory_saves_total") + (saves ? 1 : 0));
    EXPECT_EQ(after.count("korvane_inventory_save_duration_seconds_count"),
              before.count("korvane_inventory_save_duration_seconds_count") + (saves ? 1 : 0));
  }
  Exposition e = s->metrics();
  EXPECT_EQ(e.count("korvane_inventory_save_failures_total"), 0);
  EXPECT_EQ(e.get("korvane_tls_handshakes_total"), 0);
  EXPECT_EQ(e.get("korvane_tls_handshake_failures_total", {{"reason", "no_certificate"}}), 0);
  // Asks only that the sample exists: an optional holding 0 is still true.
  EXPECT_TRUE(e.get("korvane_http_open_connections", {{"protocol", "h2"}}));
}

TEST(Ops, HostGaugesFollowTheInventory) {
  TempDir dir;
  auto s = startWithOps(dir.file("inventory.json"));
  ASSERT_TRUE(s) << s.error().message();
  Exposition e = s->metrics();
  EXPECT_EQ(e.get("korvane_hosts"), 2);
  EXPECT_EQ(e.get("korvane_hosts_online"), 1);
  struct Step {
    const char* serial;
    const char* body;
    double drifted;  // after the change
  };
  // Drifted: a desired target version that is set and is not the image's.
  const Step steps[] = {
      {kHost2, R"({"target_version": "0.4.2"})", 0},  // now on target
      {kHost1, R"({"target_version": "0.6.0"})", 1},  // behind its new target
      {kHost1, R"({"drain": true})", 0},              // no target at all
      {kHost2, R"({"target_version": "0.5.0"})", 1},
  };
  EXPECT_EQ(e.get("korvane_hosts_drifted"), 1) << "the second demo host runs an older image";
  // The steps build on one another and on the seeded state, so their order is part of the test.
  // Host 2 (image 0.4.2) drifts at first, and target 0.4.2 brings the gauge to 0. Target 0.6.0 on
  // host 1 (image 0.5.0) makes it 1. The drain body names no version and replaces the earlier
  // target, giving 0, and target 0.5.0 on host 2 gives 1 again.
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.serial) + " " + step.body);
    ASSERT_EQ(s->admin("PUT", std::string("/api/hosts/") + step.serial + "/desired", step.body).status, 200);
    EXPECT_EQ(s->metrics().get("korvane_hosts_drifted"), step.drifted);
  }
  EXPECT_EQ(s->metrics().get("korvane_hosts"), 2);
}

TEST(Ops, PortThatCannotBeBoundStopsTheStart) {
  TempDir dir;
  uint16_t held = freePort();
  // Lives to the end of the test, so the port stays taken while the service tries to bind it.
  PortHolder holder(held);
  ASSERT_TRUE(holder.ok());
  struct Row {
    std::string addr;
    std::string within;  // in the last line
  };
  const Row rows[] = {{"127.0.0.1:" + std::to_string(held), "address already in use"},
                      {"not-an-address", "not-an-address"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addr);
    // Started directly, since startWithOps picks a free port of its own. The admin address is a
    // usable one, which leaves the operations address as the reason to stop.
    auto p = startKorvane({{"KORVANE_ADMIN_INSECURE", "true"},
                           {"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(freePort())},
                           {"KORVANE_INVENTORY", dir.file("inventory.json")},
                           {"KORVANE_OPS_ADDR", row.addr}});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->waitExit(kStartTimeout), 1);
    std::string log = (*p)->log();
    ASSERT_TRUE(log.ends_with("\n")) << log;
    // The search starts before the final newline and so finds the one that ends the line before:
    // in "a\nbc\n" it finds index 1 and the last line is "bc\n". With a single line rfind gives
    // npos, and adding 1 wraps to 0, which takes the whole log.
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    // The first 20 characters of the line are skipped and the message must begin right after them;
    // a change to the length of that prefix breaks this check. substr throws if the line is
    // shorter.
    EXPECT_TRUE(last.substr(20).starts_with("ops: ")) << log;
    EXPECT_NE(last.find(row.within), std::string::npos) << log;
    // The admin port was never opened.
    EXPECT_EQ(log.find("korvane admin"), std::string::npos) << log;
  }
}

}  // namespace
