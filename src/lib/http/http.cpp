/*
 * Gives the handler-facing HTTP types their shared behaviour: header lists searched without regard
 * to letter case, route captures, a size-limited body and the default way to stream an answer.
 * Headers and captures are small vectors scanned from the front, so lookups are linear and the
 * first match wins. The body limiter sits between a handler and the real body, and tells the
 * response writer when the limit is passed. The helpers in detail check names, methods and escapes
 * byte by byte, and bump the shared counters for refused work.
 */
#include "lib/http/http.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "lib/http/connection.h"
#include "lib/http/stats.h"

namespace lib::http {

namespace {

// Field names are ASCII tokens: only A-Z fold, whatever the locale.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal bytes skip the folding; only a differing pair is folded, so "Host" and "hOST" match
    // while '-' and '_' do not.
    if (a[i] != b[i] && lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace

// --- Headers ---

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    // The view points into the stored string, so it must not be used after the field is changed or
    // removed.
    if (equalFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(name, value);
    return;
  }
  // The first match keeps its position and its spelling of the name. With A:1, B:2, a:3, setting
  // "a" to 9 leaves A:9, B:2.
  first->second.assign(value);
  auto rest = std::remove_if(first + 1, fields_.end(),
                             [&](const auto& f) { return equalFold(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::reserve(size_t n) { fields_.reserve(n); }

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

// --- ResponseWriter ---

void BodySource::makePart(size_t, std::string&, std::string* before) const {
  // Suits a source whose parts() is 0: it adds no bytes and reports no preceding ones.
  if (before) before->clear();
}

void ResponseWriter::stream(std::unique_ptr<BodySource> source) {
  if (!source) return;
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    more = source->next(piece);
    // The piece is written before `more` is tested, because the last call to next() may return
    // false and still have added bytes. A failed write abandons the source, which is destroyed on
    // return.
    if (!piece.empty() && !write(piece)) return;
  }
}

// --- Request ---

std::string_view Request::pathValue(std::string_view name) const {
  for (size_t i = 0; i < pathCount_; ++i) {
    if (pathValues_[i].first == name) return pathValues_[i].second;
  }
  // A name that was not captured looks the same as one captured with an empty value.
  return {};
}

void Request::setPathValue(std::string_view name, std::string_view value) {
  for (size_t i = 0; i < pathCount_; ++i) {
    if (pathValues_[i].first == name) {
      pathValues_[i].second.assign(value);
      return;
    }
  }
  // clearPathValues() resets only the count, so a slot past pathCount_ may hold an old pair. It is
  // overwritten in place, reusing its strings' memory; the vector grows only when every slot is in
  // use.
  if (pathCount_ == pathValues_.size()) pathValues_.emplace_back();
  pathValues_[pathCount_].first.assign(name);
  pathValues_[pathCount_].second.assign(value);
  ++pathCount_;
}

// --- MaxBytesBody ---

Result<size_t> MaxBytesBody::read(std::span<char> buf) {
  if (tripped_) return fail("http: request body too large", errc::kBodyTooLarge);
  // This 0 does not mean the body has ended, and the inner body is not asked.
  if (buf.empty()) return 0;
  // One byte beyond the limit tells "exactly at the limit" from "over it".
  if (buf.size() > left_ + 1) buf = buf.first(left_ + 1);
  auto n = inner_.read(buf);
  if (!n) return n;
  // With 10 bytes left and a large buffer, 11 are asked for. Getting 10 leaves 0, and the next
  // read asks for 1 byte: none means the body ended exactly at the limit, one trips it.
  if (*n <= left_) {
    left_ -= *n;
    return n;
  }
  // Over the limit: hand out what the limit allows now and fail from the
  // next read on, so a reader that finds its end in these bytes still can.
  size_t allowed = left_;
  left_ = 0;
  tripped_ = true;
  w_.requestTooLarge();
  // Getting 11 with 10 left returns 10, and the extra byte, though already in the caller's buffer,
  // is not counted. With nothing left to allow, the read fails at once, since returning 0 would
  // look like a normal end.
  if (allowed > 0) return allowed;
  return fail("http: request body too large", errc::kBodyTooLarge);
}

// --- Status texts ---

std::string_view statusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Empty tells the caller to supply its own text; the HTTP/1 head builder writes "status code
    // N".
    default: return {};
  }
}

namespace detail {

namespace {

// The bytes a token may hold: visible ASCII but the separators.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int b = '!'; b < 0x7f; ++b) t[b] = true;
  // The cast keeps the index in range where char is signed; bytes from 0x7f up stay false.
  for (char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

}  // namespace

// The HTTP/1 head builder leaves out fields whose name fails this, so a colon, space or line break
// in a name cannot alter the header block.
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!kTokenBytes[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// The comparison is case-sensitive, so "get" does not count. HTTP/1 sessions require this, and a
// fully received body, before running a handler on the I/O thread.
bool safeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

bool validEscapes(std::string_view path) {
  // Resuming 3 bytes on skips the two digits just checked. "%41%" passes at 0, then fails at 3
  // because no digits follow.
  for (size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 3)) {
    if (at + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[at + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[at + 2]))) {
      return false;
    }
  }
  return true;
}

// Relaxed order is enough for a plain tally: the increment is atomic, but orders no other memory
// access.
void countShed() { stats::counters().shedResponses.fetch_add(1, std::memory_order_relaxed); }
void countRefusedStream() { stats::counters().refusedStreams.fetch_add(1, std::memory_order_relaxed); }

}  // namespace detail

}  // namespace lib::http
