// The desired-state route over real HTTP: every refusal, the accepted bodies
// and what they leave in the inventory file, a failed save, and a save stuck
// on a stalled disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

constexpr const char* kHost1 = "/api/hosts/a1b2c3d4e5f60001";
constexpr const char* kDesired1 = "/api/hosts/a1b2c3d4e5f60001/desired";
const std::string kBadPrefix = "{\n  \"error\": \"invalid desired-state JSON: ";

std::string errorBody(const std::string& msg) { return "{\n  \"error\": \"" + msg + "\"\n}\n"; }

// The "desired" member of a host body, from its key to its closing brace.
std::string desiredOf(const std::string& hostBody) {
  size_t start = hostBody.find("  \"desired\": {");
  if (start == std::string::npos) return "";
  size_t end = hostBody.find("\n  }", start);
  return hostBody.substr(start, end == std::string::npos ? std::string::npos : end + 4 - start);
}

// A seeded service on a fresh inventory for each test, since these tests
// change hosts.
class Desired : public ::testing::Test {
 protected:
  void SetUp() override {
    inventory = dir.file("inventory.json");
    auto s = LabService::start(inventory, {{"KORVANE_SEED", "true"}});
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }
  HttpResponse put(const std::string& path, std::string body) {
    return httpPut(svc->url(path), std::move(body));
  }

  TempDir dir;
  std::string inventory;
  std::unique_ptr<LabService> svc;
};

TEST_F(Desired, RefusedBodies) {
  struct Row {
    const char* name;
    std::string path;
    std::string body;
    long status;
    std::string exact;   // the whole body, when fixed
    std::string within;  // text the error must contain, when not
  };
  const std::string open16385 = "{\"kiosk_url\": \"" + std::string(16385 - 15, 'a');
  const Row rows[] = {
      {"empty", kDesired1, "", 400, errorBody("invalid desired-state JSON: EOF"), ""},
      {"white space", kDesired1, " \r\n\t ", 400, errorBody("invalid desired-state JSON: EOF"), ""},
      {"cut off", kDesired1, R"({"drain": true, "target_)", 400,
       errorBody("invalid desired-state JSON: unexpected EOF"), ""},
      {"over the limit", kDesired1, open16385, 400,
       errorBody("invalid desired-state JSON: http: request body too large"), ""},
      {"malformed", kDesired1, R"({"drain" true})", 400, "", ""},
      {"wrong type", kDesired1, R"({"drain": "yes"})", 400, "", "drain"},
      {"not a timestamp", kDesired1, R"({"reboot_at": "tomorrow"})", 400, "", "tomorrow"},
      {"timestamp not a string", kDesired1, R"({"reboot_at": 5})", 400, "", ""},
      {"offset of a day", kDesired1, R"({"reboot_at": "2026-07-04T02:24:57+24:00"})", 400, "", ""},
      {"array", kDesired1, "[]", 400, "", ""},
      {"string", kDesired1, R"("drain")", 400, "", ""},
      {"number", kDesired1, "42 ", 400, "", ""},
      {"unknown host", "/api/hosts/nope/desired", R"({"drain": true})", 404, errorBody("no such host"), ""},
      {"bad body for an unknown host", "/api/hosts/nope/desired", "{", 400,
       errorBody("invalid desired-state JSON: unexpected EOF"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResponse r = put(row.path, row.body);
    EXPECT_EQ(r.status, row.status) << r.error;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    if (!row.exact.empty()) {
      EXPECT_EQ(r.body, row.exact);
    } else {
      EXPECT_TRUE(r.body.starts_with(kBadPrefix)) << r.body;
    }
    if (!row.within.empty()) {
      EXPECT_NE(r.body.find(row.within), std::string::npos) << r.body;
    }
  }
  // None of them changed the host.
  EXPECT_NE(desiredOf(httpGet(svc->url(kHost1)).body).find("\"target_version\": \"0.5.0\""),
            std::string::npos);
}

TEST_F(Desired, BodyOverTheLimitClosesTheConnectionAfterTheAnswer) {
  std::string body = "{\"kiosk_url\": \"" + std::string(20000, 'a') + "\"}";
  auto conn = RawConn::dial(svc->port(), 2s);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->send(std::string("PUT ") + kDesired1 + " HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body,
                         5s));
  ReadResult got = conn->readUntilClose(10s);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.data.starts_with("HTTP/1.1 400")) << got.data;
  EXPECT_NE(got.data.find("\r\nConnection: close\r\n"), std::string::npos) << got.data;
  EXPECT_NE(got.data.find("http: request body too large"), std::string::npos) << got.data;
}

TEST_F(Desired, EmptyObjectOrNullClearsTheStateAndRecordsWhoAndWhen) {
  const std::regex want(
      R"re(^  "desired": \{
    "updated_by": "dev-insecure",
    "updated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z"
  \}$)re");
  for (const char* body : {"{}", "null", R"({"updated_by": "mallory", "updated_at": "2001-02-03T04:05:06Z"})"}) {
    ASSERT_EQ(put(kDesired1, R"({"target_version": "1", "drain": true, "reboot_at": "2026-01-01T00:00:00Z"})")
                  .status,
              200);
    HttpResponse r = put(kDesired1, body);
    EXPECT_EQ(r.status, 200) << body << " " << r.body;
    EXPECT_TRUE(std::regex_match(desiredOf(r.body), want)) << body << "\n" << desiredOf(r.body);
    EXPECT_EQ(desiredOf(httpGet(svc->url(kHost1)).body), desiredOf(r.body)) << body;
  }
}

