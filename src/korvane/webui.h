// The fleet view: the administrator's page, served by the service itself
// under /ui/ on the admin port, and the small route it asks who is signed in.
//
//   GET /ui/             the page (index.html)
//   GET /ui/{file}       its scripts, style and icon
//   GET /ui              301 to /ui/, so that the page's relative links work
//   GET /api/whoami      {"name": "<adminCN>"}
//   GET /api/fleet/count {"hosts": N, "kiosk_url": N, "reboot_at": N, "drain": N}
//                        how many hosts the filters of GET /api/fleet/hosts
//                        select, and how many of those have each of the
//                        other desired-state members set: what a rollout to
//                        them would replace
//
// The files come from src/korvane/web, built into the binary at build time
// (cmake/embed_web.cmake); nothing is read from disk while serving. Every
// answer under /ui carries a Content-Security-Policy that lets the page load
// only the service's own scripts, styles and images and talk only to the
// service, plus nosniff, no-referrer and no framing. Files are revalidated
// by their ETag (Cache-Control: no-cache; If-None-Match gets 304).
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "korvane/admin.h"
#include "korvane/fleet.h"
#include "korvane/store.h"
#include "lib/http/http.h"
#include "lib/http/router.h"

namespace korvane {

// One file of the view, as the build embedded it.
struct WebFile {
  std::string_view name;         // "app.js"
  std::string_view contentType;  // "text/javascript; charset=utf-8"
  std::string_view etag;         // strong, quoted: "\"<32 hex digits>\""
  std::string_view body;
};

// Every embedded file, by name (the generated source defines it).
std::span<const WebFile> webFiles();
// The file called `name`, or null.
const WebFile* findWebFile(std::string_view name);

// The policy every /ui answer carries.
inline constexpr std::string_view kWebCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Whether an If-None-Match value (a comma-separated list of entity tags, or
// "*") names `etag`. Tags compare weakly, as RFC 9110 has it for GET.
bool ifNoneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

// What GET /api/fleet/count answers.
struct FleetCount {
  size_t hosts = 0;
  size_t kioskURL = 0;  // desired.kiosk_url set
  size_t rebootAt = 0;  // desired.reboot_at set, past or future
  size_t drain = 0;     // desired.drain set
};

// Counts the hosts of `snap` that `filter` selects; a text search goes
// through the snapshot's search index, as the host list's does.
FleetCount countHosts(const std::shared_ptr<const Snapshot>& snap, const HostFilter& filter);

// Registers the routes above on `mux`; `srv` must outlive it.
void webRoutes(lib::http::Router& mux, const server& srv);

}  // namespace korvane
