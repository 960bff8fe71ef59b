// The fleet view's routes over real HTTP: what each path under /ui answers
// and with which headers, revalidation by ETag, the count of a filter, who
// the administrator is, and the same over mutual TLS with HTTP/2.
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
using korvane::Host;

// Compared as a whole string in expectWebHeaders, so the order of the directives and the single
// space ending the first literal count: a reordered but equivalent policy fails.
const std::string kCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Five hosts: 0.4.0 on three (one drained, one with a kiosk page, one with a
// reboot planned), 0.5.0 on two; host1 and host4 are offline.
void writeFleet(const std::string& path) {
  // One clock reading serves all hosts: LastSeen steps back a second per host, and the planned
  // reboot lies an hour ahead so that it is still to come while the tests run.
  const lib::Timestamp now = lib::Timestamp::now();
  korvane::Inventory items;
  for (int i = 0; i < 5; ++i) {
    Host h;
    h.Identity.CertSerial = "host" + std::to_string(i);
    // Hosts 0 and 1 are in Foyer, 2 to 4 in Lab B. The expected counts in the filter test are
    // worked out from this loop by hand, so a change here means redoing them.
    h.Binding.Location = i < 2 ? "Foyer" : "Lab B";
    h.Version.ImageVersion = i < 3 ? "0.4.0" : "0.5.0";
    h.Online = i != 1 && i != 4;
    h.LastSeen = now.plusSeconds(-i);
    h.Desired.Drain = i == 0;
    if (i == 1) h.Desired.KioskURL = "http://boot.lab.internal/menu/";
    if (i == 2) h.Desired.RebootAt = now.plusSeconds(3600);
    items.emplace(h.Identity.CertSerial, h);
  }
  auto text = korvane::encodeInventory(items);
  // Fatal rather than EXPECT, because the next line dereferences the text.
  ASSERT_TRUE(text);
  ASSERT_TRUE(writeTextFile(path, *text));
}

void expectWebHeaders(const HttpResponse& r, const std::string& what) {
  // A missing header compares unequal to any string, so each line checks presence and value at
  // once. The checks are non-fatal, so one run reports every wrong header of a response.
  EXPECT_EQ(r.header("Content-Security-Policy"), kCSP) << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << what;
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << what;
}

// One service is started for the whole suite. The tests can share it in any order because they
// only read or send methods that are refused, which leaves the fleet as writeFleet wrote it.
class WebLab : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    writeFleet(dir_->file("inventory.json"));
    auto s = LabService::start(dir_->file("inventory.json"));
    ASSERT_TRUE(s) << s.error().message();
    // Takes ownership out of the result, which would otherwise destroy the service at the end of
    // this function; TearDownTestSuite deletes it.
    svc_ = s->release();
  }
  static void TearDownTestSuite() {
    // The service goes before the directory that holds its inventory file.
    delete svc_;
    svc_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  // When the start failed, svc_ is still null; stopping here keeps send from dereferencing it.
  void SetUp() override { ASSERT_NE(svc_, nullptr); }

  // Each header is a full "Name: value" line, and a name may occur twice, which the ETag test uses
  // to send a list in two fields.
  static HttpResponse send(const std::string& method, const std::string& path, std::vector<std::string> headers = {}) {
    HttpRequest req{.method = method, .url = svc_->url(path), .headers = std::move(headers)};
    return perform(req);
  }

  static TempDir* dir_;
  static LabService* svc_;
};
TempDir* WebLab::dir_ = nullptr;
LabService* WebLab::svc_ = nullptr;

