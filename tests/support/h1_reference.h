// Differential checks of the HTTP/1.x request parser: what a request text
// comes to under our parser, and under the rules the server applied before
// it (Beast's request_parser plus the checks the session made on top: one
// valid Host, only "chunked" as a transfer coding, the four target forms, 505
// for another major version). Shared by the unit test and the fuzz target.
//
// The two are meant to agree except where we chose otherwise;
// knownDifference() names those cases:
//  - a field over 64 KiB (Beast throws "field value too large");
//  - a chunk-size line or a trailer over its bound (Beast holds it whole);
//  - obsolete line folding (Beast joins the lines);
//  - a control byte inside a chunk extension's quoted string;
//  - a bad percent-escape in the path (Beast lets it through);
//  - HTTP/1.2 to 1.9, served as 1.1 (Beast: 400);
//  - 505 only for a well-formed request line (the session looked at the
//    line's last word, so "GET / PUT HTTP/2.0" got 505);
//  - empty lines before the request line (skipped; Beast: 400);
//  - Proxy-Connection, an ordinary field here (Beast reads it as Connection);
//  - repeated field names stay in arrival order (Beast moves a repeated name
//    next to its first);
//  - HTTP/1.0 that sends "close" next to "keep-alive" or uses
//    Transfer-Encoding: the connection closes (Beast keeps it);
//  - a request that one side refuses before its line or section is complete
//    while the other waits for more: they agree once the text goes on.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/buffer_body.hpp>

#include "lib/http/h1_parser.h"

namespace h1ref {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Outcome {
  int status = 0;  // 400, 431 or 505 when refused; -1 when Beast threw
  bool headDone = false;
  bool complete = false;
  size_t consumed = 0;  // bytes of the message, once complete
  std::string method, target, path, rawQuery, host;
  int major = 0, minor = 0;
  Fields fields;
  bool keepAlive = false;
  int expect = 0;  // 0 none, 1 "100-continue", 2 another
  bool chunked = false;
  std::string body;
  std::string fault;  // ours only: why it refused

