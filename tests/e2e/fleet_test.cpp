// The fleet routes over real HTTP: a rollout from summary to bulk change
// and back in the lab mode, the refusals a browser from another site meets,
// and the same routes over mutual TLS with HTTP/2 and HTTP/1.1.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/inventory.h"
#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using korvane::Host;

const std::string kJSON = "Content-Type: application/json";

// Six hosts: four on 0.4.0 (one offline for an hour, one draining), two on
// 0.5.0 (one of them with a reboot in an hour); none has a target yet.
void writeFleet(const std::string& path) {
  // One reading of the clock serves all hosts, so their ages differ by exactly the offsets below.
  const lib::Timestamp now = lib::Timestamp::now();
  korvane::Inventory items;
  for (int i = 0; i < 6; ++i) {
    Host h;
    h.Identity.CertSerial = "host" + std::to_string(i);
    h.Identity.StarshipName = i % 2 ? "comet-" + std::to_string(i) : "orion-" + std::to_string(i);
    h.Binding.Location = i < 3 ? "Foyer" : "Lab B";
    h.Version.ImageVersion = i < 4 ? "0.4.0" : "0.5.0";
    h.Online = i != 3;
    // Host 3 was last seen 3600 seconds ago and the others 0 to 5 seconds ago, which makes host 3
    // the one that can count as stale.
    h.LastSeen = now.plusSeconds(i == 3 ? -3600 : -i);
    h.Desired.Drain = i == 2;
    if (i == 5) h.Desired.RebootAt = now.plusSeconds(3600);
    // The map key must be the host's own serial, since the tests look hosts up by it.
    items.emplace(h.Identity.CertSerial, h);
  }
  auto text = korvane::encodeInventory(items);
  // ASSERT_TRUE returns from the enclosing function, which is why this helper returns void and
  // hands nothing back.
  ASSERT_TRUE(text);
  ASSERT_TRUE(writeTextFile(path, *text));
}

// A JSON member's number in a summary body (-1 when absent).
long count(const std::string& body, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  size_t at = body.find(k);
  return at == std::string::npos ? -1 : std::stol(body.substr(at + k.size()));
}

// Runs the service in lab mode on the six-host fleet. The file is written before the start and no
// seed is asked for, so the counts in the tests follow from writeFleet alone.
class FleetLab : public ::testing::Test {
 protected:
  void SetUp() override {
    inventory = dir.file("inventory.json");
    writeFleet(inventory);
    auto s = LabService::start(inventory);
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  // Sends JSON as the content type unless the caller passes its own list. That list replaces the
  // default instead of adding to it, so an empty one leaves the content type to curl.
  HttpResponse send(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                    std::vector<std::string> headers = {kJSON}) {
    HttpRequest req{.method = method, .url = svc->url(path), .body = std::move(body), .headers = std::move(headers)};
    return perform(req);
  }

  TempDir dir;
  std::string inventory;
  std::unique_ptr<LabService> svc;
};

// Follows one rollout on a single service, each part building on the last: the summary before, the
// bulk change, the file, the pages of drifted hosts and the summary after.
TEST_F(FleetLab, RollingOutAVersion) {
  HttpResponse before = send("GET", "/api/fleet");
  ASSERT_EQ(before.status, 200) << before.error;
  EXPECT_EQ(before.header("Content-Type"), "application/json");
  EXPECT_EQ(before.header("Cache-Control"), "no-store");
  EXPECT_EQ(count(before.body, "hosts"), 6);
  // Host 3 is both the offline and the stale one here, host 2 drains and host 5 awaits its reboot.
  // Nothing has drifted because no host has a target yet.
  EXPECT_EQ(count(before.body, "offline"), 1);
  EXPECT_EQ(count(before.body, "stale"), 1);
  EXPECT_EQ(count(before.body, "draining"), 1);
  EXPECT_EQ(count(before.body, "reboot_pending"), 1);
  EXPECT_EQ(count(before.body, "drifted"), 0);
  EXPECT_NE(before.body.find("\"versions\": {\n    \"0.4.0\": 4,\n    \"0.5.0\": 2\n  }"), std::string::npos)
      << before.body;

  // Target 0.5.0 on the online hosts still on 0.4.0.
  HttpResponse bulk = send("POST", "/api/fleet/desired",
                           R"({"where": {"version": "0.4.0", "online": true}, "desired": {"target_version": "0.5.0"}})");
  // Hosts 0 to 3 run 0.4.0, and the online condition takes out host 3, so three serials are
  // expected.
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.body, "{\n  \"updated\": [\n    \"host0\",\n    \"host1\",\n    \"host2\"\n  ],\n  \"not_found\": []\n}\n");
  // On disk before the answer came.
  const std::string file = readTextFile(inventory);
  // The text searched for needs updated_by directly after the version, so the image versions of
  // hosts 4 and 5 do not count. Host 2 was draining, and it counts only if the change replaced its
  // whole desired state, as a kept drain member would stand between the two.
  size_t targets = 0;
  for (size_t at = file.find("0.5.0\",\n      \"updated_by\": \"dev-insecure\""); at != std::string::npos;
       at = file.find("0.5.0\",\n      \"updated_by\": \"dev-insecure\"", at + 1)) {
    ++targets;
  }
  EXPECT_EQ(targets, 3u) << file;

