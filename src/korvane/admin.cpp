// The admin routes, their handlers and the JSON response writer.
#include "korvane/admin.h"

#include <algorithm>
#include <array>
#include <span>

#include "korvane/list_stream.h"

namespace korvane {
namespace {

using lib::http::Request;
using lib::http::ResponseWriter;

// The most a desired-state body may hold before its value has ended.
constexpr size_t kMaxDesiredBody = 16384;
// Bytes asked of the body per read.
constexpr size_t kReadChunk = 4096;

constexpr std::string_view kNoSuchHost = "no such host";
constexpr std::string_view kBadDesired = "invalid desired-state JSON: ";
constexpr std::string_view kPersistFailed = "persist failed: ";
// Room for one host's text in an answer, the final newline included: a
// fully populated host takes about 1.6 KB.
constexpr size_t kHostTextBytes = 2048;

bool needsMoreInput(const lib::Error& e) {
  return e.code() == lib::errc::kEOF || e.code() == lib::errc::kUnexpectedEOF;
}

// Reads the body only as far as its first JSON value goes and decodes that
// value. Each read asks for no more than the bytes left under the limit, so a
// value that ends within the limit is never refused for what follows it; one
// byte more is asked for only once the limit is reached with the value still
// open, and that read is what reports the body as too large.
Result<Desired> readDesired(lib::http::Body& body) {
  std::string buf;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    size_t want = buf.size() < kMaxDesiredBody ? std::min(chunk.size(), kMaxDesiredBody - buf.size()) : 1;
    auto n = body.read(std::span<char>(chunk.data(), want));
    if (!n) return lib::fail(n.error());
    if (*n == 0) return decodeDesired(buf, /*final=*/true);
    buf.append(chunk.data(), *n);
    auto d = decodeDesired(buf, /*final=*/false);
    if (d || !needsMoreInput(d.error())) return d;
  }
}

void setJSONHeaders(ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
}

}  // namespace

void writeJSONText(ResponseWriter& w, int code, lib::json::Writer&& jw) {
  setJSONHeaders(w);
  auto text = std::move(jw).finish();
  w.writeHeader(code);
  if (!text) return;
  text->push_back('\n');
  (void)w.write(*text);
}

void writeJSON(ResponseWriter& w, int code, const Host& h) {
  writeJSON(w, code, [&h](lib::json::Writer& jw) { writeHost(jw, h); }, kHostTextBytes);
}

void writeJSON(ResponseWriter& w, int code, const std::optional<Host>& h) {
  if (h) return writeJSON(w, code, *h);
  writeJSON(w, code, [](lib::json::Writer& jw) { jw.null(); });
}

void writeJSON(ResponseWriter& w, int code, const std::vector<Host>& hosts) {
  writeJSON(w, code, [&hosts](lib::json::Writer& jw) {
    jw.beginObject();
    jw.key("hosts");
    jw.beginArray();
    for (const Host& h : hosts) writeHost(jw, h);
    jw.endArray();
    jw.endObject();
  }, 32 + hosts.size() * kHostTextBytes);
}

void writeErr(ResponseWriter& w, int code, std::string_view msg) {
  writeJSON(w, code, [msg](lib::json::Writer& jw) {
    jw.beginObject();
    jw.key("error");
    jw.string(msg);
    jw.endObject();
  });
}

std::string adminCN(const Request& r) {
  if (!r.tls || !r.tls->peerCertificatePresent) return "dev-insecure";
  if (r.tls->peerCommonName.empty()) return "unknown-admin";
  return r.tls->peerCommonName;
}

void handleHealth(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/plain");
  (void)w.write("ok\n");
}

void server::handleListHosts(ResponseWriter& w, Request&) const {
  // The body is made from the snapshot's kept texts piece by piece as the
  // client takes it; its bytes are those writeJSON gives store->List().
  auto body = std::make_unique<ListSource>(store->Snap());
  setJSONHeaders(w);
  w.writeHeader(200);
  if (!body->writable()) return;  // as writeJSON: no body for a list it cannot write
  w.stream(std::move(body));
}

void server::handleGetHost(ResponseWriter& w, Request& r) const {
  // The store keeps each host's text from one change to the next, so most
  // answers are not encoded again.
  TextLookup t = store->GetText(r.pathValue("serial"));
  if (!t.found) return writeErr(w, 404, kNoSuchHost);
  if (t.text) {
    setJSONHeaders(w);
    w.writeHeader(200);
    (void)w.write(*t.text);
    return;
  }
  // A record that cannot be written as JSON: the answer writeJSON gives it.
  Lookup l = store->Get(r.pathValue("serial"));
  if (!l.found) return writeErr(w, 404, kNoSuchHost);
  writeJSON(w, 200, l.host);
}

void server::handleSetDesired(ResponseWriter& w, Request& r) const {
  std::string serial(r.pathValue("serial"));
  lib::http::MaxBytesBody body(w, *r.body, kMaxDesiredBody);
  auto d = readDesired(body);
  if (!d) return writeErr(w, 400, std::string(kBadDesired) + d.error().message());
  d->UpdatedBy = adminCN(r);
  auto res = store->SetDesired(serial, std::move(*d));
  if (!res) return writeErr(w, 500, std::string(kPersistFailed) + res.error().message());
  if (!res->found) return writeErr(w, 404, kNoSuchHost);
  writeJSON(w, 200, res->host);
}

void routes(lib::http::Router& mux, const server& srv) {
  // The health check touches nothing that blocks, so it always answers on
  // the I/O thread; the desired state's body is gathered before its handler
  // runs, as far as its one JSON value goes.
  mux.handle("GET /healthz", handleHealth, {.nonBlocking = true});
  mux.handle("GET /api/hosts", [&srv](ResponseWriter& w, Request& r) { srv.handleListHosts(w, r); });
  mux.handle("GET /api/hosts/{serial}",
             [&srv](ResponseWriter& w, Request& r) { srv.handleGetHost(w, r); });
  mux.handle("PUT /api/hosts/{serial}/desired",
             [&srv](ResponseWriter& w, Request& r) { srv.handleSetDesired(w, r); },
             {.bodyLimit = kMaxDesiredBody, .jsonValue = true});
}

}  // namespace korvane
