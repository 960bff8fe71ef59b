// RFC 3339 reading and writing, and the civil-date arithmetic behind it.
//
// Dates are converted with the days-from-civil algorithm on the proleptic
// Gregorian calendar in 64-bit integers, so every representable second maps
// to a date and back without tables or the C library's time zone machinery.

#include "lib/timestamp.h"

#include <chrono>
#include <cstdio>

namespace lib {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int32_t kMaxOffsetSeconds = 24 * 3600;  // exclusive

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of the given proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // gives -400 / 400 = era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                 // [0, 399]
  // March is month 0 here. The 153 / 5 ratio reproduces the 31 and 30 day pattern: for May, (153 *
  // 2 + 2) / 5 = 61, the days of March and April.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;         // [0, 146096]
  // 146097 is the days in 400 years; 719468 is the days from 0000-03-01 to 1970-01-01, which makes
  // the latter day 0.
  return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, using the same March-based years and 400-year eras.
CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                  // [0, 146096]
  // The corrections take out leap days before dividing by 365. On an era's last day, 146096 - 100
  // + 4 - 1 = 145999 gives year 399; without the final term it would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `m` must be 1..12 because it indexes the table; parseRFC3339 checks the month before calling.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The input in double quotes, with quote, backslash and control bytes
// escaped so the message stays on one printable line.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // The unsigned type keeps bytes from 0x80 up out of the control range, so UTF-8 text passes
  // through unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::unexpected<Error> parseError(std::string_view text, const char* what) {
  return fail("parsing time " + quoted(text) + ": " + what);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The value of the `n` digits at text[at...]; -1 when any of them is not a digit.
int digits(std::string_view text, size_t at, size_t n) {
  // Text that ends too early gives -1 just like a non-digit, so callers need no length check of
  // their own.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!isDigit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool charAt(std::string_view text, size_t at, char c) { return at < text.size() && text[at] == c; }

constexpr const char* kSyntax = "not an RFC 3339 date-time (want YYYY-MM-DDThh:mm:ss[.fraction] then Z or +hh:mm / -hh:mm)";

// Writes `v` as exactly `n` decimal digits, zero-padded.
char* putDigits(char* p, int64_t v, int n) {
  // Fills from the right, so `v` must be non-negative and fit in `n` digits; higher digits would
  // be lost.
  for (int i = n - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + n;
}

}  // namespace

Timestamp Timestamp::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // The remainder takes the sign of `ns`, so a clock before 1970 needs a borrow: -1 ns becomes
  // second -1 with 999999999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return Timestamp{secs, static_cast<int32_t>(rem), 0};
}

Result<Timestamp> parseRFC3339(std::string_view text) {
  // Fixed part: YYYY-MM-DDThh:mm:ss
  const int year = digits(text, 0, 4);
  const int month = digits(text, 5, 2);
  const int day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2);
  const int minute = digits(text, 14, 2);
  const int second = digits(text, 17, 2);
  // Any negative field means missing or non-digit text; ranges are checked only after the whole
  // layout has matched.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !charAt(text, 4, '-') || !charAt(text, 7, '-') || !charAt(text, 10, 'T') ||
      !charAt(text, 13, ':') || !charAt(text, 16, ':')) {
    return parseError(text, kSyntax);
  }

  size_t at = 19;
  int64_t nanos = 0;
  if (charAt(text, at, '.')) {
    const size_t first = ++at;
    int kept = 0;
    for (; at < text.size() && isDigit(text[at]); ++at) {
      // Digits past the ninth are consumed but dropped, so the fraction is truncated, not rounded.
      // Shorter ones are scaled up below: ".5" becomes 500000000.
      if (kept < 9) {
        nanos = nanos * 10 + (text[at] - '0');
        ++kept;
      }
    }
    if (at == first) return parseError(text, kSyntax);
    for (; kept < 9; ++kept) nanos *= 10;
  }

  int32_t offset = 0;
  if (charAt(text, at, 'Z')) {
    ++at;
  } else if (charAt(text, at, '+') || charAt(text, at, '-')) {
    const bool east = text[at] == '+';
    const int oh = digits(text, at + 1, 2);
    const int om = digits(text, at + 4, 2);
    if (oh < 0 || om < 0 || !charAt(text, at + 3, ':')) return parseError(text, kSyntax);
    if (oh > 23 || om > 59) return parseError(text, "time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (east ? 1 : -1);
    at += 6;
  } else {
    return parseError(text, kSyntax);
  }
  if (at != text.size()) return parseError(text, "extra text after the time zone");

  if (month < 1 || month > 12) return parseError(text, "month out of range");
  if (day < 1 || day > daysInMonth(year, month)) return parseError(text, "day out of range");
  if (hour > 23) return parseError(text, "hour out of range");
  if (minute > 59) return parseError(text, "minute out of range");
  // A leap second written as 60 is refused too.
  if (second > 59) return parseError(text, "second out of range");

  // The fields are local time, so the offset is subtracted to reach UTC: 01:00:00+01:00 on
  // 1970-01-01 gives 3600 - 3600 = 0.
  const int64_t local = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return Timestamp{local - offset, static_cast<int32_t>(nanos), offset};
}

