// Byte-level helpers shared by the JSON writer and reader: UTF-8 validation,
// UTF-8 encoding of a code point, and word-at-a-time scanning for the bytes a
// string loop must stop at. Internal to src/lib/json.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace lib::json::detail {

// Length (2-4) of the well-formed UTF-8 sequence of a non-ASCII character at
// `p`, or 0 when the bytes there are not one (stray continuation byte,
// overlong form, surrogate, above U+10FFFF, or cut off by `end`).
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

// Appends code point `cp` (at most U+10FFFF, not a surrogate) as UTF-8.
inline void appendUTF8(std::string& out, uint32_t cp) {
  char b[4];
  size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

inline constexpr char kReplacementUTF8[] = "\xEF\xBF\xBD";  // U+FFFD

// Word-at-a-time tests: each returns a mask with the high bit set in (at
// least) the lowest byte of `w` that matches, so the first match is found
// with one count of trailing zeros. Higher bits may be false positives, which
// is why only the lowest one is ever used.
inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline uint64_t bytesEqual(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}
inline uint64_t bytesBelow(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
inline uint64_t bytesHigh(uint64_t w) { return w & kHighs; }

inline uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

inline size_t firstMarked(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) >> 3; }

}  // namespace lib::json::detail
