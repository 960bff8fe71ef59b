// URL query strings.
#include "lib/http/query.h"

namespace lib::http {
namespace {

// Gives -1 for a character that is no hex digit, so callers must test the sign before combining
// two digits into a byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the decoded `piece` to `out`; false on a bad escape.
bool appendUnescaped(std::string_view piece, std::string& out) {
  // An escape shrinks three characters to one and the others map one to one, so the result fits in
  // this space.
  out.reserve(out.size() + piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else {
      if (piece.size() - i < 3) return false;
      const int hi = hexValue(piece[i + 1]), lo = hexValue(piece[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return true;
}

}  // namespace

Result<std::vector<QueryParam>> parseQuery(std::string_view rawQuery) {
  std::vector<QueryParam> out;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    std::string_view piece = rawQuery.substr(0, amp);
    // At the last piece `amp` is npos, and npos + 1 would wrap to 0 and yield the same text
    // forever; the empty view ends the loop instead.
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c".
    const size_t eq = piece.find('=');
    QueryParam p;
    if (!appendUnescaped(piece.substr(0, eq), p.name)) {
      // Quotes the raw name, since p.name holds just the part decoded before the bad escape.
      return fail("invalid escape in query parameter name \"" + std::string(piece.substr(0, eq)) + "\"");
    }
    if (eq != std::string_view::npos && !appendUnescaped(piece.substr(eq + 1), p.value)) {
      return fail(p.name + ": invalid escape in query value");
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace lib::http
