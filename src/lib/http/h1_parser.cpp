/*
 * Parses an HTTP/1.x request from input that may be cut at any byte, as a state machine driven by
 * feed(). feedHead() collects the request line, carries split field lines over in carried_ and
 * hands each whole line to commitField(); endHead() then weighs what the fields said and chooses a
 * fixed-length body, a chunked one or none. Body pieces are views into the caller's input, not
 * copies. Each Step says how many bytes were used, and the caller passes the rest in again. A
 * fault moves state_ to kFailed, which lasts until reset().
 */
#include "lib/http/h1_parser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace lib::http {

namespace {

using Table = std::array<bool, 256>;

// Setting bit 0x20 folds upper case onto lower. The neighbours stay out: '@' becomes 0x60, just
// below 'a', and '[' becomes 0x7b, just above 'z'.
constexpr bool isAlpha(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

constexpr Table makeTable(bool (*accept)(unsigned char)) {
  Table t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = accept(static_cast<unsigned char>(c));
  return t;
}

// tchar: what methods, field names and the words of lists are made of.
constexpr Table kToken = makeTable([](unsigned char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                         std::string_view::npos;
});

// A field value's bytes: visible ASCII, space, tab and anything above ASCII.
constexpr bool valueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// A request-target's bytes: anything but control bytes, space and DEL.
constexpr bool targetByte(unsigned char c) { return c > 0x20 && c != 0x7f; }

// '@', '/', '?' and '#' are not in the set, so a Host value with user info or a path is refused.
constexpr Table kHostByte = makeTable([](unsigned char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("!$%&'()*+,-.:;=[]_~").find(static_cast<char>(c)) != std::string_view::npos;
});

constexpr bool isOWS(unsigned char c) { return c == ' ' || c == '\t'; }

// Gives 0 to 15, or -1 for a byte that is no hex digit. 'F' is 0x46, folds to 0x66 and gives 15.
int hexValue(unsigned char c) {
  if (isDigit(c)) return c - '0';
  unsigned char l = c | 0x20;
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// Eight bytes at a time: whether a word may hold a byte that stops a scan.
// Both tests are exact for "some byte of the word", which is all they are
// asked; the byte itself is then found one at a time.
constexpr uint64_t kOnes = 0x0101010101010101ull;
// The high bit of each byte is where both tests leave their answer. For the byte 0x20 and n = 0x21
// the subtraction gives 0xff, whose high bit is set, and ~w lets it through because 0x20 had it
// clear; 0x41 gives 0x20, no hit. A borrow can mark a neighbouring byte wrongly, but only when a
// lower byte was a real hit.
constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t load8(const char* p) {
  // Copied because p need not be aligned. Byte order does not matter, as the tests only ask about
  // some byte of the word.
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// Some byte of w is below n (n <= 128).
inline bool hasBelow(uint64_t w, uint8_t n) { return ((w - kOnes * n) & ~w & kHigh) != 0; }
// Some byte of w equals b.
inline bool hasByte(uint64_t w, uint8_t b) {
  // Bytes equal to b become zero, which leaves the test for a byte below 1.
  uint64_t x = w ^ (kOnes * b);
  return ((x - kOnes) & ~x & kHigh) != 0;
}

// The first byte in [p, e) that is not a target byte.
const char* scanTarget(const char* p, const char* e) {
  while (e - p >= 8) {
    uint64_t w = load8(p);
    // These two tests cover exactly the bytes targetByte() refuses, so a hit means the scan ends
    // within this word and the byte loop finds the place.
    if (hasBelow(w, 0x21) || hasByte(w, 0x7f)) break;
    p += 8;
  }
  while (p < e && targetByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The first byte in [p, e) that is not a field value byte. A tab makes the
// word look suspect, so such words are checked byte by byte and the scan
// goes on.
const char* scanValue(const char* p, const char* e) {
  while (e - p >= 8) {
    uint64_t w = load8(p);
    if (hasBelow(w, 0x20) || hasByte(w, 0x7f)) {
      for (int i = 0; i < 8; ++i) {
        if (!valueByte(static_cast<unsigned char>(p[i]))) return p + i;
      }
    }
    p += 8;
  }
  while (p < e && valueByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// A result of e means the token may go on in the next input; feedHead() relies on this to tell a
// cut token from an ended one.
const char* scanToken(const char* p, const char* e) {
  while (e - p >= 4 && kToken[static_cast<unsigned char>(p[0])] && kToken[static_cast<unsigned char>(p[1])] &&
         kToken[static_cast<unsigned char>(p[2])] && kToken[static_cast<unsigned char>(p[3])]) {
    p += 4;
  }
  while (p < e && kToken[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Whether `name`, a token, is `lower` (lower case letters and '-') in any case.
bool nameIs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The fold would also turn 0x0d into '-', so the name must already be known to be a token,
    // where that byte cannot occur.
    if ((static_cast<unsigned char>(name[i]) | 0x20) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only letters are folded, since values may hold other bytes: a bare | 0x20 would make '['
    // equal to '{'.
    if (x != y && !(isAlpha(x) && (x | 0x20) == (y | 0x20))) return false;
  }
  return true;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isOWS(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A comma-separated list of tokens with optional white space, where empty
// elements are allowed: one byte at a time. States: 0 before a token (at the
// start or after a comma), 1 in one, 2 after one; -1 once the list is bad.
int listStep(int state, unsigned char c) {
  if (state < 0) return -1;
  // Two words need a comma between them. "close x" goes through states 1 and 2 and then fails at
  // the 'x', while "close, ,x" passes because a comma leads back to 0 each time.
  if (kToken[c]) return state == 2 ? -1 : 1;
  if (isOWS(c)) return state == 0 ? 0 : 2;
  if (c == ',') return 0;
  return -1;
}

// Checks a Connection value and notes the options that matter here.
bool connectionOptions(std::string_view v, bool& close, bool& keepAlive) {
  int state = 0;
  size_t start = 0;
  auto note = [&](std::string_view t) {
    if (equalFold(t, "close")) close = true;
    else if (equalFold(t, "keep-alive")) keepAlive = true;
  };
  for (size_t i = 0; i < v.size(); ++i) {
    int next = listStep(state, static_cast<unsigned char>(v[i]));
    if (next < 0) return false;
    if (next == 1 && state != 1) start = i;
    // A token is noted when the scan leaves state 1. In "keep-alive, close" the comma at index 10
    // ends the first; the second starts at 12 and has no byte after it, so it is noted after the
    // loop.
    if (state == 1 && next != 1) note(v.substr(start, i - start));
    state = next;
  }
  if (state == 1) note(v.substr(start));
  return true;
}

// A Content-Length value: one or more equal decimal numbers separated by
// commas; false for anything else, an empty element or a number past 64 bits.
bool parseLength(std::string_view v, uint64_t& out) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  bool have = false;
  uint64_t first = 0;
  for (;;) {
    size_t comma = v.find(',');
    std::string_view part = trimOWS(v.substr(0, comma));
    if (part.empty()) return false;
    uint64_t n = 0;
    for (char ch : part) {
      auto c = static_cast<unsigned char>(ch);
      if (!isDigit(c)) return false;
      unsigned d = c - '0';
      // Checked before multiplying, so n never wraps. With n = 1844674407370955161 a next digit of
      // 5 gives exactly the 64-bit maximum and passes; a 6 is refused.
      if (n > (kMax - d) / 10) return false;
      n = n * 10 + d;
    }
    // "5, 5" gives 5 and "5, 6" is refused.
    if (have && n != first) return false;
    first = n;
    have = true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  out = first;
  return true;
}

// An empty value passes.
bool validHost(std::string_view h) {
  for (char c : h) {
    if (!kHostByte[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

bool validPercentEscapes(std::string_view path) {
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    // Both digits must lie inside the path: in "%4", i + 2 is 2, which equals the size, so the
    // escape is cut short.
    if (i + 2 >= path.size()) return false;
    if (hexValue(static_cast<unsigned char>(path[i + 1])) < 0 ||
        hexValue(static_cast<unsigned char>(path[i + 2])) < 0) {
      return false;
    }
    // The search resumes after the two digits. Nothing is decoded here.
    i += 2;
  }
  return true;
}

// Leaves framing, content length, keepAlive and expect behind; the caller reads those from the
// head itself.
void RequestHead::moveTo(Request& r) {
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  r.host = std::move(host);
  r.protoMajor = versionMajor;
  r.protoMinor = versionMinor;
  r.headers = std::move(headers);
}

H1Parser::H1Parser(H1Limits limits) : limits_(limits) {}

// Keeps only the limits. It is needed between two requests on a connection, because feed() in
// kDone takes no bytes.
void H1Parser::reset() { *this = H1Parser(limits_); }

H1Parser::End H1Parser::atEnd() const {
  if (state_ == kDone) return End::kComplete;
  // Line ends before the request line do not set started_, so a peer that sent only those still
  // counts as idle.
  if (!started_ && (state_ == kStart || state_ == kStartLF)) return End::kIdle;
  return End::kTruncated;
}

std::optional<uint64_t> H1Parser::contentLengthRemaining() const {
  if (!headDone() || head_.framing != RequestHead::Framing::kLength) return std::nullopt;
  return remaining_;
}

H1Parser::Step H1Parser::fail(int status, const char* why, size_t consumed) {
  // endRequestLine(), commitField(), endHead() and trailerName() set the state, status and reason
  // themselves. Their callers then come here only for the Step, and the first fault is kept.
  if (state_ != kFailed) {
    state_ = kFailed;
    status_ = status;
    fault_ = why;
  }
  return {Event::kError, consumed, {}, status_};
}

H1Parser::Step H1Parser::feed(std::string_view in, uint64_t maxBody) {
  switch (state_) {
    case kLengthBody: {
      if (in.empty()) return {Event::kNeedMore, 0, {}, 0};
      // With 10 bytes remaining, 6 in the input and a maxBody of 4, the step gives 4 and leaves 6
      // remaining. Bytes beyond the declared length are not taken: they belong to the next
      // request.
      const size_t n = static_cast<size_t>(std::min<uint64_t>({in.size(), remaining_, maxBody}));
      remaining_ -= n;
      // The last piece is still returned as kBody; the end is reported by the next feed(), which
      // needs no input for it.
      if (remaining_ == 0) state_ = kDone;
      return {Event::kBody, n, in.substr(0, n), 0};
    }
    case kDone:
      return {Event::kDone, 0, {}, 0};
    case kFailed:
      return {Event::kError, 0, {}, status_};
    default:
      // The order of the state enum counts here, and again in feedChunked(), which compares with
      // kChunkLF and kTrailerStart.
      return state_ < kBodyStates ? feedHead(in) : feedChunked(in, maxBody);
  }
}

// --- The head ---

H1Parser::Step H1Parser::feedHead(std::string_view in) {
  const char* const b = in.data();
  const char* const end = b + in.size();
  // Never look past the head limit: what lies beyond it cannot be head.
  const size_t room = limits_.maxHead - headBytes_;
  // With a limit of 100 and 90 bytes already taken, only 10 more are looked at. A cut-off input
  // leaves e different from end, which the last lines of this function turn into a 431.
  const char* const e = in.size() > room ? b + room : end;
  const char* p = b;
  // Where this input's part of the current field line starts; offsets into
  // the line count the bytes carried from earlier inputs first.
  const char* seg = b;
  auto taken = [&] { return static_cast<size_t>(p - b); };
  // If "Hos" was carried over and this input starts with "t:", the colon is at 3 + 1 = 4, as it
  // would be in the whole line.
  auto offset = [&](const char* at) { return carried_.size() + static_cast<size_t>(at - seg); };

  while (p < e) {
    switch (state_) {
      case kStart:
        // Empty lines before the request line are skipped, though their bytes count towards the
        // head limit.
        if (*p == '\r') {
          ++p;
          state_ = kStartLF;
          break;
        }
        started_ = true;
        state_ = kMethod;
        goto method;
      case kStartLF:
        if (*p != '\n') return fail(400, "bad line end", taken());
        ++p;
        state_ = kStart;
        break;
      method:
      case kMethod: {
        const char* q = scanToken(p, e);
        head_.method.append(p, q);
        p = q;
        // The end of the input is tested before the byte: the method may go on in the next input,
        // so this is no fault. The states below do the same, and they fall through so that a head
        // arriving whole needs few trips round the switch.
        if (p == e) break;
        if (*p != ' ' || head_.method.empty()) return fail(400, "bad method", taken());
        ++p;
        state_ = kTarget;
        [[fallthrough]];
      }
      case kTarget: {
        const char* q = scanTarget(p, e);
        head_.target.append(p, q);
        p = q;
        if (p == e) break;
        if (*p != ' ' || head_.target.empty()) return fail(400, "bad request target", taken());
        ++p;
        state_ = kVersion;
        versionBytes_ = 0;
        [[fallthrough]];
      }
      case kVersion:
        // "HTTP/" DIGIT "." DIGIT; nearly always all there at once.
        if (versionBytes_ == 0 && e - p >= 10 && std::memcmp(p, "HTTP/1.", 7) == 0 && isDigit(p[7]) &&
            p[8] == '\r' && p[9] == '\n') {
          head_.versionMajor = 1;
          head_.versionMinor = p[7] - '0';
          p += 10;
          if (!endRequestLine()) return fail(status_, fault_, taken());
          state_ = kFieldStart;
          break;
        }
        // The slow path, for a version cut by the end of an input or not in the common form.
        // versionBytes_ is the position in "HTTP/1.1": 0 to 4 match the letters and slash, 5 is
        // the major digit, 6 the dot and 7 the minor digit.
        while (p < e && versionBytes_ < 8) {
          auto c = static_cast<unsigned char>(*p);
          unsigned i = versionBytes_;
          bool ok = i < 5 ? c == static_cast<unsigned char>("HTTP/"[i]) : i == 6 ? c == '.' : isDigit(c);
          if (!ok) return fail(400, "bad version", taken());
          if (i == 5) head_.versionMajor = c - '0';
          if (i == 7) head_.versionMinor = c - '0';
          ++p;
          ++versionBytes_;
        }
        if (versionBytes_ < 8) break;
        state_ = kLineCR;
        [[fallthrough]];
      case kLineCR:
        if (p == e) break;
        if (*p != '\r') return fail(400, "bad version", taken());
        ++p;
        state_ = kLineLF;
        [[fallthrough]];
      case kLineLF:
        if (p == e) break;
        if (*p != '\n') return fail(400, "bad line end", taken());
        ++p;
        if (!endRequestLine()) return fail(status_, fault_, taken());
        state_ = kFieldStart;
        break;

      case kFieldStart: {
        auto c = static_cast<unsigned char>(*p);
        if (c == '\r') {
          ++p;
          state_ = kHeadLF;
          break;
        }
        if (isOWS(c)) {
          return fail(400, head_.headers.all().empty() ? "white space before the first field" : "obsolete line folding",
                      taken());
        }
        // Assures that a name has at least one byte, so kName need not look for an empty one.
        if (!kToken[c]) return fail(400, "bad field name", taken());
        // A line begun in this input starts here; for one continued from an earlier input, seg
        // stays at the start of this input.
        seg = p;
        carried_.clear();
        spilled_ = false;
        state_ = kName;
        [[fallthrough]];
      }
      case kName:
        p = scanToken(p, e);
        if (p == e) break;
        if (*p != ':') return fail(400, "bad field name", taken());
        // Kept as an offset, not a pointer, because the line may end in a later input, at another
        // address.
        colonAt_ = offset(p);
        ++p;
        state_ = kOWS;
        [[fallthrough]];
      case kOWS:
        while (p < e && isOWS(static_cast<unsigned char>(*p))) ++p;
        if (p == e) break;
        valueAt_ = offset(p);
        state_ = kValue;
        [[fallthrough]];
      case kValue:
        p = scanValue(p, e);
        if (p == e) break;
        if (*p != '\r') return fail(400, "bad field value", taken());
        valueEnd_ = offset(p);
        ++p;
        state_ = kFieldLF;
        [[fallthrough]];
      case kFieldLF: {
        if (p == e) break;
        if (*p != '\n') return fail(400, "bad line end", taken());
        ++p;
        std::string_view line;
        // A split line is joined in carried_, while one that lies wholly in this input is viewed
        // in place. For "Host: a" the offsets are 4 for the colon, 6 for the value and 7 for its
        // end.
        if (spilled_) {
          carried_.append(seg, p);
          line = carried_;
        } else {
          line = std::string_view(seg, static_cast<size_t>(p - seg));
        }
        std::string_view value = line.substr(valueAt_, valueEnd_ - valueAt_);
        while (!value.empty() && isOWS(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
        if (!commitField(line.substr(0, colonAt_), value)) return fail(status_, fault_, taken());
        state_ = kFieldStart;
        break;
      }
      case kHeadLF:
        if (*p != '\n') return fail(400, "bad line end", taken());
        ++p;
        headBytes_ += taken();
        if (!endHead()) return fail(status_, fault_, taken());
        // Returns at once, so that body bytes in the same input stay with the caller for the next
        // feed().
        return {Event::kHead, taken(), {}, 0};

      default:
        return fail(400, "parser state", taken());  // not reached
    }
  }
  if (state_ == kName || state_ == kOWS || state_ == kValue || state_ == kFieldLF) {
    // Only a field line cut in the middle needs keeping; the request line is appended to head_ as
    // it comes.
    carried_.append(seg, p);
    spilled_ = true;
  }
  headBytes_ += taken();
  // An input that ends exactly at the limit still asks for more. The next byte then finds no room
  // and fails.
  if (e != end) return fail(431, "head too large", taken());
  return {Event::kNeedMore, taken(), {}, 0};
}

// Splits the target into its parts; false (refused) when it has none of the
// four forms or a bad escape in its path.
bool H1Parser::endRequestLine() {
  auto refuse = [&](int status, const char* why) {
    state_ = kFailed;
    status_ = status;
    fault_ = why;
    return false;
  };
  // The syntax was accepted before, so "HTTP/2.0" gets a 505 here and not the 400 of a malformed
  // version.
  if (head_.versionMajor != 1) return refuse(505, "HTTP version not supported");
  std::string_view t = head_.target;
  auto splitQuery = [&](std::string_view pathAndQuery) {
    // The first '?' splits: "/a?b?c" gives the path "/a" and the query "b?c". Escapes are checked
    // in the path only.
    size_t q = pathAndQuery.find('?');
    std::string_view path = pathAndQuery.substr(0, q);
    if (!validPercentEscapes(path)) return refuse(400, "bad percent-escape in the path");
    head_.path.assign(path);
    if (q != std::string_view::npos) head_.rawQuery.assign(pathAndQuery.substr(q + 1));
    return true;
  };
  if (t == "*") {
    head_.path.assign(t);
    return true;
  }
  // The target cannot be empty here, since kTarget refuses that.
  if (t[0] == '/') return splitQuery(t);
  if (head_.method == "CONNECT") {
    head_.host.assign(t);
    targetHost_ = true;
    return true;
  }
  size_t scheme = t.find("://");
  if (scheme == std::string_view::npos || scheme == 0 || !isAlpha(static_cast<unsigned char>(t[0]))) {
    return refuse(400, "bad request target");
  }
  for (char ch : t.substr(0, scheme)) {
    auto c = static_cast<unsigned char>(ch);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return refuse(400, "bad request target");
  }
  std::string_view rest = t.substr(scheme + 3);
  size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  if (!authority.empty()) {
    head_.host.assign(authority);
    // From now on a Host field is still checked and counted, but no longer sets head_.host.
    targetHost_ = true;
  }
  return splitQuery(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
}

// Takes one complete field line: the fields that decide framing, the
// connection and the host are checked here, every field is kept.
bool H1Parser::commitField(std::string_view name, std::string_view value) {
  auto refuse = [&](const char* why) {
    state_ = kFailed;
    status_ = 400;
    fault_ = why;
    return false;
  };
  // Choosing by length first spares most fields a name comparison.
  switch (name.size()) {
    case 4:
      if (nameIs(name, "host")) {
        if (++hostFields_ > 1) return refuse("more than one Host");
        if (!validHost(value)) return refuse("bad Host");
        if (!targetHost_) head_.host.assign(value);
      }
      break;
    case 6:
      // The first Expect field decides; later ones are only kept with the other headers.
      if (nameIs(name, "expect") && head_.expect == RequestHead::Expect::kNone) {
        head_.expect = equalFold(value, "100-continue") ? RequestHead::Expect::kContinue : RequestHead::Expect::kOther;
      }
      break;
    case 10:
      // The two flags add up over several Connection fields, and endHead() weighs them.
      if (nameIs(name, "connection") && !connectionOptions(value, close_, keepAliveToken_)) {
        return refuse("bad Connection");
      }
      break;
    case 14:
      if (nameIs(name, "content-length")) {
        uint64_t n = 0;
        // With the matching test under Transfer-Encoding this refuses the pair in either order, as
        // two framings would leave the end of the body in doubt.
        if (codingFields_ > 0) return refuse("Content-Length with Transfer-Encoding");
        if (!parseLength(value, n)) return refuse("bad Content-Length");
        // The first field has nothing to be compared with. A repeat with the same number passes,
        // and both fields are kept.
        if (lengthFields_++ > 0 && n != head_.contentLength) return refuse("differing Content-Length");
        head_.contentLength = n;
      }
      break;
    case 17:
      if (nameIs(name, "transfer-encoding")) {
        if (lengthFields_ > 0) return refuse("Content-Length with Transfer-Encoding");
        if (codingFields_++ > 0) return refuse("more than one Transfer-Encoding");
        // The whole value must be this one word: "gzip, chunked" leaves the flag false, and
        // endHead() then refuses the request.
        chunked_ = equalFold(value, "chunked");
      }
      break;
    default:
      break;
  }
  head_.headers.add(name, value);
  return true;
}

// Runs once the blank line is in, because these rules depend on which fields came at all, in
// whatever order.
bool H1Parser::endHead() {
  auto refuse = [&](const char* why) {
    state_ = kFailed;
    status_ = 400;
    fault_ = why;
    return false;
  };
  if (head_.versionMinor >= 1 && hostFields_ == 0) return refuse("no Host");
  if (codingFields_ > 0 && !chunked_) return refuse("transfer coding other than chunked");
  if (head_.versionMinor == 0) {
    // HTTP/1.0 closes unless the client asks otherwise, and closes in any case when a transfer
    // coding was sent. For later minor versions staying open is the default. A "close" wins over
    // "keep-alive" in both.
    head_.keepAlive = keepAliveToken_ && !close_ && codingFields_ == 0;
  } else {
    head_.keepAlive = !close_;
  }
  // Frees the memory; the trailer is parsed byte by byte and does not use it.
  std::string().swap(carried_);
  if (chunked_) {
    head_.framing = RequestHead::Framing::kChunked;
    state_ = kChunkSize0;
    lineBytes_ = 0;
  } else if (lengthFields_ > 0) {
    head_.framing = RequestHead::Framing::kLength;
    remaining_ = head_.contentLength;
    // A length of 0 is complete already, so no empty body piece is ever reported for it.
    state_ = remaining_ > 0 ? kLengthBody : kDone;
  } else {
    state_ = kDone;
  }
  return true;
}

// --- The chunked body ---

// The trailer field's name is complete: framing fields may not come here,
// and a Connection value must still be a list.
bool H1Parser::trailerName() {
  std::string_view name(trailerName_, trailerNameLen_);
  // The framing was settled by the head and the body has been read by it, so a field that would
  // change it comes too late.
  if (name == "content-length" || name == "transfer-encoding") {
    state_ = kFailed;
    status_ = 400;
    fault_ = "framing field in the trailer";
    return false;
  }
  trailerList_ = name == "connection";
  listState_ = 0;
  return true;
}

// Goes byte by byte except in chunk data, which is taken in one run. All progress is in members,
// so an input may end anywhere. Trailer fields are checked for form and then dropped.
H1Parser::Step H1Parser::feedChunked(std::string_view in, uint64_t maxBody) {
  const char* const b = in.data();
  const char* const e = b + in.size();
  const char* p = b;
  auto taken = [&] { return static_cast<size_t>(p - b); };

  while (p < e) {
    const auto c = static_cast<unsigned char>(*p);
    if (state_ <= kChunkLF) {
      // Counts one byte per pass of the loop, whichever state it meets, so a long extension runs
      // into the limit as well.
      if (++lineBytes_ > limits_.maxChunkLine) return fail(400, "chunk-size line too long", taken());
    } else if (state_ >= kTrailerStart) {
      if (++trailerBytes_ > limits_.maxTrailer) return fail(400, "trailer too large", taken());
    }
    switch (state_) {
      case kChunkSize0: {
        // The first digit has a state of its own, so that a size line without a digit is refused.
        int d = hexValue(c);
        if (d < 0) return fail(400, "bad chunk size", taken());
        remaining_ = static_cast<uint64_t>(d);
        state_ = kChunkSize;
        ++p;
        break;
      }
      case kChunkSize: {
        int d = hexValue(c);
        if (d >= 0) {
          // If the top four bits are in use, multiplying by 16 would lose them. Sixteen F digits
          // still fit; a seventeenth is refused. In the normal case "1A" gives 1, then 1 * 16 + 10
          // = 26.
          if (remaining_ >> 60) return fail(400, "chunk size too large", taken());
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(d);
          ++p;
          break;
        }
        state_ = kExtAfter;
        // Jumps instead of going round the loop: the byte has not been consumed, and another pass
        // would count it twice in lineBytes_.
        goto extAfter;
      }
      // chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
      case kExtAfter:
      extAfter:
        if (isOWS(c)) state_ = kExtBWS;
        else if (c == ';') state_ = kExtSemi;
        else if (c == '\r') state_ = kChunkLF;
        else return fail(400, "bad chunk extension", taken());
        ++p;
        break;
      case kExtBWS:
        // White space must lead to another extension, so a size followed by a space and the line
        // end is refused.
        if (c == ';') state_ = kExtSemi;
        else if (!isOWS(c)) return fail(400, "bad chunk extension", taken());
        ++p;
        break;
      case kExtSemi:
        // A name has to follow the semicolon, which rules out ";;" and a semicolon at the line
        // end.
        if (kToken[c]) state_ = kExtName;
        else if (!isOWS(c)) return fail(400, "bad chunk extension", taken());
        ++p;
        break;
      case kExtName:
        if (kToken[c]) {
        } else if (isOWS(c)) {
          state_ = kExtNameBWS;
        } else if (c == ';') {
          state_ = kExtSemi;
        } else if (c == '=') {
          state_ = kExtEq;
        } else if (c == '\r') {
          state_ = kChunkLF;
        } else {
          return fail(400, "bad chunk extension", taken());
        }
        ++p;
        break;
      case kExtNameBWS:
        // After the white space only ';' or '=' may follow; the line cannot end here, though it
        // can directly after the name.
        if (c == ';') state_ = kExtSemi;
        else if (c == '=') state_ = kExtEq;
        else if (!isOWS(c)) return fail(400, "bad chunk extension", taken());
        ++p;
        break;
      case kExtEq:
        // The value is required: "a=" followed by the line end is refused.
        if (c == '"') state_ = kExtQuoted;
        else if (kToken[c]) state_ = kExtToken;
        else if (!isOWS(c)) return fail(400, "bad chunk extension", taken());
        ++p;
        break;
      case kExtToken:
        if (!kToken[c]) {
          state_ = kExtAfter;
          goto extAfter;
        }
        ++p;
        break;
      case kExtQuoted:
        // A backslash sends the next byte through kExtQPair, so an escaped quote does not end the
        // string.
        if (c == '"') state_ = kExtAfter;
        else if (c == '\\') state_ = kExtQPair;
        else if (c == '\r') return fail(400, "bad chunk extension", taken());  // the line ends inside the quotes
        else if (!valueByte(c)) return fail(400, "control byte in a chunk extension", taken());
        ++p;
        break;
      case kExtQPair:
        if (c == '\r') return fail(400, "bad chunk extension", taken());
        if (!valueByte(c)) return fail(400, "control byte in a chunk extension", taken());
        state_ = kExtQuoted;
        ++p;
        break;
      case kChunkLF:
        if (c != '\n') return fail(400, "bad line end", taken());
        ++p;
        // A size of 0 marks the last chunk: no data follows, only the trailer. The shortest
        // ending, "0", CR LF, CR LF, passes through kTrailerStart straight to kTrailerEndLF.
        if (remaining_ == 0) {
          state_ = kTrailerStart;
          trailerBytes_ = 0;
          trailerFields_ = false;
        } else {
          state_ = kChunkData;
        }
        break;
      case kChunkData: {
        const auto n = static_cast<size_t>(std::min<uint64_t>({static_cast<uint64_t>(e - p), remaining_, maxBody}));
        const char* piece = p;
        p += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = kChunkCR;
        // The bytes taken can exceed the piece, as they include the size line: "5", CR LF, "hello"
        // in one input gives a piece of 5 and 8 bytes taken. One call returns at most one piece.
        return {Event::kBody, taken(), std::string_view(piece, n), 0};
      }
      case kChunkCR:
        if (c != '\r') return fail(400, "chunk longer than its size", taken());
        state_ = kChunkDataLF;
        ++p;
        break;
      case kChunkDataLF:
        if (c != '\n') return fail(400, "bad line end", taken());
        state_ = kChunkSize0;
        // The line limit starts afresh for each chunk.
        lineBytes_ = 0;
        ++p;
        break;

      case kTrailerStart:
        if (c == '\r') {
          state_ = kTrailerEndLF;
        } else if (isOWS(c)) {
          return fail(400, trailerFields_ ? "obsolete line folding" : "white space before the first field", taken());
        } else if (kToken[c]) {
          // Folded to lower case on the way in, since trailerName() compares with lower-case
          // names.
          trailerName_[0] = static_cast<char>(c | 0x20);
          trailerNameLen_ = 1;
          state_ = kTrailerName;
        } else {
          return fail(400, "bad field name", taken());
        }
        ++p;
        break;
      case kTrailerName:
        if (kToken[c]) {
          // Only names up to the longest one looked for need keeping.
          if (trailerNameLen_ < sizeof trailerName_) trailerName_[trailerNameLen_++] = static_cast<char>(c | 0x20);
        } else if (c == ':') {
          if (!trailerName()) return fail(status_, fault_, taken());
          state_ = kTrailerValue;
        } else {
          return fail(400, "bad field name", taken());
        }
        ++p;
        break;
      case kTrailerValue:
        if (c == '\r') {
          // A bad list stays at -1 to the end of the value, so it is enough to look here.
          if (trailerList_ && listState_ < 0) return fail(400, "bad Connection", taken());
          state_ = kTrailerLF;
        } else if (!valueByte(c)) {
          return fail(400, "bad field value", taken());
        } else if (trailerList_) {
          listState_ = static_cast<int8_t>(listStep(listState_, c));
        }
        ++p;
        break;
      case kTrailerLF:
        if (c != '\n') return fail(400, "bad line end", taken());
        state_ = kTrailerStart;
        trailerFields_ = true;
        ++p;
        break;
      case kTrailerEndLF:
        if (c != '\n') return fail(400, "bad line end", taken());
        ++p;
        state_ = kDone;
        // Bytes after this belong to the next request and are left to the caller.
        return {Event::kDone, taken(), {}, 0};

      default:
        return fail(400, "parser state", taken());  // not reached
    }
  }
  // The loop ran out of input, so all of it was taken and the caller has nothing to keep.
  return {Event::kNeedMore, taken(), {}, 0};
}

}  // namespace lib::http
