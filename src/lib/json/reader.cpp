// The JSON reader's scanning: white space, strings, numbers, literals,
// skipping, and the error texts.
//
// Strings are scanned eight bytes at a time for the bytes that end a plain
// run (quote, backslash, control and non-ASCII bytes). A string that needs no
// decoding is handed out as a view of the input, so only the caller's own
// copy is made.

#include "lib/json/reader.h"

#include <bit>
#include <cstdio>

#include "lib/json/text.h"

namespace lib::json {

namespace {

using UChar = unsigned char;

// Advances over bytes a string holds verbatim: printable ASCII other than
// quote and backslash, and, when `stopAtHigh` is false, any non-ASCII byte.
template <bool stopAtHigh>
const UChar* skipPlain(const UChar* p, const UChar* end) {
  // Eight bytes are tested at once: m is nonzero when one of them ends the run, and firstMarked
  // gives how far into the word the first such byte lies. The last few bytes go one by one, so
  // nothing past end is read.
  while (end - p >= 8) {
    const uint64_t w = detail::load8(p);
    uint64_t m = detail::bytesBelow(w, 0x20) | detail::bytesEqual(w, '"') | detail::bytesEqual(w, '\\');
    if constexpr (stopAtHigh) m |= detail::bytesHigh(w);
    if (m != 0) return p + detail::firstMarked(m);
    p += 8;
  }
  while (p < end && *p >= 0x20 && *p != '"' && *p != '\\' && (!stopAtHigh || *p < 0x80)) ++p;
  return p;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Folds only the key, since name comes folded already. "ID" matches "id"; "ids" does not, because
// key bytes left over at the end mean no match.
bool keyFoldsTo(std::string_view key, std::string_view name) {
  const auto* k = reinterpret_cast<const UChar*>(key.data());
  const auto* const kend = k + key.size();
  for (const char want : name) {
    if (k == kend) return false;
    UChar c = *k;
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<UChar>(c - 'A' + 'a');
      if (c != static_cast<UChar>(want)) return false;
      ++k;
    } else if (want == 's' && kend - k >= 2 && k[0] == 0xC5 && k[1] == 0xBF) {
      k += 2;  // U+017F
    } else if (want == 'k' && kend - k >= 3 && k[0] == 0xE2 && k[1] == 0x84 && k[2] == 0xAA) {
      k += 3;  // U+212A
    } else {
      return false;
    }
  }
  return k == kend;
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kObject: return "an object";
    case Kind::kArray: return "an array";
    case Kind::kString: return "a string";
    case Kind::kNumber: return "a number";
    case Kind::kBool: return "a boolean";
    case Kind::kNull: return "null";
    case Kind::kNone: break;
  }
  return "nothing";
}

// Keeps only the first error: once failed_ is set, error_ is left alone. The byte at p_ is read
// for the message, so p_ must be on the offending byte. The constant false lets a caller record
// the error and give up in one return statement.
bool Reader::syntax(const char* expected) {
  if (failed_) return false;
  char found[24];
  const auto c = static_cast<UChar>(*p_);
  if (c > 0x20 && c < 0x7f) std::snprintf(found, sizeof found, "'%c'", c);
  else std::snprintf(found, sizeof found, "byte 0x%02x", c);
  char buf[160];
  std::snprintf(buf, sizeof buf, "syntax error at offset %zu: unexpected %s, expected %s", offset(), found,
                expected);
  error_ = Error(buf);
  failed_ = true;
  return false;
}

bool Reader::unexpectedEOF() {
  if (failed_) return false;
  error_ = Error("unexpected EOF", errc::kUnexpectedEOF);
  failed_ = true;
  return false;
}

// Counts the level before testing it, so level 10000 is accepted and level 10001 fails. The
// matching --depth_ happens where the closing bracket is consumed, in nextKey, nextElement or
// skipValue.
bool Reader::enter() {
  if (++depth_ <= kMaxDepth) return true;
  if (!failed_) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "syntax error at offset %zu: nesting deeper than %zu levels", offset(),
                  kMaxDepth);
    error_ = Error(buf);
    failed_ = true;
  }
  return false;
}

