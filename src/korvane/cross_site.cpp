// Refusing cross-site requests to state-changing routes.
#include "korvane/cross_site.h"

#include <string>

#include "korvane/admin.h"

namespace korvane {
namespace {

// Each message views a string literal, so a refusal can be copied and returned without owning its
// text.
constexpr CrossSiteRefusal kCrossSite{403, "cross-site request refused"};
constexpr CrossSiteRefusal kCrossOrigin{403, "cross-origin request refused"};
constexpr CrossSiteRefusal kNotJSON{415, "Content-Type must be application/json"};

// Folds ASCII letters only, whatever the locale; other bytes come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// `authority` without the scheme's default port, which browsers leave out
// of Origin while a Host header may carry it.
std::string_view withoutDefaultPort(std::string_view authority, bool tls) {
  const std::string_view port = tls ? ":443" : ":80";
  // Only the default port of the scheme in use goes: with TLS "admin:443" becomes "admin", but
  // "admin:80" stays whole.
  if (authority.ends_with(port)) authority.remove_suffix(port.size());
  return authority;
}

// Whether `origin` names the scheme and authority the request came to.
bool ownOrigin(std::string_view origin, const lib::http::Request& r) {
  const bool tls = r.tls.has_value();
  const std::string_view scheme = tls ? "https://" : "http://";
  // The length test demands at least one byte after the scheme, so the opaque origin "null" (4
  // bytes against 7 or 8) is refused here, as is any origin when the request names no host.
  if (r.host.empty() || origin.size() <= scheme.size() || !equalFold(origin.substr(0, scheme.size()), scheme)) {
    return false;
  }
  return equalFold(withoutDefaultPort(origin.substr(scheme.size()), tls), withoutDefaultPort(r.host, tls));
}

}  // namespace

std::optional<CrossSiteRefusal> crossSiteRefusal(const lib::http::Request& r) {
  // Other values, "same-site" included, are left to the Origin check below.
  if (auto site = r.headers.get("Sec-Fetch-Site"); site && equalFold(trim(*site), "cross-site")) return kCrossSite;
  if (auto origin = r.headers.get("Origin"); origin && !ownOrigin(trim(*origin), r)) return kCrossOrigin;
  auto type = r.headers.get("Content-Type");
  // Parameters are cut off before comparing: "application/json; charset=utf-8" passes. Without a
  // ';', find gives npos and substr keeps the whole value.
  if (!type || !equalFold(trim(type->substr(0, type->find(';'))), "application/json")) return kNotJSON;
  return std::nullopt;
}

bool refuseCrossSite(lib::http::ResponseWriter& w, const lib::http::Request& r) {
  // Reads headers only, so a handler can call this before consuming the body.
  auto refusal = crossSiteRefusal(r);
  if (!refusal) return false;
  writeErr(w, refusal->status, refusal->message);
  return true;
}

}  // namespace korvane