// `out` is touched only by the append at the end, so a failure leaves it as it was.
Result<void> appendRFC3339(std::string& out, const Timestamp& t) {
  if (t.offsetSeconds >= kMaxOffsetSeconds || t.offsetSeconds <= -kMaxOffsetSeconds) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "format time: zone offset of %d seconds is not under 24 hours",
                  static_cast<int>(t.offsetSeconds));
    return fail(buf);
  }
  // A hand-made value may carry nanoseconds outside 0..999999999; fold them
  // into the seconds so the text still names the same instant.
  int64_t secs = t.unixSeconds;
  int64_t nanos = t.nanos;
  if (nanos < 0 || nanos >= 1'000'000'000) {
    secs += nanos / 1'000'000'000;
    nanos %= 1'000'000'000;
    if (nanos < 0) {
      nanos += 1'000'000'000;
      --secs;
    }
  }
  int64_t local;
  if (__builtin_add_overflow(secs, static_cast<int64_t>(t.offsetSeconds), &local)) {
    return fail("format time: year outside 0-9999");
  }
  int64_t days = local / kSecondsPerDay;
  int64_t sod = local % kSecondsPerDay;
  // Rounds the day down for times before 1970: local second -1 becomes day -1, second 86399.
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  // putDigits writes exactly four year digits and no sign, so other years must be refused here.
  if (date.year < 0 || date.year > 9999) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "format time: year %lld outside 0-9999", static_cast<long long>(date.year));
    return fail(buf);
  }

  // The longest text, with nine fraction digits and a numeric offset, takes 35 bytes.
  char buf[40];
  char* p = putDigits(buf, date.year, 4);
  *p++ = '-';
  p = putDigits(p, date.month, 2);
  *p++ = '-';
  p = putDigits(p, date.day, 2);
  *p++ = 'T';
  p = putDigits(p, sod / 3600, 2);
  *p++ = ':';
  p = putDigits(p, sod / 60 % 60, 2);
  *p++ = ':';
  p = putDigits(p, sod % 60, 2);
  if (nanos != 0) {
    *p++ = '.';
    int n = 9;
    // Strips trailing zeros, ending because `nanos` is not zero; `n` keeps the leading ones.
    // 1000000 becomes 1 with n = 3, written as ".001".
    while (nanos % 10 == 0) {
      nanos /= 10;
      --n;
    }
    p = putDigits(p, nanos, n);
  }
  if (t.offsetSeconds == 0) {
    *p++ = 'Z';
  } else {
    // Seconds of an offset that is not whole minutes cannot be written; they
    // are dropped, as the text form has no place for them.
    const int32_t minutes = (t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds) / 60;
    *p++ = t.offsetSeconds < 0 ? '-' : '+';
    p = putDigits(p, minutes / 60, 2);
    *p++ = ':';
    p = putDigits(p, minutes % 60, 2);
  }
  out.append(buf, static_cast<size_t>(p - buf));
  return {};
}

Result<std::string> formatRFC3339(const Timestamp& t) {
  std::string out;
  if (auto r = appendRFC3339(out, t); !r) return fail(r.error());
  return out;
}

}  // namespace lib
