/*
 * Finds the end of one JSON value in text that arrives in pieces, checking the grammar on the way
 * and keeping none of the text. feed() runs a state machine over the bytes; open() stacks the
 * closing bracket each container awaits, and valueEnded() decides from that stack whether the
 * whole value is complete. Mode, stack, counters and offset persist between calls, so a piece may
 * end anywhere, even inside an escape. Once the state is no longer kMore, further bytes are
 * ignored.
 */
#include "lib/json/scanner.h"

#include "lib/json/reader.h"

namespace lib::json {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Refuses to go past kMaxDepth open containers, the limit Reader applies too; feed() turns the
// refusal into kInvalid.
bool ValueScanner::open(char closer) {
  if (closers_.size() >= kMaxDepth) return false;
  closers_.push_back(closer);
  return true;
}

// `end` is the offset one past the value's last byte. Inside a container only the mode changes, so
// kAfterValue implies a non-empty stack and feed() can call closers_.back() there.
void ValueScanner::valueEnded(size_t end) {
  if (closers_.empty()) {
    state_ = State::kDone;
    offset_ = end;
    return;
  }
  mode_ = Mode::kAfterValue;
}

ValueScanner::State ValueScanner::feed(std::string_view bytes) {
  if (state_ != State::kMore) return state_;
  const size_t base = offset_;
  size_t i = 0;
  auto invalid = [&] {
    state_ = State::kInvalid;
    offset_ = base + i;
    return state_;
  };
  // A break from the switch consumes the byte through the ++i at the bottom; a continue leaves i
  // alone, so the byte there is handled under the new mode.
  while (i < bytes.size()) {
    const char c = bytes[i];
    switch (mode_) {
      case Mode::kArrayFirst:
        if (isSpace(c)) break;
        if (c == ']') {
          closers_.pop_back();
          valueEnded(base + i + 1);
          break;
        }
        mode_ = Mode::kValue;
        continue;  // the byte starts the first element
      case Mode::kValue:
        if (isSpace(c)) break;
        switch (c) {
          case '{':
            if (!open('}')) return invalid();
            mode_ = Mode::kObjectFirst;
            break;
          case '[':
            if (!open(']')) return invalid();
            mode_ = Mode::kArrayFirst;
            break;
          case '"':
            inKey_ = false;
            mode_ = Mode::kString;
            break;
          case 't': literal_ = "true"; break;
          case 'f': literal_ = "false"; break;
          case 'n': literal_ = "null"; break;
          case '-': mode_ = Mode::kMinus; break;
          case '0': mode_ = Mode::kZero; break;
          default:
            if (c >= '1' && c <= '9') {
              mode_ = Mode::kInteger;
              break;
            }
            return invalid();
        }
        // The first letter has matched already, so comparison goes on from index 1.
        if (c == 't' || c == 'f' || c == 'n') {
          literalAt_ = 1;
          mode_ = Mode::kLiteral;
        }
        break;
      case Mode::kObjectFirst:
        if (isSpace(c)) break;
        if (c == '}') {
          closers_.pop_back();
          valueEnded(base + i + 1);
          break;
        }
        if (c != '"') return invalid();
        inKey_ = true;
        mode_ = Mode::kString;
        break;
      case Mode::kKey:
        if (isSpace(c)) break;
        if (c != '"') return invalid();
        inKey_ = true;
        mode_ = Mode::kString;
        break;
      case Mode::kColon:
        if (isSpace(c)) break;
        if (c != ':') return invalid();
        mode_ = Mode::kValue;
        break;
      case Mode::kAfterValue:
        if (isSpace(c)) break;
        if (c == closers_.back()) {
          closers_.pop_back();
          valueEnded(base + i + 1);
          break;
        }
        if (c != ',') return invalid();
        // Neither kKey nor kValue takes a closing bracket, so a trailing comma as in [1,] is
        // invalid; an empty container is accepted only in kObjectFirst or kArrayFirst.
        mode_ = closers_.back() == '}' ? Mode::kKey : Mode::kValue;
        break;
      case Mode::kString: {
        // Runs of plain bytes are the bulk of most input.
        while (i < bytes.size() && bytes[i] != '"' && bytes[i] != '\\' &&
               static_cast<unsigned char>(bytes[i]) >= 0x20) {
          ++i;
        }
        // The piece ran out inside the string: the mode stays kString and the next feed() resumes
        // there.
        if (i == bytes.size()) continue;
        const char s = bytes[i];
        if (s == '"') {
          if (inKey_) {
            mode_ = Mode::kColon;
          } else {
            valueEnded(base + i + 1);
          }
        } else if (s == '\\') {
          mode_ = Mode::kEscape;
        } else {
          return invalid();  // a raw control character
        }
        break;
      }
      case Mode::kEscape:
        switch (c) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            mode_ = Mode::kString;
            break;
          case 'u':
            hexLeft_ = 4;
            mode_ = Mode::kHex;
            break;
          default: return invalid();
        }
        break;
      case Mode::kHex:
        if (!isHex(c)) return invalid();
        if (--hexLeft_ == 0) mode_ = Mode::kString;
        break;
      case Mode::kLiteral:
        if (c != literal_[literalAt_]) return invalid();
        if (++literalAt_ == literal_.size()) valueEnded(base + i + 1);
        break;
      case Mode::kMinus:
        if (c == '0') {
          mode_ = Mode::kZero;
        } else if (isDigit(c)) {
          mode_ = Mode::kInteger;
        } else {
          return invalid();
        }
        break;
      case Mode::kZero:
      case Mode::kInteger:
        // kZero takes no further digit: in [01] the 0 ends as a value and the 1 is then rejected
        // in kAfterValue.
        if (isDigit(c) && mode_ == Mode::kInteger) break;
        if (c == '.') {
          mode_ = Mode::kDot;
          break;
        }
        if (c == 'e' || c == 'E') {
          mode_ = Mode::kExponentMark;
          break;
        }
        // A number has no closing mark, so it ends at the byte after it, which is not counted: a
        // first piece of "12 " ends at offset 2, while "12" alone stays kMore.
        valueEnded(base + i);
        if (state_ != State::kMore) return state_;
        continue;  // the byte after the number is looked at afresh
      case Mode::kDot:
        if (!isDigit(c)) return invalid();
        mode_ = Mode::kFraction;
        break;
      case Mode::kFraction:
        if (isDigit(c)) break;
        if (c == 'e' || c == 'E') {
          mode_ = Mode::kExponentMark;
          break;
        }
        valueEnded(base + i);
        if (state_ != State::kMore) return state_;
        continue;
      case Mode::kExponentMark:
        if (c == '+' || c == '-') {
          mode_ = Mode::kExponentSign;
          break;
        }
        [[fallthrough]];
      // With or without a sign, an exponent needs a digit, so 1e and 1e+ are not complete.
      case Mode::kExponentSign:
        if (!isDigit(c)) return invalid();
        mode_ = Mode::kExponent;
        break;
      case Mode::kExponent:
        if (isDigit(c)) break;
        valueEnded(base + i);
        if (state_ != State::kMore) return state_;
        continue;
    }
    // Returning here keeps the offset valueEnded() set, which the assignment after the loop would
    // overwrite.
    if (state_ != State::kMore) return state_;
    ++i;
  }
  offset_ = base + bytes.size();
  return state_;
}

}  // namespace lib::json
