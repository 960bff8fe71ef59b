// An instant with nanosecond resolution together with the zone offset in
// which it was made or read, and its RFC 3339 text form.
//
// The instant is kept as whole seconds since the Unix epoch plus nanoseconds,
// which spans every year from 0 to 9999 and beyond (a nanosecond count in 64
// bits would not reach year 1). Two timestamps compare equal when they name
// the same instant, whatever their offsets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace lib {

struct Timestamp {
  int64_t unixSeconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;                       // 0 .. 999'999'999
  int32_t offsetSeconds = 0;               // zone offset east of UTC; 0 is UTC

  // 0001-01-01T00:00:00Z, the zero instant (what a default Timestamp holds).
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  static Timestamp zero() { return Timestamp{}; }
  // The current system time, in UTC.
  static Timestamp now();

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Same instant, any offset.
  bool operator==(const Timestamp& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
  bool after(const Timestamp& o) const {
    return unixSeconds != o.unixSeconds ? unixSeconds > o.unixSeconds : nanos > o.nanos;
  }
  bool before(const Timestamp& o) const { return o.after(*this); }
  // The same instant shifted by `seconds` (may be negative), same offset.
  Timestamp plusSeconds(int64_t seconds) const {
    Timestamp t = *this;
    t.unixSeconds += seconds;
    return t;
  }
};

// Reads an RFC 3339 date-time ("2026-07-04T02:24:57.5+02:00"): four-digit
// year, upper-case T, seconds 00-59, an optional fraction of any length (kept
// to nanoseconds), then Z or +hh:mm / -hh:mm with the offset under 24 hours.
// An offset of +00:00 reads as UTC. The error text quotes the input.
Result<Timestamp> parseRFC3339(std::string_view text);

// Appends the RFC 3339 form: fraction trimmed of trailing zeros (none when
// zero), Z for UTC, else +hh:mm / -hh:mm. Fails when the year in the
// timestamp's own offset lies outside 0-9999 or the offset is 24 hours or more.
Result<void> appendRFC3339(std::string& out, const Timestamp& t);
Result<std::string> formatRFC3339(const Timestamp& t);

}  // namespace lib
