// Entity tags on a host over mutual TLS, HTTP/1.1 and HTTP/2 alike: the host
// GET (and HEAD) answers a strong ETag, If-None-Match with it gets 304, a PUT
// whose If-Match is stale gets 412 and changes nothing, and the tag moves
// with every change.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/store.h"
#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/pki.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;

constexpr const char* kHost = "/api/hosts/a1b2c3d4e5f60001";
constexpr const char* kDesired = "/api/hosts/a1b2c3d4e5f60001/desired";

// Gives each test its own seeded service and inventory file. The directory is declared before the
// service, so it is destroyed after it and the inventory's folder outlives the server.
class ETags : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TLSService::start(dir.file("inventory.json"), {{"KORVANE_SEED", "true"}});
    ASSERT_TRUE(s) << s.error().message();
    svc = std::move(*s);
  }

  // Builds one request and hands it to the service together with the path. The version is pinned
  // for each call, so the same step can be replayed over either protocol, and a body left at
  // nullopt means none was given.
  HttpResponse request(HttpVersion version, const std::string& method, const std::string& path,
                       std::vector<std::string> headers = {}, std::optional<std::string> body = std::nullopt) {
    HttpRequest r{.method = method, .body = std::move(body), .headers = std::move(headers)};
    r.version = version;
    return svc->send(std::move(r), path);
  }

  TempDir dir;
  std::unique_ptr<TLSService> svc;
};

