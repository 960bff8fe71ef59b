#include "korvane/activity.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
namespace {

using lib::http::Request;
using lib::http::ResponseWriter;

constexpr size_t kMaxLimit = 1000;
constexpr std::string_view kHistoryOff = "activity history is off";
constexpr std::string_view kNoSuchHost = "no such host";
// Room for one entry in an answer: two full desired states and the rest.
constexpr size_t kEntryTextBytes = 1024;

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; '+' stands for itself. False on a bad escape.
bool decode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

Error bad(std::string_view name, std::string_view why) {
  return Error("invalid " + std::string(name) + ": " + std::string(why));
}

}  // namespace

std::string encodeCursor(uint64_t seq) {
  char buf[24];
  buf[0] = 'a';
  auto [p, ec] = std::to_chars(buf + 1, buf + sizeof buf, seq, 36);
  (void)ec;
  return std::string(buf, p);
}

std::optional<uint64_t> decodeCursor(std::string_view text) {
  if (text.size() < 2 || text.size() > 14 || text[0] != 'a') return std::nullopt;
  uint64_t seq = 0;
  auto [p, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), seq, 36);
  if (ec != std::errc() || p != text.data() + text.size() || seq == 0) return std::nullopt;
  if (encodeCursor(seq) != text) return std::nullopt;  // one spelling per cursor
  return seq;
}

Result<ActivityQuery> parseActivityQuery(std::string_view rawQuery, std::optional<std::string_view> forHost) {
  ActivityQuery q;
  if (forHost) q.serial = std::string(*forHost);
  std::vector<std::string> seen;
  std::string key, value;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (!decode(pair.substr(0, eq), key)) return lib::fail(bad("query", "bad percent-encoding"));
    if (!decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), value))
      return lib::fail(bad(key, "bad percent-encoding"));
    for (const auto& k : seen) {
      if (k == key) return lib::fail(bad(key, "given more than once"));
    }
    seen.push_back(key);
    if (key == "serial" && !forHost) {
      q.serial = value;
    } else if (key == "by") {
      q.by = value;
    } else if (key == "action") {
      q.action = value;
    } else if (key == "since" || key == "until") {
      auto t = lib::parseRFC3339(value);
      if (!t) return lib::fail(bad(key, t.error().message()));
      (key == "since" ? q.since : q.until) = *t;
    } else if (key == "limit") {
      size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n < 1 || n > kMaxLimit)
        return lib::fail(bad(key, "want a whole number from 1 to 1000"));
      q.limit = n;
    } else if (key == "cursor") {
      auto seq = decodeCursor(value);
      if (!seq) return lib::fail(bad(key, "not a cursor this service gave"));
      q.before = *seq;
    } else {
      return lib::fail(Error("unknown parameter: " + key));
    }
  }
  return q;
}

namespace {

void answerPage(ResponseWriter& w, History& history, const ActivityQuery& q) {
  auto page = history.query(q);
  if (!page) return writeErr(w, 500, page.error().message());
  writeJSON(w, 200, [&page](lib::json::Writer& jw) {
    jw.beginObject();
    jw.safeKey("activity");
    jw.beginArray();
    for (const ActivityItem& item : page->items) writeEntry(jw, item.entry, item.applied);
    jw.endArray();
    if (page->next) {
      jw.safeKey("next");
      jw.string(encodeCursor(*page->next));
    }
    jw.endObject();
  }, 64 + page->items.size() * kEntryTextBytes);
}

}  // namespace

void activityRoutes(lib::http::Router& mux, const server& srv, std::shared_ptr<History> history) {
  mux.handle("GET /api/activity", [history](ResponseWriter& w, Request& r) {
    auto q = parseActivityQuery(r.rawQuery, std::nullopt);
    if (!q) return writeErr(w, 400, q.error().message());
    if (!history) return writeErr(w, 404, kHistoryOff);
    answerPage(w, *history, *q);
  });
  mux.handle("GET /api/hosts/{serial}/activity", [&srv, history](ResponseWriter& w, Request& r) {
    const std::string_view serial = r.pathValue("serial");
    auto q = parseActivityQuery(r.rawQuery, serial);
    if (!q) return writeErr(w, 400, q.error().message());
    if (!history) return writeErr(w, 404, kHistoryOff);
    if (!srv.store->Get(serial).found) return writeErr(w, 404, kNoSuchHost);
    answerPage(w, *history, *q);
  });
}

}  // namespace korvane
