/*
 * Matches a request against the registered routes and runs the handler of the best one, or answers
 * by itself with a redirect, 404 or 405. A request path is first compared with its cleaned form,
 * then split at '/', and only after that percent-decoded, so an encoded slash stays inside its
 * segment. serve() and options() take these steps in the same order, which lets options() foretell
 * the route. Both use pointers into the route list, which adding a route can invalidate, so
 * registration must be over before requests are routed.
 */
#include "lib/http/router.h"

#include <algorithm>
#include <stdexcept>

namespace lib::http {

namespace {

// A path whose cleaning would change nothing; most requests are, and this
// spares them the allocation.
bool isClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;  // first byte of the current segment
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view seg = p.substr(start, i - start);
    bool last = i == p.size();
    if (seg == "." || seg == "..") return false;
    // An empty last segment is just a trailing slash, which cleaning keeps: "/a/" is clean,
    // "/a//b" is not.
    if (seg.empty() && !last) return false;  // "//"
    start = i + 1;
  }
  return true;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the percent-decoded `seg` to `out`; false on a bad escape.
bool appendDecoded(std::string_view seg, std::string& out) {
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != '%') {
      out.push_back(seg[i]);
      continue;
    }
    // Both digits must lie inside the segment: "%2F" passes with i = 0 and size 3, while "%2"
    // fails.
    if (i + 2 >= seg.size()) return false;
    int hi = unhex(seg[i + 1]);
    int lo = unhex(seg[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The request path split into percent-decoded segments. Views point into
// `decoded` or the path itself; the scratch is reused by each thread.
struct Segments {
  std::vector<std::string_view> views;
  std::string decoded;
};

// Splits "/a/b%2Fc" into {"a", "b/c"}; false when an escape is bad.
bool splitPath(std::string_view path, Segments& s) {
  s.views.clear();
  s.decoded.clear();
  if (path.empty() || path[0] != '/') return false;
  s.decoded.reserve(path.size());  // decoding never grows, so views stay valid
  size_t start = 1;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view seg = path.substr(start, i - start);
    if (seg.find('%') == std::string_view::npos) {
      s.views.push_back(seg);
    } else {
      // Decoded segments share one buffer, and `at` marks where this one begins. "/a%20b/c%2Fd"
      // fills it with "a bc/d"; the second view starts at 3 and reads "c/d".
      size_t at = s.decoded.size();
      if (!appendDecoded(seg, s.decoded)) return false;
      s.views.push_back(std::string_view(s.decoded).substr(at));
    }
    start = i + 1;
  }
  return true;
}

// The name needs at least one character, so "{}" is a literal segment.
bool isWildcard(std::string_view seg) {
  return seg.size() >= 3 && seg.front() == '{' && seg.back() == '}';
}

// Makes text fit for both HTML content and a quoted attribute, hence the two quote characters.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Escapes as %XX what a URL may not hold raw, so the Location header carries
// a valid reference: white space, control bytes, bytes outside ASCII and the
// few printable ones that URLs exclude. '%' itself stays: the path keeps its
// escapes as the client sent them.
std::string escapeLocation(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kExcluded = "\"{}|\\^` ";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // As a plain char, a byte above 0x7f could be negative and would then give a negative index
    // into kHex.
    auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7f && kExcluded.find(c) == std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      // High half first: '|' is 0x7C, so 7 and 12 give "%7C".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

void plainError(ResponseWriter& w, int code, std::string_view text) {
  Headers& h = w.header();
  // A length set earlier would describe some other body, not the one written here.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(text);
  body.push_back('\n');
  (void)w.write(body);
}

void redirect(ResponseWriter& w, const Request& r, std::string_view to) {
  Headers& h = w.header();
  // Read before the type is set below. A caller that chose its own Content-Type gets no HTML body
  // from here.
  bool hadType = h.has("Content-Type");
  std::string location = escapeLocation(to);
  h.set("Location", location);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  // Unlike 301 or 302, a 307 makes the client repeat the same method and body at the new location.
  w.writeHeader(307);
  if (!hadType && r.method == "GET") {
    (void)w.write("<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n");
  }
}

// The target "*" names the server itself, not a resource.
void serveAsterisk(ResponseWriter& w, const Request& r) {
  if (r.method == "OPTIONS") {
    w.header().set("Content-Length", "0");
    w.writeHeader(200);
    return;
  }
  w.header().set("Connection", "close");
  w.writeHeader(400);
}

}  // namespace

// Builds the result as "/segment" pieces, so ".." can drop the last piece by cutting at the last
// slash: "/a/../b/" goes "/a", "", "/b" and ends as "/b/". Works on the path as given, without
// decoding, so "%2E%2E" is an ordinary segment.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out;
  out.reserve(p.size() + 1);
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view seg = p.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      size_t cut = out.rfind('/');
      // With nothing left to drop, ".." stays at the root: "/../a" gives "/a".
      out.resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out.push_back('/');
  // The slash check keeps "/" from becoming "//".
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void Router::handle(std::string_view pattern, Handler h, RouteOptions opts) {
  Route route;
  route.pattern = pattern;
  route.options = opts;
  size_t slash = pattern.find('/');
  if (slash == std::string_view::npos) {
    throw std::invalid_argument("http: pattern without a path: " + std::string(pattern));
  }
  // "GET /a" leaves "GET " here, so the spaces are trimmed next. A pattern that starts with '/'
  // leaves an empty method, which match() takes as any method.
  std::string_view method = pattern.substr(0, slash);
  while (!method.empty() && method.back() == ' ') method.remove_suffix(1);
  route.method = method;
  std::string_view path = pattern.substr(slash + 1);
  size_t start = 0;
  // Splits the way splitPath() does, running one past the end to close the last segment. "/" thus
  // gives one empty segment on both sides, and "/a/" differs from "/a".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    route.segments.emplace_back(path.substr(start, i - start));
    start = i + 1;
  }
  route.handler = std::move(h);
  routes_.push_back(std::move(route));
}

bool Router::pathMatches(const Route& route, const std::vector<std::string_view>& segs) {
  if (route.segments.size() != segs.size()) return false;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    const std::string& want = route.segments[i];
    if (seg == "/") return false;  // an encoded lone slash names nothing
    // A wildcard takes one non-empty segment, so "/hosts/{id}" does not match "/hosts/". Literals
    // are compared with the decoded text.
    if (isWildcard(want) ? seg.empty() : seg != want) return false;
  }
  return true;
}