  // The drifted hosts, two a page, in List() order.
  std::vector<std::string> seen;
  std::string query = "/api/fleet/hosts?drifted=true&limit=2";
  // Three hosts at two a page take two requests. The bound of five keeps a cursor that never runs
  // out from looping for ever.
  for (int page = 0; page < 5; ++page) {
    HttpResponse r = send("GET", query);
    ASSERT_EQ(r.status, 200) << r.body;
    for (size_t at = r.body.find("\"cert_serial\": \""); at != std::string::npos;
         at = r.body.find("\"cert_serial\": \"", at + 1)) {
      // The key, colon, space and opening quote take 16 characters, and each serial from host0 to
      // host5 is 5 long.
      seen.push_back(r.body.substr(at + 16, 5));
    }
    // The last page has no next member, which ends the walk. Otherwise the cursor starts 9
    // characters on and runs to the closing quote, and the filter and limit are sent again with
    // it.
    size_t next = r.body.find("\"next\": \"");
    if (next == std::string::npos) break;
    query = "/api/fleet/hosts?drifted=true&limit=2&cursor=" + r.body.substr(next + 9, r.body.find('"', next + 9) - next - 9);
  }
  // Comparing the whole list also catches a host repeated or skipped where two pages meet.
  EXPECT_EQ(seen, (std::vector<std::string>{"host0", "host1", "host2"}));

  HttpResponse after = send("GET", "/api/fleet?stale=2h");
  // Hosts 0 to 2 now have a target of 0.5.0 while still running 0.4.0. With the threshold raised
  // to two hours, host 3, an hour silent, is no longer stale, and the three hosts without a target
  // are counted under the empty key.
  EXPECT_EQ(count(after.body, "drifted"), 3);
  EXPECT_EQ(count(after.body, "stale"), 0);
  EXPECT_NE(after.body.find("\"targets\": {\n    \"\": 3,\n    \"0.5.0\": 3\n  }"), std::string::npos) << after.body;

  // The whole list, unfiltered, is the host list itself.
  EXPECT_EQ(send("GET", "/api/fleet/hosts").body, send("GET", "/api/hosts").body);
}