  bool operator==(const Outcome& o) const {
    return status == o.status && headDone == o.headDone && complete == o.complete &&
           (!complete || consumed == o.consumed) && method == o.method && target == o.target &&
           path == o.path && rawQuery == o.rawQuery && host == o.host && major == o.major && minor == o.minor &&
           fields == o.fields && keepAlive == o.keepAlive && expect == o.expect && chunked == o.chunked &&
           body == o.body;
  }
};

inline std::string printable(std::string_view s, size_t max = 200) {
  std::string out;
  for (char ch : s.substr(0, max)) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

inline std::string describe(const Outcome& o) {
  std::string s = "status=" + std::to_string(o.status) + " head=" + std::to_string(o.headDone) +
                  " complete=" + std::to_string(o.complete) + " consumed=" + std::to_string(o.consumed);
  if (!o.fault.empty()) s += " fault=\"" + o.fault + "\"";
  if (o.headDone) {
    s += " [" + printable(o.method) + " " + printable(o.target) + " " + std::to_string(o.major) + "." +
         std::to_string(o.minor) + " path=" + printable(o.path) + " query=" + printable(o.rawQuery) +
         " host=" + printable(o.host) + " keepAlive=" + std::to_string(o.keepAlive) +
         " expect=" + std::to_string(o.expect) + " chunked=" + std::to_string(o.chunked) + " fields:";
    for (const auto& [k, v] : o.fields) s += " " + printable(k) + "=" + printable(v, 40);
    s += "]";
  }
  s += " body=" + printable(o.body, 60);
  return s;
}

// --- Ours ---

// Feeds `in` in pieces of at most `piece` bytes (0: all at once), or cut at
// the given offsets when `cuts` is not empty.
inline Outcome ours(std::string_view in, lib::http::H1Limits limits = {}, size_t piece = 0,
                    const std::vector<size_t>& cuts = {}) {
  using lib::http::H1Parser;
  using Event = H1Parser::Event;
  Outcome o;
  H1Parser p(limits);
  std::vector<size_t> ends = cuts;
  if (ends.empty() && piece > 0) {
    for (size_t at = piece; at < in.size(); at += piece) ends.push_back(at);
  }
  ends.push_back(in.size());
  size_t pos = 0, total = 0;
  for (size_t cut : ends) {
    if (cut < pos) continue;
    // What the caller holds: the bytes it has not handed over yet, up to the cut.
    std::string_view avail = in.substr(pos, cut - pos);
    bool stop = false;
    while (!stop) {
      auto s = p.feed(avail);
      avail.remove_prefix(s.consumed);
      pos += s.consumed;
      total += s.consumed;
      switch (s.event) {
        case Event::kNeedMore:
          stop = true;
          break;
        case Event::kHead: {
          const auto& h = p.head();
          o.headDone = true;
          o.method = h.method;
          o.target = h.target;
          o.path = h.path;
          o.rawQuery = h.rawQuery;
          o.host = h.host;
          o.major = h.versionMajor;
          o.minor = h.versionMinor;
          o.fields = h.headers.all();
          o.keepAlive = h.keepAlive;
          o.expect = static_cast<int>(h.expect);
          o.chunked = h.framing == lib::http::RequestHead::Framing::kChunked;
          if (p.done()) stop = true;
          break;
        }
        case Event::kBody:
          o.body.append(s.body);
          if (p.done()) stop = true;
          break;
        case Event::kDone:
          stop = true;
          break;
        case Event::kError:
          o.status = s.status;
          o.fault = std::string(p.fault());
          return o;
      }
      if (p.done()) {
        o.complete = true;
        o.consumed = total;
        return o;
      }
    }
  }
  return o;
}

// --- The rules as they were: Beast plus the session's checks ---

namespace detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline bool equalFold(std::string_view a, std::string_view b) { return a.size() == b.size() && beast::iequals(a, b); }

inline bool validHost(std::string_view h) {
  for (char ch : h) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) continue;
    if (std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

inline bool otherMajorVersion(std::string_view in) {
  std::string_view line = in.substr(0, in.find("\r\n"));
  size_t sp = line.rfind(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view v = line.substr(sp + 1);
  return v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7])) && v[5] != '1';
}

inline bool parseTarget(Outcome& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.path.assign(t);
    return true;
  }
  auto splitQuery = [&](std::string_view pathAndQuery) {
    size_t q = pathAndQuery.find('?');
    r.path.assign(pathAndQuery.substr(0, q));
    if (q != std::string_view::npos) r.rawQuery.assign(pathAndQuery.substr(q + 1));
  };
  if (!t.empty() && t[0] == '/') {
    splitQuery(t);
    return true;
  }
  if (r.method == "CONNECT") {
    r.host.assign(t);
    return true;
  }
  size_t scheme = t.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || !std::isalpha(static_cast<unsigned char>(t[0]))) {
    return false;
  }
  for (char c : t.substr(0, scheme)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  std::string_view rest = t.substr(scheme + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  if (!authority.empty()) r.host.assign(authority);
  splitQuery(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  return true;
}

}  // namespace detail

inline Outcome reference(std::string_view in, uint32_t headLimit = (1u << 20) + 4096) {
  namespace bhttp = detail::bhttp;
  using error_code = boost::system::error_code;
  Outcome o;
  bhttp::request_parser<bhttp::buffer_body> p;
  p.header_limit(headLimit);
  p.body_limit(boost::none);
  std::string_view rest = in;
  error_code ec;
  try {
    while (!p.is_header_done()) {
      size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(n);
      if (ec == bhttp::error::need_more) return o;
      if (ec == bhttp::error::header_limit) {
        o.status = 431;
        return o;
      }
      if (ec == bhttp::error::bad_version && detail::otherMajorVersion(in)) {
        o.status = 505;
        return o;
      }
      if (ec) {
        o.status = 400;
        return o;
      }
    }
    auto& m = p.get();
    size_t hosts = m.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && m.version() >= 11)) o.status = 400;
    if (hosts == 1 && !detail::validHost(m[bhttp::field::host])) o.status = 400;
    if (m.count(bhttp::field::transfer_encoding) > 0) {
      if (m.count(bhttp::field::content_length) > 0) o.status = 400;
      std::string_view te = m[bhttp::field::transfer_encoding];
      while (!te.empty() && (te.back() == ' ' || te.back() == '\t')) te.remove_suffix(1);
      if (!detail::equalFold(te, "chunked")) o.status = 400;
    }
    if (o.status) return o;
    o.method = m.method_string();
    o.target = m.target();
    o.major = static_cast<int>(m.version() / 10);
    o.minor = static_cast<int>(m.version() % 10);
    for (const auto& f : m) o.fields.emplace_back(f.name_string(), f.value());
    if (auto host = m.find(bhttp::field::host); host != m.end()) o.host = host->value();
    if (!detail::parseTarget(o)) {
      Outcome refused;
      refused.status = 400;
      return refused;
    }
    o.headDone = true;
    o.keepAlive = p.keep_alive();
    if (auto expect = m.find(bhttp::field::expect); expect != m.end()) {
      o.expect = detail::equalFold(expect->value(), "100-continue") ? 1 : 2;
    }
    o.chunked = p.chunked();
    // The body as the session took it: through a buffer, piece by piece.
    char scratch[4096];
    while (!p.is_done() && !rest.empty()) {
      auto& body = p.get().body();
      body.data = scratch;
      body.size = sizeof scratch;
      body.more = true;
      size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(n);
      o.body.append(scratch, sizeof scratch - body.size);
      if (ec == bhttp::error::need_buffer) continue;
      if (ec == bhttp::error::need_more) break;
      if (ec) {
        o.status = 400;
        return o;
      }
      if (n == 0) break;
    }
    if (p.is_done()) {
      o.complete = true;
      o.consumed = in.size() - rest.size();
    }
  } catch (const std::length_error&) {
    Outcome threw;
    threw.status = -1;
    return threw;
  }
  return o;
}