TEST_F(Desired, AcceptedBodiesAndWhatTheAnswerShows) {
  struct Row {
    const char* name;
    std::string body;
    std::string desiredWithin;  // text the answer's desired member must contain
  };
  const std::string early = R"({"target_version": "0.7.0", "kiosk_url": "http://k/?a=1&b=2"})";
  const Row rows[] = {
      {"stray text after the object", R"({"drain": true} {"drain": false} trailing)", "\"drain\": true"},
      {"reboot time keeps its offset", R"({"reboot_at": "2026-07-04T02:24:57.5+02:00"})",
       "\"reboot_at\": \"2026-07-04T02:24:57.5+02:00\""},
      {"keys matched without case", R"({"TARGET_VERSION": "0.6.0", "foo": 1})", "\"target_version\": \"0.6.0\""},
      {"long body whose object ends early", early + std::string(20000 - early.size(), ' '),
       "\"kiosk_url\": \"http://k/?a=1\\u0026b=2\""},
  };
  const std::regex utc(R"re("updated_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z")re");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpResponse r = put(kDesired1, row.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    std::string desired = desiredOf(r.body);
    EXPECT_NE(desired.find(row.desiredWithin), std::string::npos) << desired;
    EXPECT_NE(desired.find("\"updated_by\": \"dev-insecure\""), std::string::npos) << desired;
    EXPECT_TRUE(std::regex_search(desired, utc)) << desired;
    // The whole host comes back, not just its desired state.
    EXPECT_NE(r.body.find("\"cert_serial\": \"a1b2c3d4e5f60001\""), std::string::npos);
  }
}

TEST_F(Desired, ChangeIsInTheFileWhenTheAnswerArrives) {
  HttpResponse r = put(kDesired1, R"({"target_version": "9.9.9-e2e", "drain": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string file = readTextFile(inventory);
  EXPECT_NE(file.find("\"target_version\": \"9.9.9-e2e\""), std::string::npos) << file;
  EXPECT_FALSE(std::filesystem::exists(inventory + ".tmp"));
}

TEST_F(Desired, FailedSaveAnswers500YetTheChangeIsServed) {
  ASSERT_TRUE(std::filesystem::create_directory(inventory + ".tmp"));
  HttpResponse r = put(kDesired1, R"({"target_version": "0.8.0"})");
  EXPECT_EQ(r.status, 500);
  const std::string prefix = "{\n  \"error\": \"persist failed: ";
  EXPECT_TRUE(r.body.starts_with(prefix)) << r.body;
  EXPECT_NE(r.body.find(inventory + ".tmp"), std::string::npos) << r.body;

  HttpResponse after = httpGet(svc->url(kHost1));
  EXPECT_NE(desiredOf(after.body).find("\"target_version\": \"0.8.0\""), std::string::npos) << after.body;
  // The file keeps what it had before the failed save.
  EXPECT_EQ(readTextFile(inventory).find("0.8.0"), std::string::npos);
}

// A save that blocks (here: opening a FIFO nobody reads yet) holds the
// store's lock; the health check must still answer at once.
TEST_F(Desired, HealthAnswersWhileASaveIsStuck) {
  const std::string fifo = inventory + ".tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HttpRequest slowPut{.method = "PUT", .url = svc->url(kDesired1), .body = R"({"drain": true})"};
  slowPut.timeout = 20s;
  auto stuck = std::async(std::launch::async, [&] { return perform(slowPut); });
  // Give the PUT time to reach the store and block there.
  ASSERT_EQ(stuck.wait_for(500ms), std::future_status::timeout) << "the PUT did not block";

  auto t0 = std::chrono::steady_clock::now();
  HttpRequest healthReq{.url = svc->url("/healthz")};
  healthReq.timeout = 2s;
  HttpResponse health = perform(healthReq);
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(stuck.wait_for(0ms), std::future_status::timeout);

  // Release the save: open the reading end and drain what is written.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (char buf[4096]; std::chrono::steady_clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    // A read may see end-of-file before the writer has connected, so only
    // the answer ends the loop.
    if (::poll(&p, 1, 50) == 1) (void)::read(fd, buf, sizeof buf);
    if (stuck.wait_for(0ms) == std::future_status::ready) break;
  }
  ::close(fd);
  ASSERT_EQ(stuck.wait_for(10s), std::future_status::ready);
  HttpResponse answer = stuck.get();
  // The answer may report the save's outcome on a FIFO either way; what
  // matters is that it came once the disk moved again.
  EXPECT_TRUE(answer.status == 200 || answer.status == 500) << answer.status << " " << answer.error;
}

}  // namespace
