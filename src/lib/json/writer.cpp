// The JSON writer: layout, string escapes and number text.
//
// Everything is appended to one std::string. Strings are copied in runs of
// bytes that need no escape, found eight bytes at a time; numbers are laid out
// from the shortest round-trip digits that std::to_chars produces.

#include "lib/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "lib/json/text.h"

namespace lib::json {

namespace {

using detail::bytesBelow;
using detail::bytesEqual;
using detail::bytesHigh;

// True for bytes a string can hold verbatim: printable ASCII other than the
// quote, the backslash and the three HTML-sensitive characters.
constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Advances over bytes that are copied verbatim.
const unsigned char* skipPlain(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 8) {
    const uint64_t w = detail::load8(p);
    const uint64_t m = bytesBelow(w, 0x20) | bytesHigh(w) | bytesEqual(w, '"') | bytesEqual(w, '\\') |
                       bytesEqual(w, '<') | bytesEqual(w, '>') | bytesEqual(w, '&');
    if (m != 0) return p + detail::firstMarked(m);
    p += 8;
  }
  while (p < end && plainByte(*p)) ++p;
  return p;
}

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    }
  }
}

// A newline followed by the indentation of the deepest levels seen in practice;
// deeper levels append their spaces separately.
constexpr size_t kIndentLevels = 32;
constexpr auto kNewlineIndent = [] {
  std::array<char, 1 + 2 * kIndentLevels> a{};
  a[0] = '\n';
  for (size_t i = 1; i < a.size(); ++i) a[i] = ' ';
  return a;
}();

// Non-finite floats, named the way the error reports them.
const char* nonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  out.push_back('"');
  const unsigned char* run = p;
  for (;;) {
    p = skipPlain(p, end);
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const size_t n = detail::utf8SequenceLength(p, end);
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in some script parsers.
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        p += 3;
        run = p;
      } else if (n != 0) {
        p += n;
      } else {
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        out.append("\\ufffd", 6);
        run = ++p;
      }
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    appendEscape(out, c);
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
  out.push_back('"');
}

bool appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out.append(std::signbit(v) ? "-0" : "0");
    return true;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX[X].
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negExp = *p == '-';
  ++p;
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  if (negExp) exp = -exp;

  char buf[48];
  char* o = buf;
  if (negative) *o++ = '-';
  const double mag = std::fabs(v);
  if (mag >= 1e-6 && mag < 1e21) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, static_cast<size_t>(n));
      o += n;
    } else if (n <= exp + 1) {
      std::memcpy(o, digits, static_cast<size_t>(n));
      o += n;
      for (int i = n; i <= exp; ++i) *o++ = '0';
    } else {
      std::memcpy(o, digits, static_cast<size_t>(exp + 1));
      o += exp + 1;
      *o++ = '.';
      std::memcpy(o, digits + exp + 1, static_cast<size_t>(n - exp - 1));
      o += n - exp - 1;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = negExp ? '-' : '+';
    o = std::to_chars(o, buf + sizeof buf, negExp ? -exp : exp).ptr;
  }
  out.append(buf, static_cast<size_t>(o - buf));
  return true;
}

void appendIndented(std::string& out, std::string_view text, size_t spaces) {
  // Every byte of `text` could be a newline; the bound also leaves room for
  // the eight-byte stores below, which may reach past the bytes they keep.
  const size_t pad = spaces < 8 ? 8 : spaces;
  const size_t bound = text.size() * (1 + spaces) + pad + 8;
  const size_t at = out.size();
  if (out.capacity() - at < bound) out.reserve(std::max(at + bound, 2 * out.capacity()));
  out.resize_and_overwrite(at + bound, [&](char* buf, size_t) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    char* o = buf + at;
    // Eight bytes are copied at a time; when a newline is among them, only
    // the bytes up to it count, the spaces follow, and copying goes on after
    // the newline.
    while (end - p >= 8) {
      const uint64_t w = detail::load8(p);
      std::memcpy(o, p, 8);
      const uint64_t m = bytesEqual(w, '\n');
      if (m == 0) {
        p += 8;
        o += 8;
        continue;
      }
      const size_t n = detail::firstMarked(m) + 1;
      p += n;
      o += n;
      if (spaces <= 8) std::memcpy(o, "        ", 8);
      else std::memset(o, ' ', spaces);
      o += spaces;
    }
    for (; p < end; ++p) {
      *o++ = static_cast<char>(*p);
      if (*p == '\n') {
        std::memset(o, ' ', spaces);
        o += spaces;
      }
    }
    return static_cast<size_t>(o - buf);
  });
}

void Writer::newlineIndent() {
  if (compact_) return;
  const size_t spaces = 2 * nonEmpty_.size();
  if (spaces < kNewlineIndent.size()) {
    out_.append(kNewlineIndent.data(), spaces + 1);
  } else {
    out_.push_back('\n');
    out_.append(spaces, ' ');
  }
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (nonEmpty_.empty()) return;
  if (nonEmpty_.back()) out_.push_back(',');
  nonEmpty_.back() = true;
  newlineIndent();
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  nonEmpty_.push_back(false);
}

void Writer::endObject() {
  const bool any = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (any) newlineIndent();
  out_.push_back('}');
}

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  nonEmpty_.push_back(false);
}

void Writer::endArray() {
  const bool any = nonEmpty_.back();
  nonEmpty_.pop_back();
  if (any) newlineIndent();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_.append(": ", compact_ ? 1 : 2);
  afterKey_ = true;
}

void Writer::safeKey(std::string_view k) {
  beforeValue();
  out_.push_back('"');
  out_.append(k);
  out_.append("\": ", compact_ ? 2 : 3);
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::number(double v) {
  beforeValue();
  if (!appendNumber(out_, v)) {
    fail(Error(std::string("json: cannot write float value ") + nonFiniteName(v)));
    out_.append("null", 4);  // keeps the text so far well-formed
  }
}

void Writer::integer(int64_t v) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::boolean(bool b) {
  beforeValue();
  if (b) out_.append("true", 4);
  else out_.append("false", 5);
}

void Writer::null() {
  beforeValue();
  out_.append("null", 4);
}

void Writer::timestamp(const Timestamp& t) {
  beforeValue();
  out_.push_back('"');
  if (auto r = appendRFC3339(out_, t); !r) fail(r.error());
  out_.push_back('"');
}

void Writer::rawValue(std::string_view text) {
  beforeValue();
  out_.append(text);
}

void Writer::fail(Error e) {
  if (failed_) return;
  failed_ = true;
  error_ = std::move(e);
}

Result<std::string> Writer::finish() && {
  if (failed_) return lib::fail(std::move(error_));
  return std::move(out_);
}

}  // namespace lib::json
