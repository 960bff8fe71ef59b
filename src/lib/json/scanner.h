// An incremental scanner that finds where the first JSON value of a byte
// stream ends, or the first byte after which it cannot become valid, as the
// bytes arrive piece by piece. Each byte is looked at once, so a stream fed in
// many small pieces costs what it would cost whole.
//
// It follows the reader's grammar (reader.h) exactly: the same white space
// (space, tab, CR, LF), the same string escapes, the same number forms (a
// number ends at the first byte that cannot continue it, so a top-level
// number is complete only once such a byte arrives), the same nesting limit
// (kMaxDepth). Bytes that the reader replaces rather than refuses (bad UTF-8,
// lone surrogate escapes) are accepted. Where the scanner says the value is
// complete, the reader reads a value of exactly that length from the same
// bytes; where it says the value is invalid, the reader stops there with a
// syntax error; while it wants more, the reader, told the input is not final,
// reports the input as cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lib::json {

class ValueScanner {
 public:
  enum class State : uint8_t {
    kMore,     // the value has not ended yet (or not begun: white space only)
    kDone,     // the first value is complete
    kInvalid,  // a byte was met after which no valid value can follow
  };

  // Scans the next bytes of the stream; returns the state after them. Once
  // the state is kDone or kInvalid, further bytes are not looked at.
  State feed(std::string_view bytes);
  State state() const { return state_; }
  // kDone: the length of the value, leading white space included; kInvalid:
  // the offset of the byte that made it so; kMore: the bytes fed so far.
  size_t offset() const { return offset_; }

 private:
  enum class Mode : uint8_t {
    kValue,         // a value must start (white space skipped)
    kArrayFirst,    // just after '[': a value or ']'
    kObjectFirst,   // just after '{': a key or '}'
    kKey,           // after ',' in an object: a key
    kColon,         // after a key
    kAfterValue,    // after a value inside a container: ',' or its closer
    kString,        // inside a string (a key when inKey_)
    kEscape,        // after a backslash in a string
    kHex,           // inside the four hex digits of \u (hexLeft_ to go)
    kLiteral,       // inside true, false or null
    kMinus,         // a number's leading '-'
    kZero,          // a number's integer part "0"
    kInteger,       // a number's integer part, after a non-zero digit
    kDot,           // after the decimal point, before any fraction digit
    kFraction,      // in the fraction digits
    kExponentMark,  // after 'e' or 'E'
    kExponentSign,  // after the exponent's sign
    kExponent,      // in the exponent digits
  };

  // A value has just ended at offset `end` (exclusive).
  void valueEnded(size_t end);
  bool open(char closer);  // false past the nesting limit

  State state_ = State::kMore;
  Mode mode_ = Mode::kValue;
  bool inKey_ = false;
  uint8_t hexLeft_ = 0;
  std::string_view literal_;  // the literal being matched
  size_t literalAt_ = 0;      // bytes of it matched so far
  size_t offset_ = 0;
  std::string closers_;  // the open containers' closing bytes, innermost last
};

}  // namespace lib::json