// Indented text spends most of its white space in runs of spaces after a
// newline, so spaces are skipped eight at a time. The position is kept in a
// local: a char load may alias the member, which would force a store and a
// reload per byte.
void Reader::skipSpaceRun() {
  const char* p = p_;
  const char* const end = end_;
  for (;;) {
    if (end - p >= 8) {
      // XOR with a word of eight spaces leaves a zero byte for each space. With three spaces
      // before '{' the lowest set bit is bit 24, and 24 >> 3 skips 3 bytes; this counts on load8
      // putting the first byte lowest.
      const uint64_t x = detail::load8(reinterpret_cast<const UChar*>(p)) ^ (detail::kOnes * ' ');
      if (x == 0) {
        p += 8;
        continue;
      }
      p += std::countr_zero(x) >> 3;  // the spaces before the first other byte
    } else {
      while (p != end && *p == ' ') ++p;
      if (p == end) break;
    }
    if (*p != '\n' && *p != '\r' && *p != '\t') break;
    ++p;
  }
  p_ = p;
}

// Consumes white space only, so asking twice gives the same answer. Just the first byte is judged:
// "tru" is reported as kBool, and literal() fails when the value is read.
Kind Reader::peek() {
  if (failed_) return Kind::kNone;
  skipSpace();
  if (p_ == end_) {
    unexpectedEOF();
    return Kind::kNone;
  }
  switch (*p_) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Kind::kNumber;
    default: syntax("a value"); return Kind::kNone;
  }
}

// False means either the closing brace or an error, so callers look at failed_ to tell them apart.
// For {"a":1} the first call takes the key and colon; the second, made after the value was
// consumed, takes the brace and gives back the level enter() counted.
bool Reader::nextKey(std::string_view& key, bool& first) {
  if (failed_) return false;
  skipSpace();
  if (p_ == end_) return unexpectedEOF();
  if (*p_ == '}') {
    ++p_;
    --depth_;
    return false;
  }
  // The test for '}' is not repeated after the comma, so {"a":1,} fails at the brace for want of a
  // key.
  if (!first) {
    if (*p_ != ',') return syntax("',' or '}'");
    ++p_;
    skipSpace();
    if (p_ == end_) return unexpectedEOF();
  }
  if (*p_ != '"') return syntax(first ? "a string key or '}'" : "a string key");
  if (!scanString(key, keyBuf_)) return false;
  skipSpace();
  if (p_ == end_) return unexpectedEOF();
  if (*p_ != ':') return syntax("':'");
  ++p_;
  first = false;
  return true;
}

// As in nextKey, false stands for the end or an error. A trailing comma as in [1,] passes here and
// fails when peek() meets the ']' in place of a value.
bool Reader::nextElement(bool& first) {
  if (failed_) return false;
  skipSpace();
  if (p_ == end_) return unexpectedEOF();
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return false;
  }
  if (!first) {
    if (*p_ != ',') return syntax("',' or ']'");
    ++p_;
  }
  first = false;
  return true;
}

// Expects p_ on the opening quote. Well-formed non-ASCII sequences are stepped over whole and stay
// in place. The first backslash, control byte or malformed sequence hands over to decodeRest,
// which gets the stretch already checked and the position of that byte.
bool Reader::scanString(std::string_view& view, std::string& buf) {
  const auto* s = reinterpret_cast<const UChar*>(p_ + 1);
  const auto* end = reinterpret_cast<const UChar*>(end_);
  const UChar* p = s;
  for (;;) {
    p = skipPlain<true>(p, end);
    if (p == end) {
      p_ = end_;
      return unexpectedEOF();
    }
    if (*p == '"') {
      view = {reinterpret_cast<const char*>(s), static_cast<size_t>(p - s)};
      p_ = reinterpret_cast<const char*>(p + 1);
      return true;
    }
    if (*p < 0x80) break;
    const size_t n = detail::utf8SequenceLength(p, end);
    if (n == 0) break;
    p += n;
  }
  return decodeRest(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(p), buf, view);
}

// Copies the stretch already checked, then alternates between plain runs and single special cases
// until the closing quote. view is set only then, because appending may move buf's storage.
bool Reader::decodeRest(const char* from, const char* at, std::string& buf, std::string_view& view) {
  buf.assign(from, static_cast<size_t>(at - from));
  const auto* end = reinterpret_cast<const UChar*>(end_);
  const auto* p = reinterpret_cast<const UChar*>(at);
  for (;;) {
    const UChar* q = skipPlain<true>(p, end);
    buf.append(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
    p = q;
    if (p == end) {
      p_ = end_;
      return unexpectedEOF();
    }
    const UChar c = *p;
    if (c == '"') {
      p_ = reinterpret_cast<const char*>(p + 1);
      view = buf;
      return true;
    }
    if (c == '\\') {
      const char* e = reinterpret_cast<const char*>(p);
      if (!decodeEscape(e, buf)) return false;
      p = reinterpret_cast<const UChar*>(e);
    } else if (c < 0x20) {
      p_ = reinterpret_cast<const char*>(p);
      return syntax("a printable character (control characters in strings must be escaped)");
    } else if (const size_t n = detail::utf8SequenceLength(p, end); n != 0) {
      buf.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      // One replacement per bad byte: stepping by a single byte lets a quote or valid sequence
      // right after it be seen. 0xFF between 'a' and 'b' gives 'a', U+FFFD, 'b'.
      buf.append(detail::kReplacementUTF8, 3);
      ++p;
    }
  }
}

// Each digit shifts the earlier ones up by four bits, so 00e9 gives 0xE9. On failure p_ moves to
// the bad digit or to end_.
bool Reader::readHex4(const char* q, uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (q + i >= end_) {
      p_ = end_;
      return unexpectedEOF();
    }
    const int h = hexValue(q[i]);
    if (h < 0) {
      p_ = q + i;
      return syntax("a hex digit");
    }
    cp = cp << 4 | static_cast<uint32_t>(h);
  }
  return true;
}

