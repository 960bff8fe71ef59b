// The JSON reader: a pull parser over text held in memory.
//
// Callers decode straight into their own records: they ask what the next
// value is (peek), then read it as the type they want, walk into objects and
// arrays, or skip it. Every byte is checked against the strict JSON grammar,
// skipped values included.
//
// Two kinds of failure are kept apart. A syntax error (including the input
// ending inside a value) stops the reader at once: every later call does
// nothing and peek() reports Kind::kNone. A type error, which a caller reports
// when a well-formed value does not fit its field, is only remembered (the
// first one wins) while reading goes on, so that a syntax error further on
// still takes precedence. status() gives the outcome in that order.
//
// Strings are decoded as follows: escapes, including surrogate pairs, become
// UTF-8; a lone surrogate escape and every byte that is not part of well-formed
// UTF-8 become U+FFFD; a raw control character is a syntax error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace lib::json {

// What the next value is, judged by its first byte.
enum class Kind : uint8_t { kNone, kObject, kArray, kString, kNumber, kBool, kNull };

// "an object", "a string", ... for error texts.
const char* kindName(Kind k);

// Whether member key `key` names the field `name` when letter case is
// ignored the way Unicode simple case folding ignores it. `name` must be in
// folded form already: ASCII lower-case letters, digits and '_'. A key
// character matches when it folds to the name's character: ASCII letters of
// either case, and the only two non-ASCII characters whose simple folding is
// an ASCII letter, U+017F LATIN SMALL LETTER LONG S ('s') and U+212A KELVIN
// SIGN ('k').
bool keyFoldsTo(std::string_view key, std::string_view name);

// Objects and arrays nest at most this deep; deeper input is a syntax error.
inline constexpr size_t kMaxDepth = 10000;

class Reader {
 public:
  // The reader points into `text`, which must outlive it. `final` says
  // whether `text` is the whole input. When it is not, a number that runs up
  // to the end of `text` counts as cut off (more digits may follow), so it
  // fails with "unexpected EOF" like any value cut short.
  explicit Reader(std::string_view text, bool final = true) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), final_(final) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips white space and tells what the next value is. At the end of the
  // input this records "unexpected EOF"; at a byte that cannot start a value,
  // a syntax error. Either way it returns kNone.
  Kind peek();

  // Skips white space; true when nothing else is left.
  bool atEnd() {
    skipSpace();
    return p_ == end_;
  }
  // Bytes read so far (white space after the last value not included).
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  // The input between byte offset `from` and the current position.
  std::string_view textSince(size_t from) const {
    return {begin_ + from, static_cast<size_t>(p_ - begin_) - from};
  }

  // Reads the object at the current position, calling onMember(key) for each
  // member with the reader placed at the member's value, which onMember must
  // consume (read or skip). `key` is decoded and stays valid only until the
  // next read. Returns false after a syntax error.
  template <class F>
  bool object(F&& onMember);
  // Reads the array at the current position, calling onElement() with the
  // reader placed at each element, which onElement must consume.
  template <class F>
  bool array(F&& onElement);
  // Reads a piece of an object's text cut between two members, calling
  // onMember(key) as object() does: the opening brace first when `opens`,
  // then members separated by commas (the comma before the first member is
  // not part of the piece), then, when `closes`, the closing brace; without
  // it the text must end right after a member's value. Returns false after a
  // syntax error.
  template <class F>
  bool objectPiece(F&& onMember, bool opens, bool closes);

  // Value readers. Each expects the kind peek() reported and returns false
  // after a syntax error.
  bool readString(std::string& out);  // decoded into `out` (replacing it)
  // The bytes between the quotes exactly as written, escapes not decoded.
  bool readRawString(std::string_view& raw);
  // The number's text, checked against the JSON number grammar.
  bool readNumber(std::string_view& token);
  bool readBool(bool& b);
  bool readNull();
  // Consumes one value of any kind, checking its syntax.
  void skipValue();

  // Fails with a syntax error unless only white space is left.
  void expectEnd();

  // Remembers `message` as a type error unless one is already remembered.
  void typeError(std::string message);
  bool hasTypeError() const { return hasTypeError_; }
  // True once a syntax error (or the end of input inside a value) was met.
  bool failed() const { return failed_; }
  // The first syntax error, else the first type error, else success.
  Result<void> status() const;

 private:
  void skipSpace() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ') skipSpaceRun();
  }
  void skipSpaceRun();
  bool enter();  // counts one more level of nesting, failing past kMaxDepth
  // Consumes the next member's key (decoded into key) and its colon, or the
  // closing brace (returning false). `first` is cleared after the first key.
  bool nextKey(std::string_view& key, bool& first);
  bool nextElement(bool& first);
  // Decodes the string at p_; `view` points into the input when nothing
  // needed decoding, else into `buf`.
  bool scanString(std::string_view& view, std::string& buf);
  bool decodeRest(const char* from, const char* at, std::string& buf, std::string_view& view);
  bool decodeEscape(const char*& p, std::string& buf);
  // Reads the four hex digits of a \u escape at `q` into `cp`.
  bool readHex4(const char* q, uint32_t& cp);
  bool skipString();
  bool literal(std::string_view word);
  bool syntax(const char* what);  // records a syntax error at p_; returns false
  bool unexpectedEOF();

  const char* begin_;
  const char* p_;
  const char* end_;
  bool final_;
  bool failed_ = false;
  bool hasTypeError_ = false;
  size_t depth_ = 0;
  Error error_;
  Error typeError_;
  std::string keyBuf_;   // decoded keys that needed decoding
  std::string closers_;  // skipValue's open containers, innermost last
};

template <class F>
bool Reader::object(F&& onMember) {
  if (!enter()) return false;
  ++p_;  // '{'
  bool first = true;
  std::string_view key;
  while (nextKey(key, first)) onMember(key);
  return !failed_;
}

template <class F>
bool Reader::objectPiece(F&& onMember, bool opens, bool closes) {
  if (opens) {
    skipSpace();
    if (p_ == end_) return unexpectedEOF();
    if (*p_ != '{') return syntax("'{'");
  }
  if (!enter()) return false;
  if (opens) ++p_;
  bool first = true;
  std::string_view key;
  for (;;) {
    if (!first && !closes) {
      skipSpace();
      if (p_ == end_) return !failed_;
    }
    if (!nextKey(key, first)) {
      if (failed_) return false;
      // The closing brace: only the last piece may hold it.
      return closes || syntax("another member");
    }
    onMember(key);
    if (failed_) return false;
  }
}

template <class F>
bool Reader::array(F&& onElement) {
  if (!enter()) return false;
  ++p_;  // '['
  bool first = true;
  while (nextElement(first)) onElement();
  return !failed_;
}

}  // namespace lib::json