TEST_F(WebLab, EachPathUnderUIAnswersWithItsTypeAndThePolicy) {
  struct Row {
    std::string method, path;
    long status;
    std::string type;        // Content-Type; empty: none
    std::string bodyStart;   // what the body starts with
    std::string location;    // Location; empty: none
  };
  // %61 is an escaped "a", so that row shows the path is decoded before the file is looked up,
  // while App.js shows the lookup minds case. The 301 rows also rely on the client not following
  // redirects, and the second one on the query being carried over.
  const std::vector<Row> rows = {
      {"GET", "/ui/", 200, "text/html; charset=utf-8", "<!doctype html>", ""},
      {"GET", "/ui/index.html", 200, "text/html; charset=utf-8", "<!doctype html>", ""},
      {"GET", "/ui/app.js", 200, "text/javascript; charset=utf-8", "// ", ""},
      {"GET", "/ui/style.css", 200, "text/css; charset=utf-8", "/* ", ""},
      {"GET", "/ui/icon.svg", 200, "image/svg+xml", "<svg ", ""},
      {"GET", "/ui/%61pp.js", 200, "text/javascript; charset=utf-8", "// ", ""},
      {"GET", "/ui/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/ui/App.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/ui", 301, "", "", "/ui/"},
      {"GET", "/ui?drifted=true", 301, "", "", "/ui/?drifted=true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    HttpResponse r = send(row.method, row.path);
    EXPECT_EQ(r.status, row.status) << r.error;
    expectWebHeaders(r, row.path);
    // An empty cell demands that the header be absent, not merely blank.
    if (row.type.empty()) EXPECT_FALSE(r.header("Content-Type"));
    else EXPECT_EQ(r.header("Content-Type"), row.type);
    // A prefix check: an empty bodyStart matches any body, so the redirects' bodies are left open.
    EXPECT_EQ(r.body.substr(0, row.bodyStart.size()), row.bodyStart);
    if (row.location.empty()) EXPECT_FALSE(r.header("Location"));
    else EXPECT_EQ(r.header("Location"), row.location);
    if (row.status == 200) {
      EXPECT_EQ(r.header("Cache-Control"), "no-cache");
      EXPECT_TRUE(r.header("ETag"));
    }
  }
}

TEST_F(WebLab, EverythingElseOnThePortAnswersAsBefore) {
  // Paths that are not the view's own, and methods it does not take, get
  // the router's answers, without the view's headers.
  struct Row {
    std::string method, path;
    long status;
    std::string body;
    std::optional<std::string> allow;
  };
  // /ui/a/b.js gets the same 404 text as /ui/missing.js in the test above; only the missing policy
  // header tells the router's answer from the view's.
  const std::vector<Row> rows = {
      {"GET", "/", 404, "404 page not found\n", std::nullopt},
      {"GET", "/index.html", 404, "404 page not found\n", std::nullopt},
      {"GET", "/ui/a/b.js", 404, "404 page not found\n", std::nullopt},
      {"POST", "/ui/", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/ui/app.js", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"POST", "/api/whoami", 405, "Method Not Allowed\n", "GET, HEAD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.path);
    HttpResponse r = send(row.method, row.path);
    EXPECT_EQ(r.status, row.status) << r.error;
    EXPECT_EQ(r.body, row.body);
    // nullopt equals only an absent header, so the 404 rows also check that no Allow is sent.
    EXPECT_EQ(r.header("Allow"), row.allow);
    EXPECT_FALSE(r.header("Content-Security-Policy"));
  }
  // The view's path cleaned like any other: a redirect to the clean form.
  HttpResponse dotted = send("GET", "/ui/./app.js");
  // libcurl squashes dot segments by default, so this needs a client that sends the path as
  // written. The 307 also sets this redirect apart from the view's own 301 for /ui.
  EXPECT_EQ(dotted.status, 307);
  EXPECT_EQ(dotted.header("Location"), "/ui/app.js");
}

TEST_F(WebLab, FilesAreRevalidatedByTheirETag) {
  HttpResponse first = send("GET", "/ui/app.js");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag").value_or("");
  // 34 is 32 characters and the two quotation marks; the rows below cut the tag up by position and
  // rely on that shape.
  ASSERT_EQ(tag.size(), 34u) << tag;
  const std::string other = send("GET", "/ui/style.css").header("ETag").value_or("");
  EXPECT_NE(tag, other);

  struct Row {
    std::string ifNoneMatch;
    long status;
  };
  // The last two rows are near misses. substr(2) drops the opening mark and the first character,
  // then a mark is put back, giving a well-formed tag one character short; the final row lacks its
  // closing mark and still gets the full file, not an error.
  const std::vector<Row> rows = {
      {tag, 304},
      {"W/" + tag, 304},                 // compared weakly, as GET does
      {other + ", " + tag, 304},         // any tag of a list
      {"*", 304},
      {other, 200},
      {"\"" + tag.substr(2), 200},       // a tag that only ends like it
      {tag.substr(0, tag.size() - 1), 200},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ifNoneMatch);
    HttpResponse r = send("GET", "/ui/app.js", {"If-None-Match: " + row.ifNoneMatch});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.header("ETag"), tag);
    expectWebHeaders(r, "conditional");
    // Checks both ways: a 304 must have no body, and a 200 must have one.
    EXPECT_EQ(r.body.empty(), row.status == 304);
  }
  // Two fields are one list.
  EXPECT_EQ(send("GET", "/ui/app.js", {"If-None-Match: " + other, "If-None-Match: " + tag}).status, 304);

  HttpResponse head = send("HEAD", "/ui/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("ETag"), tag);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(WebLab, CountsWhatAFilterSelectsAndWhatARolloutWouldReplace) {
  struct Row {
    std::string query;
    long status;
    std::string body;
  };
  // Bodies are compared byte for byte, so key order, indentation and the final newline are part of
  // what is checked.
  auto counts = [](int hosts, int url, int reboot, int drain) {
    return "{\n  \"hosts\": " + std::to_string(hosts) + ",\n  \"kiosk_url\": " + std::to_string(url) +
           ",\n  \"reboot_at\": " + std::to_string(reboot) + ",\n  \"drain\": " + std::to_string(drain) + "\n}\n";
  };
  // With version=0.4.0, hosts 0, 1 and 2 remain; online=true then drops host1 and its kiosk page,
  // giving 2, 0, 1, 1. The plus in Lab+B stands for a space, HOST3 finds host3 whatever the case,
  // and a filter that selects nothing is a 200 with zeros.
  const std::vector<Row> rows = {
      {"", 200, counts(5, 1, 1, 1)},
      {"?version=0.4.0", 200, counts(3, 1, 1, 1)},
      {"?version=0.4.0&online=true", 200, counts(2, 0, 1, 1)},
      {"?location=Lab+B&version=0.5.0", 200, counts(2, 0, 0, 0)},
      {"?q=HOST3", 200, counts(1, 0, 0, 0)},
      {"?version=9.9.9", 200, counts(0, 0, 0, 0)},
      {"?online=maybe", 400, ""},
      {"?limit=10", 400, "{\n  \"error\": \"limit: no such parameter\"\n}\n"},
      {"?cursor=abc", 400, "{\n  \"error\": \"cursor: no such parameter\"\n}\n"},
      {"?colour=red", 400, ""},
      {"?version=1&version=2", 400, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    HttpResponse r = send("GET", "/api/fleet/count" + row.query);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    // An empty body in a row means the text is not pinned here; the 400 branch below checks it
    // instead.
    if (!row.body.empty()) {
      EXPECT_EQ(r.body, row.body);
    }
    if (row.status == 400) {
      // The same word for a bad filter as the host list has.
      const std::string name = row.query.substr(1, row.query.find('=') - 1);
      // Offset 4 comes after the brace, the newline and two spaces, so the error must be the first
      // key and its message must open with the parameter's name.
      EXPECT_EQ(r.body.find("\"error\": \"" + name), 4u) << r.body;
      // The host list takes these two for paging, so its answer to them would differ.
      if (name != "limit" && name != "cursor") {
        EXPECT_EQ(r.body, send("GET", "/api/fleet/hosts" + row.query).body);
      }
    }
  }
}

TEST_F(WebLab, WhoamiNamesTheLabAdministrator) {
  // send passes nothing that names a user, so the name is the service's own.
  HttpResponse r = send("GET", "/api/whoami");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\n  \"name\": \"dev-insecure\"\n}\n");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
}