// Takes p on a backslash and moves it past what was decoded, which is two escapes for a surrogate
// pair. p_ is touched only on failure.
bool Reader::decodeEscape(const char*& p, std::string& buf) {
  if (end_ - p < 2) {
    p_ = end_;
    return unexpectedEOF();
  }
  char simple = 0;
  switch (p[1]) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: p_ = p + 1; return syntax("an escape character (one of \"\\/bfnrtu)");
  }
  if (simple != 0) {
    buf.push_back(simple);
    p += 2;
    return true;
  }
  uint32_t cp;
  if (!readHex4(p + 2, cp)) return false;
  p += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate counts only with a low one right after it; otherwise
    // it stands alone and the next escape is read on its own.
    if (end_ - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      // The second escape is only tried here, without readHex4, because a bad digit must not be
      // reported yet: the first half becomes U+FFFD, and the caller's next turn reads that escape
      // and reports it.
      uint32_t lo = 0;
      bool ok = true;
      for (int i = 2; i < 6 && ok; ++i) {
        const int h = hexValue(p[i]);
        ok = h >= 0;
        lo = lo << 4 | static_cast<uint32_t>(h);
      }
      if (ok && lo >= 0xDC00 && lo <= 0xDFFF) {
        detail::appendUTF8(buf, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        p += 6;
        return true;
      }
    }
    buf.append(detail::kReplacementUTF8, 3);
    return true;
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF) buf.append(detail::kReplacementUTF8, 3);
  else detail::appendUTF8(buf, cp);
  return true;
}

// Checks the escapes as scanString does but stores nothing. Malformed UTF-8 is no error in this
// reader, so non-ASCII bytes pass as plain, and lone surrogates need no check either.
bool Reader::skipString() {
  const auto* end = reinterpret_cast<const UChar*>(end_);
  const auto* p = reinterpret_cast<const UChar*>(p_ + 1);
  for (;;) {
    p = skipPlain<false>(p, end);
    if (p == end) {
      p_ = end_;
      return unexpectedEOF();
    }
    const UChar c = *p;
    if (c == '"') {
      p_ = reinterpret_cast<const char*>(p + 1);
      return true;
    }
    if (c < 0x20) {
      p_ = reinterpret_cast<const char*>(p);
      return syntax("a printable character (control characters in strings must be escaped)");
    }
    // A backslash: check the escape without decoding it.
    const char* e = reinterpret_cast<const char*>(p);
    if (end_ - e < 2) {
      p_ = end_;
      return unexpectedEOF();
    }
    switch (e[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p += 2;
        break;
      case 'u': {
        uint32_t cp;
        if (!readHex4(e + 2, cp)) return false;
        p += 6;
        break;
      }
      default: p_ = e + 1; return syntax("an escape character (one of \"\\/bfnrtu)");
    }
  }
}

// out doubles as the decoding buffer. If decoding took place, v already views out and no copy is
// needed; otherwise v points into the input and is copied, which also clears out for an empty
// string.
bool Reader::readString(std::string& out) {
  std::string_view v;
  if (!scanString(v, out)) return false;
  if (v.data() != out.data()) out.assign(v.data(), v.size());
  return true;
}

// After skipString, p_ is one past the closing quote, hence the - 1: for "ab" at offset 0, start
// is at 1, p_ at 4 and the length is 2.
bool Reader::readRawString(std::string_view& raw) {
  const char* start = p_ + 1;
  if (!skipString()) return false;
  raw = {start, static_cast<size_t>(p_ - 1 - start)};
  return true;
}

// Works on a local p and moves p_ only on success or to the place of an error. A leading 0 ends
// the integer part, so 01 yields the token 0 and leaves the 1 for the next step to reject.
bool Reader::readNumber(std::string_view& token) {
  const char* s = p_;
  const char* p = p_;
  auto digitsFrom = [&]() -> bool {
    if (p == end_) {
      p_ = end_;
      return unexpectedEOF();
    }
    if (!isDigit(*p)) {
      p_ = p;
      return syntax("a digit");
    }
    while (p != end_ && isDigit(*p)) ++p;
    return true;
  };
  if (*p == '-') ++p;
  if (p != end_ && *p == '0') {
    ++p;
  } else if (!digitsFrom()) {
    return false;
  }
  if (p != end_ && *p == '.') {
    ++p;
    if (!digitsFrom()) return false;
  }
  if (p != end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end_ && (*p == '+' || *p == '-')) ++p;
    if (!digitsFrom()) return false;
  }
  if (p == end_ && !final_) {
    // More digits may yet arrive.
    p_ = end_;
    return unexpectedEOF();
  }
  token = {s, static_cast<size_t>(p - s)};
  p_ = p;
  return true;
}