// Sends requests that must be refused, checks that none reached the file, and only then sends the
// same change in a form that is accepted.
TEST_F(FleetLab, RefusalsAndTheirAnswers) {
  const std::string body = R"({"serials": ["host0"], "desired": {"drain": true}})";
  struct Row {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    long status;
    std::string within;
  };
  const std::string self = "Origin: " + svc->url("");
  // The first row breaks two rules, the foreign origin and the text/plain type, and expects 403,
  // so the origin is judged before the content type. The row with no headers gets curl's own
  // default type for a body, which must give 415.
  const Row rows[] = {
      {"form post from another site", "POST", "/api/fleet/desired", body,
       {"Content-Type: text/plain", "Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}, 403,
       "cross-site request refused"},
      {"json from another origin", "POST", "/api/fleet/desired", body, {kJSON, "Origin: http://evil.example"}, 403,
       "cross-origin request refused"},
      {"curl's default content type", "POST", "/api/fleet/desired", body, {}, 415,
       "Content-Type must be application/json"},
      {"bad filter", "GET", "/api/fleet/hosts?online=maybe", {}, {}, 400, "online: want true or false"},
      {"bad limit", "GET", "/api/fleet/hosts?limit=5000", {}, {}, 400, "limit: want a whole number"},
      {"bad stale", "GET", "/api/fleet?stale=forever", {}, {}, 400, "stale: want a duration"},
      {"empty selection", "POST", "/api/fleet/desired", R"({"serials": [], "desired": {}})", {kJSON}, 400,
       "empty selection"},
      {"GET of the bulk route", "GET", "/api/fleet/desired", {}, {}, 405, "Method Not Allowed"},
      {"POST of the summary", "POST", "/api/fleet", body, {kJSON}, 405, "Method Not Allowed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResponse r = send(row.method, row.path, row.body, row.headers);
    EXPECT_EQ(r.status, row.status) << r.error;
    EXPECT_NE(r.body.find(row.within), std::string::npos) << r.body;
  }
  // A 405 must name the methods the route does take, and the two routes differ: one takes changes,
  // the other is read only.
  EXPECT_EQ(send("GET", "/api/fleet/desired").header("Allow"), "POST");
  EXPECT_EQ(send("POST", "/api/fleet/hosts", body).header("Allow"), "GET, HEAD");
  // Must come before the accepted post below, which writes just this text for host 0. Host 2
  // drains from the start but does not match, since no change has been recorded on it yet.
  EXPECT_EQ(readTextFile(inventory).find("\"drain\": true,\n      \"updated_by\""), std::string::npos);

  // The service's own page may post; so may a client that is no browser.
  HttpResponse own = send("POST", "/api/fleet/desired", body, {kJSON, self, "Sec-Fetch-Site: same-origin"});
  EXPECT_EQ(own.status, 200) << own.body;
  HttpResponse head = send("HEAD", "/api/fleet");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

// The serial is one string of 1,048,676 letters, just over 1 MiB, so the JSON value cannot be
// complete before the limit is met. A raw connection is used because the test has to see the close
// itself, not just the answer.
TEST_F(FleetLab, BulkBodyOverTheLimitClosesTheConnection) {
  const std::string body = R"({"serials": [")" + std::string((1 << 20) + 100, 'a') + "\"]}";
  auto conn = RawConn::dial(svc->port(), 2s);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->send("POST /api/fleet/desired HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                         10s));
  // Reading on to the close proves that the server really ends the connection, beyond announcing
  // it in the header.
  ReadResult got = conn->readUntilClose(10s);
  EXPECT_TRUE(got.closed);
  // Only the first 300 characters go into a failure message.
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 400")) << got.data.substr(0, 300);
  EXPECT_NE(got.data.find("\r\nConnection: close\r\n"), std::string::npos) << got.data.substr(0, 300);
  EXPECT_NE(got.data.find("invalid bulk change: http: request body too large"), std::string::npos);
}

// The same routes over mutual TLS: HTTP/2 and HTTP/1.1 give the same bytes,
// changes are recorded under the certificate's name, and the origin that
// counts as the service's own is the https one.
class FleetTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFleet(dir.file("inventory.json"));
    auto s = TLSService::start(dir.file("inventory.json"));
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  std::string origin() const { return svc->origin(); }
  HttpResponse send(HttpVersion v, const std::string& method, const std::string& path,
                    std::optional<std::string> body = {}, std::vector<std::string> headers = {kJSON}) {
    HttpRequest r{.method = method, .body = std::move(body), .headers = std::move(headers)};
    r.version = v;
    return svc->send(std::move(r), path);
  }

  TempDir dir;
  std::unique_ptr<TLSService> svc;
};

// Makes one change under each protocol, then compares reads made under both.
TEST_F(FleetTLS, SameAnswersOverHTTP2AndHTTP1) {
  for (HttpVersion v : {HttpVersion::kHTTP2, HttpVersion::kHTTP1_1}) {
    const bool h2 = v == HttpVersion::kHTTP2;
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    // Each pass changes a host of its own, so the second cannot pass on what the first left
    // behind, and both changes show in the drift count at the end.
    const std::string serial = h2 ? "host4" : "host5";
    HttpResponse bulk = send(v, "POST", "/api/fleet/desired",
                             R"({"serials": [")" + serial + R"(", "nope"], "desired": {"target_version": "0.6.0"}})",
                             {kJSON, "Origin: " + origin()});
    ASSERT_EQ(bulk.status, 200) << bulk.error << bulk.body;
    EXPECT_EQ(bulk.httpVersion, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    // An unknown serial does not fail the request: the known host is changed and the other is
    // listed under not_found.
    EXPECT_EQ(bulk.body, "{\n  \"updated\": [\n    \"" + serial + "\"\n  ],\n  \"not_found\": [\n    \"nope\"\n  ]\n}\n");
    HttpResponse host = send(v, "GET", "/api/hosts/" + serial);
    EXPECT_NE(host.body.find("\"target_version\": \"0.6.0\",\n    \"updated_by\": \"alice\""), std::string::npos)
        << host.body;

    // The origin has the service's own port but the http scheme. An origin includes its scheme, so
    // over TLS this one is foreign and must be refused.
    HttpResponse plainOrigin = send(v, "POST", "/api/fleet/desired", R"({"serials": ["host0"], "desired": {}})",
                                    {kJSON, "Origin: http://127.0.0.1:" + std::to_string(svc->port())});
    EXPECT_EQ(plainOrigin.status, 403) << plainOrigin.body;
  }
  // Both versions answer the same bytes for the reads.
  for (const char* path : {"/api/fleet", "/api/fleet/hosts?location=Lab+B&limit=2", "/api/fleet/hosts?q=COMET"}) {
    SCOPED_TRACE(path);
    // The two reads follow each other with no write between, so any difference in the bytes comes
    // from the protocol path. The plus sign in Lab+B stands for a space in a query.
    HttpResponse a = send(HttpVersion::kHTTP2, "GET", path), b = send(HttpVersion::kHTTP1_1, "GET", path);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.httpVersion, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(a.body, b.body);
  }
  HttpResponse drifted = send(HttpVersion::kHTTP2, "GET", "/api/fleet");
  // Hosts 4 and 5 run 0.5.0 and were each given the target 0.6.0, one in each pass. The refused
  // posts named host 0, which still has no target.
  EXPECT_EQ(count(drifted.body, "drifted"), 2) << drifted.body;
}

}  // namespace