// Over mutual TLS: the view and the name come over HTTP/2 as over HTTP/1.1.
class WebTLS : public ::testing::Test {
 protected:
  // Unlike WebLab, every test here gets its own directory and service.
  void SetUp() override {
    writeFleet(dir.file("inventory.json"));
    // The last argument is the name that whoami is expected to give back.
    auto s = TLSService::start(dir.file("inventory.json"), {}, "ada");
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  HttpResponse send(HttpVersion v, const std::string& path, std::vector<std::string> headers = {}) {
    HttpRequest r{.headers = std::move(headers)};
    r.version = v;
    return svc->send(std::move(r), path);
  }

  // Declared before svc on purpose: members are destroyed in reverse order, so the service ends
  // before its directory is removed.
  TempDir dir;
  std::unique_ptr<TLSService> svc;
};

TEST_F(WebTLS, SameFilesAndNameOverHTTP2AndHTTP1) {
  HttpResponse h2 = send(HttpVersion::kHTTP2, "/ui/app.js");
  HttpResponse h1 = send(HttpVersion::kHTTP1_1, "/ui/app.js");
  ASSERT_EQ(h2.status, 200) << h2.error;
  // Without the version checks, a quiet fallback to HTTP/1.1 would leave the comparison below
  // comparing one protocol with itself.
  EXPECT_EQ(h2.httpVersion, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h1.httpVersion, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(h2.body, h1.body);
  // Two absent tags would also be equal; the 304 below needs a real one.
  EXPECT_EQ(h2.header("ETag"), h1.header("ETag"));
  expectWebHeaders(h2, "h2");
  EXPECT_EQ(send(HttpVersion::kHTTP2, "/ui/app.js", {"If-None-Match: " + h2.header("ETag").value_or("")}).status, 304);
  for (HttpVersion v : {HttpVersion::kHTTP2, HttpVersion::kHTTP1_1}) {
    EXPECT_EQ(send(v, "/api/whoami").body, "{\n  \"name\": \"ada\"\n}\n");
  }
  HttpResponse redirect = send(HttpVersion::kHTTP2, "/ui");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("Location"), "/ui/");
}

}  // namespace
