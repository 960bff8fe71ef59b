// Fuzzes what the fleet routes read from clients. The first byte picks the
// route, the rest is its input:
//   even: a bulk change's body, through the handler (on a store of three
//         hosts in memory): the answer is whole JSON, and it refuses the
//         body exactly when decoding the whole input refuses it, so reading
//         the body only as far as its first value never changes the outcome;
//   odd:  a host list's query string: whatever parses gives a page of at
//         most `limit` hosts, each matching the filters and listed after the
//         cursor, and the page's cursor reads back to its last host.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "korvane/admin.h"
#include "korvane/fleet.h"
#include "korvane/store.h"

namespace {

using namespace korvane;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

class Sink final : public lib::http::ResponseWriter {
 public:
  lib::http::Headers& header() override { return headers_; }
  void writeHeader(int code) override {
    if (status == 0) status = code;
  }
  lib::Result<size_t> write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return data.size();
  }
  void requestTooLarge() override {}
  int status = 0;
  std::string body;

 private:
  lib::http::Headers headers_;
};

class Bytes final : public lib::http::Body {
 public:
  explicit Bytes(std::string_view text) : text_(text) {}
  lib::Result<size_t> read(std::span<char> buf) override {
    // Odd-sized pieces, so that values end across reads.
    const size_t n = std::min({buf.size(), text_.size() - pos_, size_t{7}});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::shared_ptr<Store> fleetStore() {
  auto store = std::make_shared<jsonStore>("");
  const Timestamp now = Timestamp::now();
  for (int i = 0; i < 3; ++i) {
    Host h;
    h.Identity.CertSerial = "host" + std::to_string(i);
    h.Identity.StarshipName = i ? "comet" : "orion";
    h.Version.ImageVersion = i ? "0.5.0" : "0.4.0";
    h.Desired.TargetVersion = "0.5.0";
    h.Online = i != 2;
    h.LastSeen = now.plusSeconds(-i * 600);
    (void)store->Upsert(&h);
  }
  return store;
}

void bulk(std::string_view body) {
  server srv{{}, fleetStore()};
  Bytes b(body);
  lib::http::Request r;
  r.method = "POST";
  r.headers.set("Content-Type", "application/json");
  r.body = &b;
  Sink w;
  handleBulkDesired(srv, w, r);
  require(w.status == 200 || w.status == 400 || w.status == 412, "a known status");
  require(w.body.size() >= 3 && w.body.front() == '{' && w.body.ends_with("}\n"), "a whole JSON answer");
  const bool refusedBody = w.status == 400 && w.body.find("invalid bulk change: ") != std::string::npos;
  const bool wholeRefused = !decodeBulkChange(body, Timestamp::now());
  require(refusedBody == wholeRefused, "the body read as far as its value decodes as the whole input does");
}

void list(std::string_view query) {
  auto q = parseHostQuery(query, Timestamp::now());
  if (!q) {
    require(!q.error().message().empty(), "a refusal says why");
    return;
  }
  auto store = fleetStore();
  auto snap = store->Snap();
  auto index = searchIndexOf(snap);
  HostPage page = pageOf(*snap, *q, index.get());
  HostPage scanned = pageOf(*snap, *q);
  require(page.hosts == scanned.hosts && page.next == scanned.next, "the index changes nothing");
  require(page.hosts.size() <= q->limit, "at most limit hosts");
  for (const HostEntry* e : page.hosts) require(q->filter.matches(*e->host), "every host matches");
  if (page.next) {
    auto c = decodeCursor(*page.next);
    require(c.has_value(), "the service's cursor reads back");
    require(c->key == page.hosts.back()->serial, "it names the last host");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) bulk(input);
  else list(input);
  return 0;
}
