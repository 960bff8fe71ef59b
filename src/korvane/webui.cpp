// The fleet view's routes: its embedded files, who the administrator is,
// and how many hosts a filter selects.
#include "korvane/webui.h"

#include <algorithm>
#include <optional>
#include <string>

#include "lib/http/query.h"
#include "lib/timestamp.h"

namespace korvane {
namespace {

using lib::http::Request;
using lib::http::ResponseWriter;

constexpr std::string_view kIndex = "index.html";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Every If-None-Match field of the request, joined as one list.
std::optional<std::string> ifNoneMatch(const Request& r) {
  std::optional<std::string> out;
  for (const auto& [k, v] : r.headers.all()) {
    if (k.size() != 13 || !std::equal(k.begin(), k.end(), "if-none-match", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      continue;
    if (out) out->append(", ").append(v);
    else out = v;
  }
  return out;
}

// What every answer under /ui carries, whatever its status.
void setWebHeaders(lib::http::Headers& h) {
  h.set("Content-Security-Policy", kWebCSP);
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  h.set("Cross-Origin-Opener-Policy", "same-origin");
  h.set("Cross-Origin-Resource-Policy", "same-origin");
}

void serveFile(ResponseWriter& w, const Request& r, const WebFile* f) {
  lib::http::Headers& h = w.header();
  setWebHeaders(h);
  if (f == nullptr) {
    // The router's own 404 page, so that a missing file looks like any other.
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("Cache-Control", "no-store");
    w.writeHeader(404);
    (void)w.write("404 page not found\n");
    return;
  }
  h.set("ETag", f->etag);
  // Names do not change with their content, so every use asks again; an
  // unchanged file costs a 304.
  h.set("Cache-Control", "no-cache");
  if (auto inm = ifNoneMatch(r); inm && ifNoneMatchHits(*inm, f->etag)) {
    w.writeHeader(304);
    return;
  }
  h.set("Content-Type", f->contentType);
  w.writeHeader(200);
  (void)w.write(f->body);
}

void redirectToIndex(ResponseWriter& w, const Request& r) {
  setWebHeaders(w.header());
  w.header().set("Location", r.rawQuery.empty() ? std::string("/ui/") : "/ui/?" + r.rawQuery);
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(301);
}

void handleWhoami(ResponseWriter& w, Request& r) {
  const std::string name = adminCN(r);
  writeJSON(w, 200, [&name](lib::json::Writer& jw) {
    jw.beginObject();
    jw.safeKey("name");
    jw.string(name);
    jw.endObject();
  });
}

void handleFleetCount(const server& srv, ResponseWriter& w, Request& r) {
  auto params = lib::http::parseQuery(r.rawQuery);
  if (!params) return writeErr(w, 400, params.error().message());
  for (const auto& p : *params) {
    // The list's paging parameters mean nothing to a count.
    if (p.name == "limit" || p.name == "cursor") return writeErr(w, 400, p.name + ": no such parameter");
  }
  auto q = parseHostQuery(r.rawQuery, Timestamp::now());
  if (!q) return writeErr(w, 400, q.error().message());
  const FleetCount c = countHosts(srv.store->Snap(), q->filter);
  writeJSON(w, 200, [&c](lib::json::Writer& jw) {
    jw.beginObject();
    jw.safeKey("hosts");
    jw.integer(static_cast<int64_t>(c.hosts));
    jw.safeKey("kiosk_url");
    jw.integer(static_cast<int64_t>(c.kioskURL));
    jw.safeKey("reboot_at");
    jw.integer(static_cast<int64_t>(c.rebootAt));
    jw.safeKey("drain");
    jw.integer(static_cast<int64_t>(c.drain));
    jw.endObject();
  });
}

}  // namespace

FleetCount countHosts(const std::shared_ptr<const Snapshot>& snap, const HostFilter& filter) {
  // One page as long as the fleet: the list's own walk, so that a count and
  // the pages of the same filter always agree.
  HostQuery all;
  all.filter = filter;
  all.limit = std::max<size_t>(1, snap->hosts.size());
  const auto index = filter.q.empty() ? nullptr : searchIndexOf(snap);
  FleetCount c;
  for (const HostEntry* e : pageOf(*snap, all, index.get()).hosts) {
    const Desired& d = e->host->Desired;
    ++c.hosts;
    c.kioskURL += d.KioskURL.empty() ? 0 : 1;
    c.rebootAt += d.RebootAt ? 1 : 0;
    c.drain += d.Drain ? 1 : 0;
  }
  return c;
}

const WebFile* findWebFile(std::string_view name) {
  for (const WebFile& f : webFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool ifNoneMatchHits(std::string_view list, std::string_view etag) {
  if (trim(list) == "*") return true;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view tag = trim(list.substr(0, comma));
    if (!tag.empty() && opaque(tag) == opaque(etag)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void webRoutes(lib::http::Router& mux, const server& srv) {
  // None of these blocks: the files are in memory, the name is the request's.
  const lib::http::RouteOptions quick{.nonBlocking = true};
  mux.handle("GET /ui", redirectToIndex, quick);
  mux.handle("GET /ui/", [](ResponseWriter& w, Request& r) { serveFile(w, r, findWebFile(kIndex)); }, quick);
  mux.handle("GET /ui/{file}",
             [](ResponseWriter& w, Request& r) { serveFile(w, r, findWebFile(r.pathValue("file"))); }, quick);
  mux.handle("GET /api/whoami", handleWhoami, quick);
  // A count walks the snapshot, without the store's lock, as the list does.
  mux.handle("GET /api/fleet/count", [&srv](ResponseWriter& w, Request& r) { handleFleetCount(srv, w, r); });
}

}  // namespace korvane