// --- The differences we chose ---

inline bool hasFieldNamed(std::string_view in, std::string_view lowerName) {
  std::string lower;
  lower.reserve(in.size());
  for (char c : in) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower.find("\n" + std::string(lowerName) + ":") != std::string::npos;
}

// The fields ordered by name (in any case), arrival order kept within a name:
// Beast's order, which puts a repeated name next to its first.
inline Fields byName(Fields f) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::stable_sort(f.begin(), f.end(), [&](const auto& a, const auto& b) { return lower(a.first) < lower(b.first); });
  return f;
}

// Whether the text, cut short where one side stopped, is refused by the
// other once it goes on: the two then differ only in how soon they refuse.
inline bool refusedLater(std::string_view in, int status, bool byReference, uint32_t headLimit) {
  static const char* const kMore[] = {"",         "\r\n",           "\r\n\r\n", "\n\r\n\r\n", "0\r\n\r\n",
                                      "\r\n0\r\n\r\n", "x\r\n\r\n", " HTTP/1.1\r\n\r\n",
                                      "\"\r\n\r\n"};
  for (const char* more : kMore) {
    std::string text = std::string(in) + more;
    lib::http::H1Limits limits;
    limits.maxHead = headLimit;
    Outcome o = byReference ? reference(text, headLimit) : ours(text, limits);
    if (o.status == status) return true;
  }
  return false;
}

// Whether the head (up to its blank line) holds a folded line: a line that
// starts with a space or a tab. Ours refuses such a head, whatever else it
// finds wrong first on the way (the field before the fold, say).
inline bool hasObsFold(std::string_view in) {
  std::string_view head = in.substr(0, in.find("\r\n\r\n"));
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    if (head[at + 1] == ' ' || head[at + 1] == '\t') return true;
  }
  return false;
}

// The name of the chosen difference that explains why ours and ref differ on
// `in`, or nullopt when none does.
inline std::optional<std::string> knownDifference(std::string_view in, const Outcome& mine, const Outcome& ref,
                                                  uint32_t headLimit = (1u << 20) + 4096) {
  if (ref.status == -1) return "a field over 64 KiB";
  static const char* const kFaults[] = {"chunk-size line too long", "trailer too large", "obsolete line folding",
                                        "control byte in a chunk extension", "bad percent-escape in the path"};
  for (const char* f : kFaults) {
    if (mine.fault == f) return std::string(f);
  }
  if (mine.status == 400 && ref.status != 400 && hasObsFold(in)) return "obsolete line folding";
  if (mine.headDone && mine.major == 1 && mine.minor >= 2 && ref.status == 400) return "HTTP/1.2 to 1.9";
  // The session took the line's last word for the version.
  if (ref.status == 505 && mine.status == 400 && (mine.fault == "bad version" || mine.fault == "bad line end")) {
    return "505 for a well-formed line only";
  }
  if (hasFieldNamed(in, "proxy-connection")) return "Proxy-Connection";
  if (mine.fields != ref.fields && byName(mine.fields) == byName(ref.fields)) {
    Outcome same = ref;
    same.fields = mine.fields;
    if (same == mine) return "repeated names in arrival order";
  }
  if (mine.headDone && ref.headDone && mine.minor == 0 && !mine.keepAlive && ref.keepAlive) {
    Outcome same = ref;
    same.keepAlive = false;
    if (same == mine) return "HTTP/1.0 closes with close or Transfer-Encoding";
  }
  // One side refused what the other still waits on.
  if (mine.status > 0 && ref.status == 0 && !ref.complete && refusedLater(in, mine.status, true, headLimit)) {
    return "ours refuses sooner";
  }
  if (ref.status > 0 && mine.status == 0 && !mine.complete && refusedLater(in, ref.status, false, headLimit)) {
    return "Beast refuses sooner";
  }
  return std::nullopt;
}

// Runs `in` through both (empty lines before the request line are skipped
// for Beast, which refuses them) and says what differs beyond the chosen
// differences; empty when nothing does. `why` gets the chosen difference
// that applied, if one did.
inline std::string mismatch(std::string_view in, const Outcome& mine, uint32_t headLimit = (1u << 20) + 4096,
                            std::string* why = nullptr) {
  std::string_view rest = in;
  while (rest.starts_with("\r\n")) rest.remove_prefix(2);
  Outcome ref = reference(rest, headLimit);
  if (ref.complete) ref.consumed += in.size() - rest.size();
  if (mine == ref) return {};
  if (auto known = knownDifference(rest, mine, ref, headLimit)) {
    if (why) *why = *known;
    return {};
  }
  return "ours:  " + describe(mine) + "\nBeast: " + describe(ref);
}

}  // namespace h1ref
