// The request counters under many threads at once: every request counted
// exactly once under its route, method and status while scrapes read them,
// whichever thread served it. Run under ThreadSanitizer as well.
#include "korvane/ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "korvane/store.h"

namespace korvane {
namespace {

class NullWriter final : public lib::http::ResponseWriter {
 public:
  lib::http::Headers& header() override { return headers_; }
  void writeHeader(int) override {}
  Result<size_t> write(std::string_view data) override { return data.size(); }
  void requestTooLarge() override {}

 private:
  lib::http::Headers headers_;
};

// The value of the sample whose line starts with `prefix` ("name{labels}").
double sample(const std::string& text, const std::string& prefix) {
  size_t at = text.find("\n" + prefix + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + prefix.size() + 2));
}

TEST(OpsRequests, CountedOnceEachAcrossThreadsWhileScraped) {
  auto store = newJSONStore("");
  ASSERT_TRUE(store);
  ops::Ops o("", std::shared_ptr<Store>(std::move(*store)));
  // Route patterns live as long as the router that set them.
  const std::string routes[] = {"GET /a", "PUT /b/{x}", ""};
  auto handler = o.instrument([](lib::http::ResponseWriter& w, lib::http::Request& r) {
    if (r.route.empty()) w.writeHeader(404);
    else if (r.method == "PUT") w.writeHeader(201);
    else (void)w.write("ok");  // 200 without writeHeader
  });

  constexpr int kThreads = 8, kEach = 3000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done) EXPECT_FALSE(o.metricsText().empty());
  });
  std::vector<std::thread> servers;
  for (int t = 0; t < kThreads; ++t) {
    servers.emplace_back([&, t] {
      NullWriter w;
      lib::http::Request r;
      for (int i = 0; i < kEach; ++i) {
        const int k = (i + t) % 3;
        r.route = routes[k];
        r.method = k == 1 ? "PUT" : "GET";
        handler(w, r);
      }
    });
  }
  for (auto& s : servers) s.join();
  done = true;
  scraper.join();

  const std::string text = o.metricsText();
  const double third = kThreads * kEach / 3.0;
  EXPECT_EQ(sample(text, R"(korvane_http_requests_total{method="GET",route="GET /a",status="200"})"), third);
  EXPECT_EQ(sample(text, R"(korvane_http_requests_total{method="PUT",route="PUT /b/{x}",status="201"})"), third);
  EXPECT_EQ(sample(text, R"(korvane_http_requests_total{method="GET",route="unmatched",status="404"})"), third);
  EXPECT_EQ(sample(text, R"(korvane_http_request_duration_seconds_count{method="PUT",route="PUT /b/{x}"})"), third);
  EXPECT_EQ(sample(text, R"(korvane_http_request_duration_seconds_bucket{method="PUT",route="PUT /b/{x}",le="+Inf"})"),
            third);
  // An in-memory inventory is always ready.
  EXPECT_TRUE(o.ready());
}

// A streamed body goes through the counting writer untouched: the server
// gets the source, not the body written out through it.
TEST(OpsRequests, AStreamedBodyPassesThroughAndCountsAs200) {
  struct Piece final : lib::http::BodySource {
    bool next(std::string& out) override {
      out = "x";
      return false;
    }
  };
  struct StreamWriter final : lib::http::ResponseWriter {
    lib::http::Headers& header() override { return h; }
    void writeHeader(int) override {}
    Result<size_t> write(std::string_view data) override {
      ++writes;
      return data.size();
    }
    void stream(std::unique_ptr<lib::http::BodySource> s) override { streamed = s != nullptr; }
    void requestTooLarge() override {}
    lib::http::Headers h;
    int writes = 0;
    bool streamed = false;
  };
  auto store = newJSONStore("");
  ASSERT_TRUE(store);
  ops::Ops o("", std::shared_ptr<Store>(std::move(*store)));
  auto handler = o.instrument(
      [](lib::http::ResponseWriter& w, lib::http::Request&) { w.stream(std::make_unique<Piece>()); });
  StreamWriter w;
  lib::http::Request r;
  r.route = "GET /list";
  r.method = "GET";
  handler(w, r);
  EXPECT_TRUE(w.streamed);
  EXPECT_EQ(w.writes, 0);
  EXPECT_EQ(sample(o.metricsText(), R"(korvane_http_requests_total{method="GET",route="GET /list",status="200"})"), 1);
}

}  // namespace
}  // namespace korvane
