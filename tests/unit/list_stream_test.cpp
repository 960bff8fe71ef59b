// The host list made in parts from the store's kept texts: the same bytes
// as writeJSON of List(), however cut and in whatever order the parts are
// made, and over the wire (HTTP/1.1
// chunked and HTTP/2, plain and gzip) for a list that crosses every piece
// boundary on the way: the list's own pieces, the gzip pieces, the DATA
// frames and the chunks.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_test_util.h"
#include "korvane/admin.h"
#include "korvane/list_stream.h"
#include "korvane/store.h"
#include "lib/http/router.h"
#include "support/gunzip.h"
#include "support/http_client.h"
#include "tls_test_util.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// What writeJSON writes, gathered.
class Sink final : public lib::http::ResponseWriter {
 public:
  lib::http::Headers& header() override { return h_; }
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  Result<size_t> write(std::string_view d) override {
    writeHeader(200);
    body.append(d);
    return d.size();
  }
  void requestTooLarge() override {}
  int status = 0;
  std::string body;

 private:
  lib::http::Headers h_;
};

// A fully populated host whose texts differ from its neighbours': strings
// that need escapes, a reboot time with an offset, figures of every form.
Host host(int i) {
  const Timestamp t0 = Timestamp::now().plusSeconds(-86400);
  Host h;
  h.Identity.CertSerial = "serial" + std::to_string(100000 + i);
  h.Identity.Hostnqn = "nqn.2026-06.internal.lab:host-" + std::to_string(i);
  h.Identity.MAC = "de:ad:be:ef:00:" + std::to_string(i % 100);
  h.Identity.StarshipName = i % 5 == 0 ? "tab\there <b>&\"q\" \u00e9" : "comet-" + std::to_string(i);
  h.Binding = {"KIOSK-" + std::to_string(i), "sw1/" + std::to_string(i % 48), i % 3 ? "Foyer" : "Lab B"};
  h.Enrolled = {"seed", t0, "fp-" + std::to_string(i)};
  h.Version = {i % 4 ? "0.5.0" : "0.4.2", "sha256:4f1c0a", "5.14.0-687.10.1.el9_8.0.1.x86_64"};
  h.Health = {0.01 * i, 7.5, 44, 31, 58, "ok", "up", "enforcing", "synced", i % 2 == 0};
  h.Usage = {"http://boot.lab.internal/kiosk/?line=1\nline=2", "3h 12m", i % 7, "1920x1080"};
  h.Desired.TargetVersion = "0.5.1";
  if (i % 6 == 0) h.Desired.RebootAt = t0.plusSeconds(3600);
  h.Desired.Drain = i % 9 == 0;
  h.FirstSeen = t0;
  h.LastSeen = t0.plusSeconds(i % 600);
  h.Online = i % 2 == 0;
  return h;
}

std::shared_ptr<jsonStore> storeOf(int n) {
  auto s = std::make_shared<jsonStore>("");
  for (int i = 0; i < n; ++i) {
    Host h = host(i);
    EXPECT_TRUE(s->Upsert(&h));
  }
  return s;
}

std::string expectedBody(Store& s) {
  Sink w;
  writeJSON(w, 200, s.List());
  return w.body;
}

using testsupport::gunzip;

TEST(ListSource, PartsJoinToWriteJSONsBytesHoweverCutAndInAnyOrder) {
  for (int n : {0, 1, 2, 57}) {
    auto store = storeOf(n);
    const std::string want = expectedBody(*store);
    for (size_t perPart : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{57}, size_t{1000}}) {
      SCOPED_TRACE(std::to_string(n) + " hosts, " + std::to_string(perPart) + " a part");
      ListSource body(store->Snap(), perPart);
      ASSERT_TRUE(body.writable());
      if (perPart == 1 && n > 0) {
        EXPECT_EQ(body.parts(), static_cast<size_t>(n));
      }
      // Made last to first, joined in order; each part's "before" is how
      // the part ahead of it ends.
      std::vector<std::string> parts(body.parts());
      for (size_t i = parts.size(); i-- > 0;) {
        std::string before;
        body.makePart(i, parts[i], &before);
        EXPECT_FALSE(parts[i].empty());
        if (i > 0) {
          EXPECT_FALSE(before.empty());
          EXPECT_TRUE(parts[i - 1].empty() || parts[i - 1].ends_with(before));
        }
      }
      for (size_t i = 1; i < parts.size(); ++i) {
        std::string before;
        std::string again;
        body.makePart(i, again, &before);
        EXPECT_TRUE(parts[i - 1].ends_with(before));
      }
      std::string joined;
      for (const auto& p : parts) joined += p;
      EXPECT_TRUE(joined == want) << joined.substr(0, 400);
      // And in order through next().
      ListSource again(store->Snap(), perPart);
      std::string seq;
      for (bool more = true; more;) more = again.next(seq);
      EXPECT_TRUE(seq == want);
    }
  }
}

