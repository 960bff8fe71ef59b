// RFC 3339 reading and writing: accepted forms, each range check, the offset
// rules, and the limits of what can be written.

#include "lib/timestamp.h"

#include <gtest/gtest.h>

namespace {

using lib::formatRFC3339;
using lib::parseRFC3339;
using lib::Timestamp;

// A row drives both directions: `text` is parsed and checked against the three number fields, then
// the parsed value is formatted and checked against `written`. The two strings differ where
// writing normalizes, as when ".120" comes back as ".12".
struct RoundTrip {
  const char* text;
  int64_t unixSeconds;
  // Nanoseconds count forward from `unixSeconds`, also before 1970: the last nanosecond of 1969 is
  // -1 seconds plus 999999999, not a negative fraction.
  int32_t nanos;
  // Positive is east of UTC and is already subtracted from `unixSeconds`: 02:24:57+02:00 gives
  // 1783124697, which is 7200 less than the same clock time at +00:00.
  int32_t offsetSeconds;
  const char* written;  // what formatting the parsed value gives
};

TEST(Timestamp, ParsesAndWritesBack) {
  // Offsets +00:00 and -00:00 both come back as "Z", and a 13-digit fraction comes back with nine
  // digits. The year limits apply to the date as written, so 9999-12-31T23:59:59-23:59 is accepted
  // although its instant lies 86340 seconds past the last second of 9999 in UTC.
  const RoundTrip cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
      {"2026-07-04T02:24:57.5+02:00", 1783124697, 500000000, 7200, "2026-07-04T02:24:57.5+02:00"},
      {"2026-07-04T00:24:57.5Z", 1783124697, 500000000, 0, "2026-07-04T00:24:57.5Z"},
      {"2026-07-04T02:24:57+00:00", 1783131897, 0, 0, "2026-07-04T02:24:57Z"},
      {"2026-07-04T02:24:57-00:00", 1783131897, 0, 0, "2026-07-04T02:24:57Z"},
      {"2026-01-01T00:00:00-05:30", 1767245400, 0, -19800, "2026-01-01T00:00:00-05:30"},
      {"2026-01-01T00:00:00+23:59", 1767139260, 0, 86340, "2026-01-01T00:00:00+23:59"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0, "2024-02-29T12:00:00Z"},
      {"2000-02-29T23:59:59Z", 951868799, 0, 0, "2000-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.999999999Z", -1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {"2026-03-01T10:00:00.120Z", 1772359200, 120000000, 0, "2026-03-01T10:00:00.12Z"},
      {"2026-03-01T10:00:00.000Z", 1772359200, 0, 0, "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00.1234567891234Z", 1772359200, 123456789, 0, "2026-03-01T10:00:00.123456789Z"},
      {"0001-01-01T00:00:00Z", Timestamp::kZeroUnixSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"0000-02-29T00:00:00Z", -62162121600, 0, 0, "0000-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00+01:00", -62167222800, 0, 3600, "0000-01-01T00:00:00+01:00"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0, "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T23:59:59-23:59", 253402387139, 0, -86340, "9999-12-31T23:59:59-23:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRFC3339(c.text);
    // Stops the test here on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->unixSeconds, c.unixSeconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetSeconds, c.offsetSeconds);
    auto text = formatRFC3339(*t);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.written);
  }
}

// Shape errors and range errors have different reasons: "2026-1-01" fails as no date-time at all,
// "2026-13-01" as a month out of range. Lowercase "t" and "z", a space as separator and second 60
// are refused too.
TEST(Timestamp, RefusesMalformedAndOutOfRangeText) {
  struct Bad {
    const char* text;
    const char* reason;
  };
  const Bad cases[] = {
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-01-00T00:00:00Z", "day out of range"},
      {"2026-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2026-01-01T24:00:00Z", "hour out of range"},
      {"2026-01-01T23:60:00Z", "minute out of range"},
      {"2026-01-01T23:59:60Z", "second out of range"},
      {"2026-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"2026-01-01T00:00:00-24:00", "time zone offset out of range"},
      {"2026-01-01T00:00:00+01:60", "time zone offset out of range"},
      {"2026-01-01T00:00:00Zjunk", "extra text"},
      {"2026-01-01T00:00:00+01:00 ", "extra text"},
      {"2026-01-01t00:00:00Z", "not an RFC 3339 date-time"},
      {"2026-01-01T00:00:00z", "not an RFC 3339 date-time"},
      {"2026-01-01 00:00:00Z", "not an RFC 3339 date-time"},
      {"2026-01-01T00:00:00", "not an RFC 3339 date-time"},
      {"2026-01-01T00:00:00.Z", "not an RFC 3339 date-time"},
      {"2026-01-01T00:00:00+0100", "not an RFC 3339 date-time"},
      {"2026-01-01T00:00:00+01", "not an RFC 3339 date-time"},
      {"2026-1-01T00:00:00Z", "not an RFC 3339 date-time"},
      {"26-01-01T00:00:00Z", "not an RFC 3339 date-time"},
      {"+2026-01-01T00:00:00Z", "not an RFC 3339 date-time"},
      {"2026-01-01T0:00:00Z", "not an RFC 3339 date-time"},
      {"", "not an RFC 3339 date-time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRFC3339(c.text);
    ASSERT_FALSE(t);
    const std::string& msg = t.error().message();
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test. It can paste the input in unchanged because no row holds a character that the message
    // would escape.
    EXPECT_EQ(msg.rfind(std::string("parsing time \"") + c.text + "\": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
  }
  // The loop checks a prefix and a substring, so one message is compared whole to pin what stands
  // between and after them.
  EXPECT_EQ(parseRFC3339("2026-13-01T00:00:00Z").error().message(),
            "parsing time \"2026-13-01T00:00:00Z\": month out of range");
}

TEST(Timestamp, ErrorTextKeepsOddInputOnOneLine) {
  // The length is given because the input holds a NUL, where a view built from the pointer alone
  // would end. The six bytes are x, quote, backslash, newline, NUL and y.
  auto t = parseRFC3339(std::string_view("x\"\\\n\0y", 6));
  ASSERT_FALSE(t);
  // In the raw string the quote and the backslash gain a backslash, while newline and NUL become
  // \x0a and \x00.
  EXPECT_EQ(t.error().message().rfind(R"(parsing time "x\"\\\x0a\x00y": )", 0), 0u) << t.error().message();
}

TEST(Timestamp, WritingFailsOutsideWritableRange) {
  // Year 10000 in its own offset, though still 9999 in UTC.
  Timestamp late = *parseRFC3339("9999-12-31T23:30:00Z");
  // Changing the offset leaves the instant alone and moves the local date: 23:30 UTC plus one hour
  // is 00:30 on the first day of year 10000.
  late.offsetSeconds = 3600;
  EXPECT_FALSE(formatRFC3339(late));
  // Year -1 in its own offset, though year 0 in UTC.
  Timestamp early = *parseRFC3339("0000-01-01T00:30:00Z");
  // The mirror case: 00:30 minus one hour is 23:30 on the last day of the year before year 0.
  early.offsetSeconds = -3600;
  EXPECT_FALSE(formatRFC3339(early));
  // The extreme second counts must come back as errors too, though their offset is zero.
  EXPECT_FALSE(formatRFC3339(Timestamp{INT64_MAX, 0, 0}));
  EXPECT_FALSE(formatRFC3339(Timestamp{INT64_MIN, 0, 0}));

  Timestamp t = *parseRFC3339("2026-01-01T00:00:00Z");
  // Set by hand, since the parser refuses an offset of 24:00 and cannot produce this value.
  t.offsetSeconds = 24 * 3600;
  auto r = formatRFC3339(t);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("24 hours"), std::string::npos);
  t.offsetSeconds = -24 * 3600;
  EXPECT_FALSE(formatRFC3339(t));

  // appendRFC3339 leaves the buffer alone when it fails.
  std::string out = "x";
  EXPECT_FALSE(lib::appendRFC3339(out, late));
  EXPECT_EQ(out, "x");
}

TEST(Timestamp, ComparesInstantsNotOffsets) {
  auto a = *parseRFC3339("2026-07-04T02:24:57.5+02:00");
  auto b = *parseRFC3339("2026-07-04T00:24:57.5Z");
  auto c = *parseRFC3339("2026-07-04T00:24:57.500000001Z");
  // Equality goes by the instant: 02:24:57.5 at +02:00 and 00:24:57.5 in UTC are equal although
  // their `offsetSeconds` are 7200 and 0.
  EXPECT_EQ(a, b);
  // `c` is one nanosecond later than `a`, so this fails if the ordering looks at whole seconds
  // alone.
  EXPECT_TRUE(c.after(a));
  EXPECT_TRUE(a.before(c));
  EXPECT_FALSE(a.after(b));
  EXPECT_TRUE(Timestamp::zero().isZero());
  EXPECT_EQ(*formatRFC3339(Timestamp::zero()), "0001-01-01T00:00:00Z");
}

TEST(Timestamp, NowIsCurrentUTC) {
  const Timestamp now = Timestamp::now();
  EXPECT_EQ(now.offsetSeconds, 0);
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1'000'000'000);
  // The bounds are wide on purpose of the test: they catch a wrong epoch or unit, and need no more
  // than a machine clock set between 2024 and 2200.
  EXPECT_TRUE(now.after(*parseRFC3339("2024-01-01T00:00:00Z")));
  EXPECT_TRUE(now.before(*parseRFC3339("2200-01-01T00:00:00Z")));
  EXPECT_EQ(formatRFC3339(now)->back(), 'Z');
}

// Every day of whole 400-year cycles at both ends of the range and around
// today parses from its text and writes back to it, which checks the calendar
// arithmetic in both directions (the calendar repeats every 400 years).
TEST(Timestamp, CalendarRoundTripsEveryDay) {
  // A running count kept apart from the code under test: it starts at the first day of year 0 and
  // grows by 86400 per day.
  int64_t expected = -62167219200;  // 0000-01-01
  char buf[32];
  for (int y = 0; y <= 9999; ++y) {
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    const int days[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12; ++m) {
      // Three windows of 400 years each: 0 to 399, 1800 to 2199 and 9600 to 9999.
      const bool check = y < 400 || (y >= 1800 && y < 2200) || y >= 9600;
      // `expected` advances in the loop header, so the `continue` for unchecked years still counts
      // their days. Moved into the body below it, the count would be wrong from year 1800 on.
      for (int d = 1; d <= days[m - 1]; ++d, expected += 86400) {
        if (!check) continue;
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT00:00:00Z", y, m, d);
        auto t = parseRFC3339(buf);
        ASSERT_TRUE(t) << buf;
        ASSERT_EQ(t->unixSeconds, expected) << buf;
        ASSERT_EQ(*formatRFC3339(*t), buf);
      }
    }
  }
}

}  // namespace
