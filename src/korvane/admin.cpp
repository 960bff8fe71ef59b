// The admin routes, their handlers and the JSON response writer.
#include "korvane/admin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <span>

#include "korvane/list_stream.h"
#include "lib/log.h"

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
constexpr std::string_view kPreconditionFailed = "precondition failed";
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

// Every value of the request's header field `name`, joined as one list
// (", "), the way repeated fields combine; nullopt when there is none.
std::optional<std::string> fieldList(const Request& r, std::string_view name) {
  std::optional<std::string> out;
  for (const auto& [k, v] : r.headers.all()) {
    if (k.size() != name.size() ||
        !std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      continue;
    if (out) out->append(", ").append(v);
    else out = v;
  }
  return out;
}

// `text` fit for a log line: control bytes and backslashes escaped (\xNN),
// so a name taken from a request never breaks the line.
std::string forLog(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Answers 200 with a host's kept text: the bytes writeJSON writes for the
// record, or, for a record that cannot be written, the status and headers
// alone.
void writeHostText(ResponseWriter& w, const HostEntry& e) {
  setJSONHeaders(w);
  w.writeHeader(200);
  if (e.text) (void)w.write(*e.text);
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
  // The store keeps each host's text and ETag from one change to the next,
  // so an answer is never encoded again.
  TextLookup t = store->GetText(r.pathValue("serial"));
  if (!t.found) return writeErr(w, 404, kNoSuchHost);
  if (t.entry) {
    const std::string& etag = t.entry->etag;  // empty for a record that cannot be written
    if (!etag.empty()) {
      if (auto none = fieldList(r, "If-None-Match"); none && etagListMatches(*none, etag, /*weak=*/true)) {
        w.header().set("ETag", etag);
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(304);
        return;
      }
    }
    setJSONHeaders(w);
    if (!etag.empty()) w.header().set("ETag", etag);
    w.writeHeader(200);
    if (t.entry->text) (void)w.write(*t.entry->text);
    return;
  }
  // A store that keeps no entries: the answer writeJSON gives the record.
  Lookup l = store->Get(r.pathValue("serial"));
  if (!l.found) return writeErr(w, 404, kNoSuchHost);
  writeJSON(w, 200, l.host);
}

void server::handleSetDesired(ResponseWriter& w, Request& r) const {
  std::string serial(r.pathValue("serial"));
  lib::http::MaxBytesBody body(w, *r.body, kMaxDesiredBody);
  auto d = readDesired(body);
  if (!d) return writeErr(w, 400, std::string(kBadDesired) + d.error().message());
  const std::string admin = adminCN(r);
  d->UpdatedBy = admin;
  const auto ifMatch = fieldList(r, "If-Match");
  auto res = store->SetDesiredAs(serial, std::move(*d), ChangeMeta{r.remoteAddr, ""},
                                 ifMatch ? std::optional<std::string_view>(*ifMatch) : std::nullopt);
  if (!res) {
    lib::logf("persist failed for host %s by %s: %s", forLog(serial).c_str(), forLog(admin).c_str(),
              forLog(res.error().message()).c_str());
    return writeErr(w, 500, std::string(kPersistFailed) + res.error().message());
  }
  if (!res->lookup.found) return writeErr(w, 404, kNoSuchHost);
  if (res->preconditionFailed) return writeErr(w, 412, kPreconditionFailed);
  if (res->entry) return writeHostText(w, *res->entry);
  writeJSON(w, 200, res->lookup.host);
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
