// The admin API: the service's configuration record, the `server` record the
// handlers work on, the routes and their handlers, the JSON response writer
// every API route answers through, and the demo hosts.
//
// Every API answer is indented JSON with "Content-Type: application/json" and
// "Cache-Control: no-store"; every error produced by the handlers themselves
// is the body {"error": "<message>"}. The router's own answers (404, 405, 307)
// are plain text and come from lib/http/router.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/inventory.h"
#include "korvane/store.h"
#include "lib/http/http.h"
#include "lib/http/router.h"
#include "lib/json/writer.h"
#include "lib/result.h"

namespace korvane {

// The configuration, read once from the environment at start-up and never
// changed afterwards.
struct config {
  std::string adminAddr;      // KORVANE_ADMIN_ADDR: listen address, host:port
  bool adminInsecure = false;  // KORVANE_ADMIN_INSECURE: plaintext, no client auth
  std::string adminCert;      // KORVANE_ADMIN_CERT: server certificate chain (PEM)
  std::string adminKey;       // KORVANE_ADMIN_KEY: server private key (PEM)
  std::string adminClientCA;  // KORVANE_ADMIN_CLIENT_CA: admin CA certificates (PEM)
  std::string inventoryPath;  // KORVANE_INVENTORY: the inventory file
  bool seed = false;          // KORVANE_SEED: add the demo hosts at start-up
  std::string hostnqnBase;    // HOSTNQN_BASE: prefix of the demo hosts' NQNs
};

// What the handlers work on. Made once before serving and shared read-only by
// every request; the store serialises all access to the hosts.
struct server {
  config cfg;
  std::shared_ptr<Store> store;

  // GET /api/hosts: {"hosts": [...]} in the store's list order.
  void handleListHosts(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // GET /api/hosts/{serial}: the host itself (null for an entry without a
  // record) with its ETag, or 404 "no such host". An If-None-Match that
  // names the current ETag gets 304 with the ETag and no body.
  void handleGetHost(lib::http::ResponseWriter& w, lib::http::Request& r) const;
  // PUT /api/hosts/{serial}/desired: replaces the host's desired state with
  // the body's (at most 16384 bytes read), recorded under adminCN(r). A bad
  // body is refused with 400 before the host is looked up; an If-Match that
  // does not name the host's current ETag gets 412 "precondition failed"
  // and changes nothing. A failed save is logged, naming the host, the
  // administrator and the cause.
  void handleSetDesired(lib::http::ResponseWriter& w, lib::http::Request& r) const;
};

// GET /healthz: "ok\n" as text/plain. Never touches the store, so it answers
// while a change holds the store's lock.
void handleHealth(lib::http::ResponseWriter& w, lib::http::Request& r);

// Registers the admin routes on `mux`, in order: health, list, get, set
// desired. The handlers refer to `srv`, which must outlive `mux`.
void routes(lib::http::Router& mux, const server& srv);

// The name a change is recorded under: the client certificate's common name
// on TLS ("unknown-admin" when it is empty), "dev-insecure" without TLS or
// without a client certificate.
std::string adminCN(const lib::http::Request& r);

// Sends `code` with JSON headers and the finished text of `jw` plus a newline
// in one write; when the text failed to encode, the status and headers go out
// with an empty body. Write failures are ignored: the client went away.
void writeJSONText(lib::http::ResponseWriter& w, int code, lib::json::Writer&& jw);

// writeJSON(w, code, v): answers `code` with `v` as indented JSON. `v` is
// anything that writes one JSON value into a json::Writer; `expectBytes`
// sizes the text's buffer up front.
template <class F>
  requires std::invocable<const F&, lib::json::Writer&>
void writeJSON(lib::http::ResponseWriter& w, int code, const F& v, size_t expectBytes = 0) {
  lib::json::Writer jw;
  jw.buffer().reserve(expectBytes);
  v(jw);
  writeJSONText(w, code, std::move(jw));
}
void writeJSON(lib::http::ResponseWriter& w, int code, const Host& h);
// An absent host is written as null.
void writeJSON(lib::http::ResponseWriter& w, int code, const std::optional<Host>& h);
// The list body: {"hosts": [...]}.
void writeJSON(lib::http::ResponseWriter& w, int code, const std::vector<Host>& hosts);

// Answers `code` with the error body {"error": msg}.
void writeErr(lib::http::ResponseWriter& w, int code, std::string_view msg);

// Adds the two demo hosts unless their serials are already stored; returns
// how many were added and saved. Failures show only in the count.
int seedHosts(Store& store, std::string_view hostnqnBase);

}  // namespace korvane
