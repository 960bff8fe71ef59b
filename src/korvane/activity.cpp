/*
 * Turns a request's query string into a history query and answers with one page of entries as
 * JSON. Both routes take the same path: the parameters are parsed and checked first, then the
 * history is queried, then the page is written with a cursor if the history reports more. The
 * cursor is a sequence number in text form, so paging keeps no state here between requests.
 */
#include "korvane/activity.h"

#include <charconv>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/http/query.h"

namespace korvane {
namespace {

using lib::http::Request;
using lib::http::ResponseWriter;

constexpr size_t kMaxLimit = 1000;
constexpr std::string_view kHistoryOff = "activity history is off";
constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kBadCursor = "cursor: not a cursor this service gave";
// Room for one entry in an answer: two full desired states and the rest.
constexpr size_t kEntryTextBytes = 1024;

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

// Writes 'a' and then the number in lowercase base 36: 71 is 1*36 + 35, so it becomes "a1z". The
// largest uint64_t takes 13 digits, so the conversion always fits in the buffer.
std::string encodeActivityCursor(uint64_t seq) {
  char buf[24];
  buf[0] = 'a';
  auto [p, ec] = std::to_chars(buf + 1, buf + sizeof buf, seq, 36);
  (void)ec;
  return std::string(buf, p);
}

std::optional<uint64_t> decodeActivityCursor(std::string_view text) {
  // The shortest cursor is 'a' and one digit, the longest 'a' and 13 digits.
  if (text.size() < 2 || text.size() > 14 || text[0] != 'a') return std::nullopt;
  uint64_t seq = 0;
  auto [p, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), seq, 36);
  // Thirteen digits can still overflow 64 bits, which shows in `ec`. Zero is refused, so "a0"
  // encodes but never decodes.
  if (ec != std::errc() || p != text.data() + text.size() || seq == 0) return std::nullopt;
  // from_chars also takes capitals and leading zeros, so "a1Z" and "a01z" both read as 71;
  // encoding again gives "a1z" and refuses them.
  if (encodeActivityCursor(seq) != text) return std::nullopt;  // one spelling per cursor
  return seq;
}

Result<ActivityQuery> parseActivityQuery(std::string_view rawQuery, std::optional<std::string_view> forHost) {
  auto params = lib::http::parseQuery(rawQuery);
  if (!params) return lib::fail(std::move(params).error());
  ActivityQuery q;
  if (forHost) q.serial = std::string(*forHost);
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, value] : *params) {
    // A repeated name is refused even with an equal value; otherwise the last one would silently
    // win.
    if (!seen.insert(name).second) return lib::fail(name + ": given more than once");
    if (name == "serial") {
      if (forHost) return lib::fail("serial: given in the path");
      q.serial = value;
    } else if (name == "by") {
      q.by = value;
    } else if (name == "action") {
      q.action = value;
    } else if (name == "since" || name == "until") {
      auto t = lib::parseRFC3339(value);
      if (!t) return lib::fail(name + ": " + t.error().message());
      (name == "since" ? q.since : q.until) = *t;
    } else if (name == "limit") {
      size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be digits: an empty value, "-1" and "+5" fail in from_chars, and
      // "10x" stops short of the end.
      if (ec != std::errc() || p != value.data() + value.size() || n < 1 || n > kMaxLimit)
        return lib::fail("limit: want a whole number from 1 to " + std::to_string(kMaxLimit) + ", got " +
                         quoted(value));
      q.limit = n;
    } else if (name == "cursor") {
      auto seq = decodeActivityCursor(value);
      if (!seq) return lib::fail(std::string(kBadCursor));
      q.before = *seq;
    } else {
      return lib::fail(name + ": no such filter");
    }
  }
  return q;
}

namespace {

void answerPage(ResponseWriter& w, History& history, const ActivityQuery& q) {
  // The query runs before anything is written, so a failure can still be answered with a 500.
  auto page = history.query(q);
  if (!page) return writeErr(w, 500, page.error().message());
  writeJSON(
      w, 200,
      [&page](lib::json::Writer& jw) {
        jw.beginObject();
        jw.safeKey("activity");
        jw.beginArray();
        for (const ActivityItem& item : page->items) writeEntry(jw, item.entry, item.applied);
        jw.endArray();
        if (page->next) {
          jw.safeKey("next");
          jw.string(encodeActivityCursor(*page->next));
        }
        jw.endObject();
      },
      64 + page->items.size() * kEntryTextBytes);
}

}  // namespace

// The handlers share ownership of `history` but hold `srv` by reference. Parameters are checked
// before the null test, so a bad query gets 400 even with history off.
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
    // Only this route asks the store: an unknown serial is a 404 here, while the same serial as a
    // filter on the first route goes straight to the history.
    if (!srv.store->Get(serial).found) return writeErr(w, 404, kNoSuchHost);
    answerPage(w, *history, *q);
  });
}

}  // namespace korvane