TEST_F(ETags, ConditionalRequestsOverBothProtocols) {
  // Each step runs in order on the same host; {tag} is the host's tag as the
  // last GET answered it and {old} the one before the last change.
  struct Step {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    long status;
    // Picks the checks made on the body and headers. With kAny the status, the protocol and the
    // later tag check are all that count.
    enum { kHostBody, kNoBody, kPreconditionFailed, kAny } answer;
    bool tagChanges;  // a GET after this step answers a new tag
  };
  // The order matters, since each step relies on the tags left by the ones before. Call the
  // starting tag A: the PUT holding it moves the host to B, so {old} is A for the next GET and the
  // refused PUT. The PUT without If-Match then moves the host to C, which the last GET holds. The
  // weak form W/{tag} is refused because If-Match compares strongly, even when the quoted part is
  // the same.
  const std::vector<Step> steps = {
      {"GET", "GET", kHost, {}, std::nullopt, 200, Step::kHostBody, false},
      {"HEAD", "HEAD", kHost, {}, std::nullopt, 200, Step::kNoBody, false},
      {"GET, the tag held", "GET", kHost, {"If-None-Match: {tag}"}, std::nullopt, 304, Step::kNoBody, false},
      {"HEAD, the tag held", "HEAD", kHost, {"If-None-Match: {tag}"}, std::nullopt, 304, Step::kNoBody, false},
      {"GET, the tag in a list", "GET", kHost, {"If-None-Match: \"x\", {tag}"}, std::nullopt, 304,
       Step::kNoBody, false},
      {"GET, another tag", "GET", kHost, {"If-None-Match: \"x\""}, std::nullopt, 200, Step::kHostBody, false},
      {"PUT, a stale tag", "PUT", kDesired, {"If-Match: \"stale\""}, R"({"target_version": "9.9"})", 412,
       Step::kPreconditionFailed, false},
      {"PUT, a weak tag", "PUT", kDesired, {"If-Match: W/{tag}"}, R"({"target_version": "9.9"})", 412,
       Step::kPreconditionFailed, false},
      {"PUT, the tag held", "PUT", kDesired, {"If-Match: {tag}"}, R"({"target_version": "1.0"})", 200,
       Step::kAny, true},
      {"GET, the old tag", "GET", kHost, {"If-None-Match: {old}"}, std::nullopt, 200, Step::kHostBody, false},
      {"PUT, the old tag", "PUT", kDesired, {"If-Match: {old}"}, R"({"target_version": "9.9"})", 412,
       Step::kPreconditionFailed, false},
      {"PUT without If-Match", "PUT", kDesired, {}, R"({"target_version": "2.0"})", 200, Step::kAny, true},
      {"GET, the new tag", "GET", kHost, {"If-None-Match: {tag}"}, std::nullopt, 304, Step::kNoBody, false},
  };
  struct Protocol {
    const char* name;
    HttpVersion version;
    long answeredIn;
  };
  // Both passes share one service, so the HTTP/2 pass starts from the host the HTTP/1.1 pass left,
  // with target 2.0. That works because the first tag is read afresh below and the accepted PUT
  // sets 1.0 before 2.0.
  for (const Protocol& p : {Protocol{"HTTP/1.1", HttpVersion::kHTTP1_1, CURL_HTTP_VERSION_1_1},
                            Protocol{"HTTP/2", HttpVersion::kHTTP2, CURL_HTTP_VERSION_2_0}}) {
    SCOPED_TRACE(p.name);
    HttpResponse first = request(p.version, "GET", kHost);
    ASSERT_EQ(first.status, 200) << first.error;
    // Until a change is accepted there is no earlier tag, so both start equal. No step uses {old}
    // before the first accepted PUT.
    std::string tag = *first.header("ETag"), old = tag;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      std::vector<std::string> headers;
      // The header is taken by value, since the table must keep its placeholders for the second
      // pass. The tag's own quotes come with it, so with a tag of "abc" the list header becomes
      // If-None-Match: "x", "abc".
      for (std::string h : step.headers) {
        for (auto [name, value] : {std::pair{"{tag}", tag}, std::pair{"{old}", old}}) {
          if (auto at = h.find(name); at != std::string::npos) h.replace(at, std::string(name).size(), value);
        }
        headers.push_back(h);
      }
      HttpResponse r = request(p.version, step.method, step.path, headers, step.body);
      // A wrong status ends the test, as the later steps would run against tags and a state they
      // do not expect.
      ASSERT_EQ(r.status, step.status) << r.error << r.body;
      // Catches a silent fall back to the other protocol, which would leave one of the two
      // untested.
      EXPECT_EQ(r.httpVersion, p.answeredIn);
      switch (step.answer) {
        case Step::kHostBody:
          EXPECT_NE(r.body.find("\"cert_serial\": \"a1b2c3d4e5f60001\""), std::string::npos) << r.body;
          // The tag must be derivable from the very bytes sent, so a body that changes without its
          // tag, or the reverse, fails here.
          EXPECT_EQ(r.header("ETag"), korvane::etagOf(r.body));
          EXPECT_EQ(r.header("Content-Type"), "application/json");
          break;
        case Step::kNoBody:
          EXPECT_EQ(r.body, "");
          // A 304 and a HEAD have no body to hash, so their tag is compared with the one held from
          // the last GET.
          EXPECT_EQ(r.header("ETag"), tag);
          break;
        case Step::kPreconditionFailed:
          EXPECT_EQ(r.body, "{\n  \"error\": \"precondition failed\"\n}\n");
          EXPECT_EQ(r.header("Content-Type"), "application/json");
          break;
        case Step::kAny: break;
      }
      // Asked after every step, refused ones included, so a 412 that still altered the host shows
      // up as a moved tag.
      HttpResponse now = request(p.version, "GET", kHost);
      ASSERT_EQ(now.status, 200);
      if (step.tagChanges) {
        EXPECT_NE(*now.header("ETag"), tag);
        // The held tag must be saved before it is overwritten, or {old} would name the current
        // state and the stale steps would match.
        old = tag;
        tag = *now.header("ETag");
      } else {
        EXPECT_EQ(*now.header("ETag"), tag);  // nothing changed
      }
    }
    // What the accepted PUTs left: the last writer's state, never a refused one's.
    HttpResponse last = request(p.version, "GET", kHost);
    // Every refused PUT carries 9.9 and the last accepted one 2.0, so the target alone tells whose
    // write survived.
    EXPECT_NE(last.body.find("\"target_version\": \"2.0\""), std::string::npos) << last.body;
    EXPECT_EQ(last.body.find("\"target_version\": \"9.9\""), std::string::npos);
  }
}

}  // namespace
