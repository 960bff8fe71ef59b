// The admin routes over real HTTP: the answers whose bytes are fixed, the
// router's rules (cleaning, decoding, methods, 404/405/307), and the demo
// host as the API shows it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

const std::string kEmptyList = "{\n  \"hosts\": []\n}\n";
const std::string kNoSuchHost = "{\n  \"error\": \"no such host\"\n}\n";
const std::string kNotFoundPage = "404 page not found\n";
const std::string kNotAllowedPage = "Method Not Allowed\n";

// One service on an empty inventory for the whole suite: every test here
// only reads.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto s = LabService::start(dir_->file("inventory.json"));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = s->release();
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(svc_, nullptr); }

  static HttpResponse send(const std::string& method, const std::string& path,
                           std::optional<std::string> body = std::nullopt) {
    HttpRequest req{.method = method, .url = svc_->url(path)};
    req.body = std::move(body);
    return perform(req);
  }

  static TempDir* dir_;
  static LabService* svc_;
};
TempDir* Routes::dir_ = nullptr;
LabService* Routes::svc_ = nullptr;

TEST_F(Routes, HealthAnswersPlainOkWithoutCaching) {
  for (const char* path : {"/healthz", "/healthz?x=1"}) {
    HttpResponse r = send("GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    EXPECT_EQ(r.body, "ok\n") << path;
    EXPECT_EQ(r.header("Content-Type"), "text/plain") << path;
    EXPECT_EQ(r.header("Content-Length"), "3") << path;
    EXPECT_FALSE(r.header("Cache-Control")) << path;
    EXPECT_TRUE(r.header("Date")) << path;
  }
}

TEST_F(Routes, HeadRunsTheGetHandlerWithoutTheBody) {
  HttpResponse r = send("HEAD", "/healthz");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Content-Length"), "3");
  EXPECT_EQ(r.body, "");
}

TEST_F(Routes, EmptyInventoryListsAnEmptyArray) {
  for (const char* path : {"/api/hosts", "/api/host%73", "/api/hosts?limit=1"}) {
    HttpResponse r = send("GET", path);
    EXPECT_EQ(r.status, 200) << path << " " << r.error;
    EXPECT_EQ(r.body, kEmptyList) << path;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << path;
  }
}

// Each row: a request and the exact answer the router or a handler gives it.
TEST_F(Routes, RouterRules) {
  struct Row {
    const char* method;
    const char* path;
    long status;
    std::optional<std::string> body;         // exact, when fixed
    std::optional<std::string> contentType;  // exact, when given
    std::optional<std::string> allow;
    std::optional<std::string> location;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::string json = "application/json";
  const Row rows[] = {
      // A serial not in the inventory is the handler's JSON 404 ...
      {"GET", "/api/hosts/nope", 404, kNoSuchHost, json, {}, {}},
      // ... an encoded slash stays inside the one segment it is in ...
      {"GET", "/api/hosts/a%2Fb", 404, kNoSuchHost, json, {}, {}},
      // ... while paths matching no pattern get the router's plain page.
      {"GET", "/api/hosts/", 404, kNotFoundPage, plain, {}, {}},
      {"GET", "/api/hosts/a/b", 404, kNotFoundPage, plain, {}, {}},
      {"GET", "/api/hosts/%2F", 404, kNotFoundPage, plain, {}, {}},
      {"GET", "/api/hosts/x/desired/", 404, kNotFoundPage, plain, {}, {}},
      {"GET", "/nothing", 404, kNotFoundPage, plain, {}, {}},
      {"PUT", "/api", 404, kNotFoundPage, plain, {}, {}},
      // Patterns that match under another method.
      {"POST", "/api/hosts", 405, kNotAllowedPage, plain, "GET, HEAD", {}},
      {"DELETE", "/healthz", 405, kNotAllowedPage, plain, "GET, HEAD", {}},
      {"PUT", "/api/hosts/x", 405, kNotAllowedPage, plain, "GET, HEAD", {}},
      {"GET", "/api/hosts/x/desired", 405, kNotAllowedPage, plain, "PUT", {}},
      {"get", "/api/hosts", 405, kNotAllowedPage, plain, "GET, HEAD", {}},
      // Non-canonical paths are redirected, whatever the method.
      {"GET", "//api/hosts", 307, {}, "text/html; charset=utf-8", {}, "/api/hosts"},
      {"GET", "/healthz/../api/hosts?x=1", 307, {}, {}, {}, "/api/hosts?x=1"},
      {"PUT", "/api/hosts/x/./desired", 307, "", {}, {}, "/api/hosts/x/desired"},
      {"POST", "/api//hosts", 307, "", {}, {}, "/api/hosts"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    HttpResponse r = send(row.method, row.path);
    EXPECT_EQ(r.status, row.status) << r.error;
    if (row.body) {
      EXPECT_EQ(r.body, *row.body);
    }
    if (row.contentType) {
      EXPECT_EQ(r.header("Content-Type"), *row.contentType);
    }
    if (row.status == 404 || row.status == 405) {
      EXPECT_EQ(r.header("X-Content-Type-Options").value_or("") == "nosniff", row.body != kNoSuchHost);
    }
    EXPECT_EQ(r.header("Allow"), row.allow);
    EXPECT_EQ(r.header("Location"), row.location);
  }
}

TEST_F(Routes, GetRedirectCarriesAnHtmlLink) {
  HttpResponse r = send("GET", "//api/hosts");
  EXPECT_EQ(r.status, 307);
  EXPECT_NE(r.body.find("Temporary Redirect"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("/api/hosts"), std::string::npos) << r.body;
}

TEST_F(Routes, AsteriskTargetIsNotRouted) {
  auto conn = RawConn::dial(svc_->port(), 2s);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->send("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", 2s));
  std::string options = conn->readUntil("\r\n\r\n", 5s).data;
  EXPECT_TRUE(options.starts_with("HTTP/1.1 200")) << options;
  EXPECT_NE(options.find("Content-Length: 0\r\n"), std::string::npos) << options;

  auto other = RawConn::dial(svc_->port(), 2s);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE(other->send("GET * HTTP/1.1\r\nHost: a\r\n\r\n", 2s));
  ReadResult got = other->readUntilClose(5s);
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 400")) << got.data;
  EXPECT_NE(got.data.find("Connection: close\r\n"), std::string::npos) << got.data;
  EXPECT_TRUE(got.closed);
}

// The demo host as GET shows it, with the instants seeding makes masked; the
// zero updated_at of a desired state nobody has set is shown as it is.
TEST(SeededRoutes, DemoHostIsServedWhole) {
  TempDir dir;
  auto svc = LabService::start(dir.file("inventory.json"), {{"KORVANE_SEED", "true"}});
  ASSERT_TRUE(svc) << svc.error().message();
  HttpResponse r = httpGet((*svc)->url("/api/hosts/a1b2c3d4e5f60001"));
  ASSERT_EQ(r.status, 200) << r.error;
  const std::regex instant(R"re("(?!0001-)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")re");
  std::string masked = std::regex_replace(r.body, instant, "\"T\"");
  const std::string want = R"({
  "identity": {
    "cert_serial": "a1b2c3d4e5f60001",
    "hostnqn": "nqn.2026-06.internal.lab:host-a1b2c3d4e5f60001",
    "mac": "de:ad:be:ef:00:01",
    "starship_name": "comet-beacon-54"
  },
  "binding": {
    "asset_tag": "KIOSK-0001",
    "switch_port": "sw1/12",
    "location": "Foyer"
  },
  "enrolled": {
    "approver": "seed",
    "at": "T",
    "fingerprint": "amber-castle-river-delta-orbit-nova"
  },
  "version": {
    "image_version": "0.5.0",
    "kernel": "5.14.0-687.10.1.el9_8.0.1.x86_64"
  },
  "health": {
    "load_avg": 0.42,
    "cpu_pct": 7,
    "temp_c": 44,
    "mem_used_pct": 31,
    "tmpfs_used_pct": 58,
    "nvme_root": "ok",
    "auth": "up",
    "selinux": "enforcing",
    "chrony": "synced",
    "kiosk_active": true
  },
  "usage": {
    "kiosk_url": "http://boot.lab.internal/kiosk/",
    "session_uptime": "3h 12m",
    "display": "1920x1080"
  },
  "desired": {
    "target_version": "0.5.0",
    "kiosk_url": "http://boot.lab.internal/kiosk/",
    "updated_at": "0001-01-01T00:00:00Z"
  },
  "first_seen": "T",
  "last_seen": "T",
  "online": true
}
)";
  EXPECT_EQ(masked, want);
}

}  // namespace