// Moves p_ to the first wrong letter, so trux fails at the x. The byte after the word is not
// looked at: in truex, the x is left for the next step.
bool Reader::literal(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (p_ + i == end_) {
      p_ = end_;
      return unexpectedEOF();
    }
    if (p_[i] != word[i]) {
      p_ += i;
      char expected[16];
      std::snprintf(expected, sizeof expected, "'%.*s'", static_cast<int>(word.size()), word.data());
      return syntax(expected);
    }
  }
  p_ += word.size();
  return true;
}

bool Reader::readBool(bool& b) {
  b = *p_ == 't';
  return literal(b ? "true" : "false");
}

bool Reader::readNull() { return literal("null"); }

// Uses closers_ rather than recursion, so deep nesting does not use up the call stack. For
// {"a":[1]} it pushes '}', takes the key, pushes ']', reads 1, then pops both in the inner loop
// and stops when the size is back at mark.
void Reader::skipValue() {
  const size_t mark = closers_.size();
  // Consumes a member's key and colon.
  auto skipKey = [this]() -> bool {
    skipSpace();
    if (p_ == end_) return unexpectedEOF();
    if (*p_ != '"') return syntax("a string key");
    if (!skipString()) return false;
    skipSpace();
    if (p_ == end_) return unexpectedEOF();
    if (*p_ != ':') return syntax("':'");
    ++p_;
    return true;
  };
  // Each turn reads one value, then closes the containers that end after it.
  for (bool done = false; !done;) {
    bool ok = true;
    switch (peek()) {
      case Kind::kNone: ok = false; break;
      case Kind::kObject:
      case Kind::kArray: {
        const char close = *p_ == '{' ? '}' : ']';
        if (!enter()) {
          ok = false;
          break;
        }
        ++p_;
        skipSpace();
        if (p_ == end_) {
          ok = unexpectedEOF();
        } else if (*p_ == close) {
          ++p_;
          --depth_;
        } else {
          closers_.push_back(close);
          ok = close == ']' || skipKey();
          if (ok) continue;  // on to the first member's or element's value
        }
        break;
      }
      case Kind::kString: ok = skipString(); break;
      case Kind::kNumber: {
        std::string_view token;
        ok = readNumber(token);
        break;
      }
      case Kind::kBool: {
        bool b;
        ok = readBool(b);
        break;
      }
      case Kind::kNull: ok = readNull(); break;
    }
    if (!ok) break;
    for (;;) {
      if (closers_.size() == mark) {
        done = true;
        break;
      }
      skipSpace();
      if (p_ == end_) {
        unexpectedEOF();
        done = true;
        break;
      }
      const char close = closers_.back();
      if (*p_ == close) {
        ++p_;
        --depth_;
        closers_.pop_back();
        continue;
      }
      if (*p_ != ',') {
        syntax(close == '}' ? "',' or '}'" : "',' or ']'");
        done = true;
        break;
      }
      ++p_;
      if (close == '}' && !skipKey()) done = true;
      break;
    }
  }
  // After an error some closers may still be stacked; they are dropped so that closers_ returns to
  // its size on entry.
  closers_.resize(mark);
}

void Reader::expectEnd() {
  if (failed_) return;
  skipSpace();
  if (p_ != end_) syntax("only white space after the value");
}

// Does not set failed_, the flag the reading methods test, which is why reading goes on.
void Reader::typeError(std::string message) {
  if (hasTypeError_) return;
  hasTypeError_ = true;
  typeError_ = Error(std::move(message));
}

Result<void> Reader::status() const {
  if (failed_) return fail(error_);
  if (hasTypeError_) return fail(typeError_);
  return {};
}

}  // namespace lib::json