const Router::Route* Router::match(std::string_view method, const std::vector<std::string_view>& segs) const {
  // Among the routes whose path matches, the best method match wins: the
  // exact method, then GET for HEAD, then a route for any method.
  const Route* best = nullptr;
  int bestRank = 0;
  for (const Route& route : routes_) {
    if (!pathMatches(route, segs)) continue;
    int rank = route.method == method                          ? 3
               : (route.method == "GET" && method == "HEAD")  ? 2
               : route.method.empty()                          ? 1
                                                               : 0;
    // Strictly greater, so among equal ranks the route registered first wins, even if a later one
    // has a literal where it has a wildcard. Rank 0, a wrong method, is never chosen.
    if (rank > bestRank) {
      best = &route;
      bestRank = rank;
    }
  }
  return best;
}

// Must reach the same decision as serve(), so a change to the redirect test or the matching there
// belongs here too.
RouteOptions Router::options(const Request& r) const {
  if (r.target == "*") return {};
  if (r.method != "CONNECT" && !isClean(r.path) && cleanPath(r.path) != r.path) return {};  // a redirect
  thread_local Segments segs;
  if (!splitPath(r.path, segs)) return {};
  const Route* best = match(r.method, segs.views);
  return best ? best->options : RouteOptions{};
}

void Router::serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    serveAsterisk(w, r);
    return;
  }
  // CONNECT is left out of the cleaning and goes to matching with its path as sent.
  if (r.method != "CONNECT" && !isClean(r.path)) {
    std::string to = cleanPath(r.path);
    if (to != r.path) {
      // The query is put back undecoded, so the redirect keeps the client's own escapes.
      if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
      redirect(w, r, to);
      return;
    }
  }

  thread_local Segments segs;
  if (!splitPath(r.path, segs)) {
    plainError(w, 404, "404 page not found");
    return;
  }
  if (const Route* best = match(r.method, segs.views)) {
    for (size_t i = 0; i < best->segments.size(); ++i) {
      const std::string& want = best->segments[i];
      if (isWildcard(want)) {
        // Drops the braces: "{serial}" has 8 characters, and the 6 from index 1 are "serial".
        // Segment counts are equal after a match, so `i` is valid in both lists.
        r.setPathValue(std::string_view(want).substr(1, want.size() - 2), segs.views[i]);
      }
    }
    r.route = best->pattern;
    best->handler(w, r);
    return;
  }
  std::vector<std::string_view> allowed;
  // No route took this method, so a route for any method cannot be among those that fit the path,
  // and the names gathered here are not empty.
  for (const Route& route : routes_) {
    if (pathMatches(route, segs.views)) allowed.push_back(route.method);
  }
  if (!allowed.empty()) {
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end()) {
      allowed.push_back("HEAD");
    }
    // unique() drops only neighbouring repeats, so sorting comes first: GET, PUT, GET and the
    // added HEAD become "GET, HEAD, PUT".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (std::string_view m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.header().set("Allow", allow);
    plainError(w, 405, "Method Not Allowed");
    return;
  }
  plainError(w, 404, "404 page not found");
}

}  // namespace lib::http