// The admin routes on a plain and a TLS server, over a store of 300 hosts
// (about half a megabyte of list: several pieces of every kind).
class ListOverTheWire : public ::testing::Test {
 protected:
  ListOverTheWire() {
    srv.store = storeOf(300);
    routes(mux, srv);
  }
  lib::http::Handler handler() {
    return [this](lib::http::ResponseWriter& w, lib::http::Request& r) { mux.serve(w, r); };
  }
  testsupport::HttpResponse h2(const std::string& method, const std::string& acceptEncoding) {
    testsupport::HttpRequest req{.method = method, .url = tls.url("/api/hosts"),
                                 .version = testsupport::HttpVersion::kHTTP2};
    if (!acceptEncoding.empty()) req.headers.push_back("Accept-Encoding: " + acceptEncoding);
    req.caFile = certs.adminCA.certFile;
    req.certFile = certs.alice.certFile;
    req.keyFile = certs.alice.keyFile;
    return testsupport::perform(req);
  }

  server srv;
  lib::http::Router mux;
  tlstest::Certs certs;
  testsupport::TestServer plain{handler()};
  tlstest::TLSServer tls{handler(), tlstest::settingsFor(certs.server, {certs.adminCA})};
};

TEST_F(ListOverTheWire, SameBytesAsWriteJSONPlainAndGzip) {
  const std::string want = expectedBody(*srv.store);
  ASSERT_GT(want.size(), 6 * ListSource::kPartBytes);
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gzip" : "plain");
    const std::string ae = gz ? "Accept-Encoding: gzip\r\n" : "";
    // HTTP/1.1, twice on one connection: chunked, the connection kept.
    httptest::Client c(plain.port());
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(c.send("GET /api/hosts HTTP/1.1\r\nHost: t\r\n" + ae + "\r\n"));
      auto r = c.read(10000ms);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->chunked);
      EXPECT_EQ(r->header("Content-Type"), "application/json");
      EXPECT_EQ(r->header("Cache-Control"), "no-store");
      EXPECT_EQ(r->header("Content-Encoding"), gz ? std::optional<std::string>("gzip") : std::nullopt);
      std::string body = gz ? gunzip(r->body).value_or("not gzip") : r->body;
      EXPECT_TRUE(body == want);
      if (gz) {
        EXPECT_LT(r->body.size() * 8, want.size());
      }
    }
    // HTTP/2.
    auto r = h2("GET", gz ? "gzip" : "");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("content-length"), std::nullopt);
    EXPECT_EQ(r.header("content-encoding"), gz ? std::optional<std::string>("gzip") : std::nullopt);
    std::string body = gz ? gunzip(r.body).value_or("not gzip") : r.body;
    EXPECT_TRUE(body == want);
  }
}

TEST_F(ListOverTheWire, HeadGivesGetsHeaders) {
  for (bool gz : {false, true}) {
    SCOPED_TRACE(gz ? "gzip" : "plain");
    auto get = h2("GET", gz ? "gzip" : "");
    auto head = h2("HEAD", gz ? "gzip" : "");
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    auto noDate = [](std::vector<std::pair<std::string, std::string>> h) {
      std::erase_if(h, [](const auto& f) { return f.first == "date"; });
      return h;
    };
    EXPECT_EQ(noDate(head.headers), noDate(get.headers));
  }
}

TEST(ListOfNoHosts, IsShortAndGoesWithItsLength) {
  server srv;
  srv.store = std::make_shared<jsonStore>("");
  lib::http::Router mux;
  routes(mux, srv);
  testsupport::TestServer plain([&mux](lib::http::ResponseWriter& w, lib::http::Request& r) { mux.serve(w, r); });
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    auto r = httptest::roundTrip(plain.port(), std::string(method) + " /api/hosts HTTP/1.1\r\nHost: t\r\n"
                                               "Accept-Encoding: gzip\r\n\r\n", std::string(method) == "HEAD");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header("Content-Length"), "18");
    EXPECT_EQ(r->header("Content-Encoding"), std::nullopt);
    EXPECT_EQ(r->body, std::string(method) == "GET" ? "{\n  \"hosts\": []\n}\n" : "");
  }
}

}  // namespace
}  // namespace korvane
