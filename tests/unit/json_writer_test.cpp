// The JSON writer: string escapes, float and integer text, layout, and how a
// value that cannot be written fails the whole write.

#include "lib/json/writer.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lib::json::appendNumber;
using lib::json::appendQuoted;
using lib::json::Writer;

// The result includes the surrounding quotes, because appendQuoted writes them itself.
// Expectations must therefore add a quote at each end.
std::string escaped(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string_view in;
    std::string_view out;  // without the quotes
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", ""},
      {"plain text / slash", "plain text / slash"},
      {"<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
      {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"\x01\x1f\x0b"sv, "\\u0001\\u001f\\u000b"},
      {"\0"sv, "\\u0000"},
      {"del \x7f kept", "del \x7f kept"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u2028b\\u2029c"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},  // U+202A is not a line separator
      {"\xff", "\\ufffd"},
      {"x\x80y", "x\\ufffdy"},
      {"\xc3", "\\ufffd"},                             // cut off at the end
      {"\xe2\x82x", "\\ufffd\\ufffdx"},                 // cut off before another character
      {"\xc0\xaf", "\\ufffd\\ufffd"},                   // overlong
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},        // surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& c : cases) {
    // Going through std::string keeps embedded NULs, and PrintToString shows unprintable bytes in
    // a readable form.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(escaped(c.in), "\"" + std::string(c.out) + "\"");
  }
}

// The run scanner looks at eight bytes at a time; each special byte must be
// caught at every position within and across those words.
TEST(JsonWriter, EscapesAtEveryPosition) {
  struct Special {
    std::string_view in, out;
  };
  // The last entry is the counterpart of the others: a valid two-byte character that must come
  // through unchanged wherever it falls.
  const Special specials[] = {{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}, {"\"", "\\\""},
                              {"\\", "\\\\"},   {"\n", "\\n"},     {"\x1f", "\\u001f"}, {"\xff", "\\ufffd"},
                              {"\xe2\x80\xa8", "\\u2028"}, {"\xc3\xa9", "\xc3\xa9"}};
  for (const auto& sp : specials) {
    // Twenty positions cover each offset within an eight-byte word at least twice. Counting words
    // from the start of the text, the three bytes of U+2028 at position 7 fill bytes 7 to 9 and so
    // straddle two words.
    for (size_t pos = 0; pos < 20; ++pos) {
      // Nine trailing letters are more than one word, so the scan also has to resume properly
      // after the special byte.
      const std::string in = std::string(pos, 'a') + std::string(sp.in) + std::string(9, 'b');
      const std::string want = "\"" + std::string(pos, 'a') + std::string(sp.out) + std::string(9, 'b') + "\"";
      ASSERT_EQ(escaped(in), want) << "position " << pos;
    }
  }
}

TEST(JsonWriter, WritesShortestFloats) {
  struct Case {
    double v;
    const char* text;
  };
  // The form changes at two bounds: 1e-6 is still written as a plain decimal but 1e-7 takes an
  // exponent, and 1e20 is written out in full but 1e21 is not. The last literal is 2^53 + 1, which
  // a double cannot hold; it rounds to 9007199254740992 before the writer sees it.
  const Case cases[] = {
      {7, "7"},
      {0.42, "0.42"},
      {44, "44"},
      {0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.25e21, "1.25e+21"},
      {123456789, "123456789"},
      {1234.5678, "1234.5678"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    ASSERT_TRUE(appendNumber(out, c.v));
    EXPECT_EQ(out, c.text);
    // Since -0.0 == 0.0, this comparison cannot notice a lost sign; only the text comparison above
    // does.
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.v);  // reads back to the same value
  }
}

TEST(JsonWriter, NonFiniteFloatFailsWholeWrite) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* name;
  };
  for (const Case& c : {Case{std::nan(""), "NaN"}, Case{inf, "+Inf"}, Case{-inf, "-Inf"}}) {
    std::string out;
    EXPECT_FALSE(appendNumber(out, c.v));
    // A refused number leaves nothing behind in the buffer.
    EXPECT_EQ(out, "");

    Writer w;
    w.beginObject();
    w.key("a");
    w.number(c.v);
    // Writing goes on after the bad number to show that calls are still accepted and that a later
    // good value does not clear the failure.
    w.key("b");
    w.number(1);
    w.endObject();
    EXPECT_TRUE(w.failed());
    auto r = std::move(w).finish();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.name), std::string::npos) << r.error().message();
  }
}

TEST(JsonWriter, FirstFailureIsKept) {
  Writer w;
  w.beginArray();
  w.number(std::nan(""));
  lib::Timestamp far = lib::Timestamp::zero();
  // An offset of 86400 seconds is a full day, which the writer refuses.
  far.offsetSeconds = 86400;
  w.timestamp(far);
  w.endArray();
  auto r = std::move(w).finish();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("NaN"), std::string::npos) << r.error().message();

  // The same timestamp fails on its own too, so the check above really does choose between two
  // failures.
  Writer t;
  t.timestamp(far);
  EXPECT_FALSE(std::move(t).finish());
}

TEST(JsonWriter, WritesIntegersAndLiterals) {
  Writer w;
  w.beginArray();
  w.integer(0);
  w.integer(-1);
  w.integer(std::numeric_limits<int64_t>::max());
  // The minimum has no positive counterpart in int64_t, so formatting it by plain negation would
  // overflow.
  w.integer(std::numeric_limits<int64_t>::min());
  w.boolean(true);
  w.boolean(false);
  w.null();
  // Raw text is copied as it stands: it gets the comma and indentation of an element, but no
  // layout inside it.
  w.rawValue("{\"raw\":1}");
  w.endArray();
  EXPECT_EQ(*std::move(w).finish(),
            "[\n  0,\n  -1,\n  9223372036854775807,\n  -9223372036854775808,\n  true,\n  false,\n  null,\n"
            "  {\"raw\":1}\n]");
}

TEST(JsonWriter, LaysOutNestedContainers) {
  Writer w;
  w.beginObject();
  w.key("empty_object");
  w.beginObject();
  w.endObject();
  w.key("empty_array");
  w.beginArray();
  w.endArray();
  // safeKey gives the same layout as key; the names passed to it here contain nothing that needs
  // escaping.
  w.safeKey("list");
  w.beginArray();
  w.string("x");
  w.beginObject();
  w.key("k<");
  w.number(1.5);
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("at");
  w.timestamp(lib::Timestamp::zero());
  w.endObject();
  EXPECT_EQ(*std::move(w).finish(), R"({
  "empty_object": {},
  "empty_array": [],
  "list": [
    "x",
    {
      "k\u003c": 1.5
    },
    []
  ],
  "at": "0001-01-01T00:00:00Z"
})");
}

TEST(JsonWriter, CompactLayoutIsOneLineWithoutWhiteSpace) {
  Writer w(lib::json::Layout::kCompact);
  w.beginObject();
  w.key("empty");
  w.beginObject();
  w.endObject();
  w.safeKey("list");
  w.beginArray();
  w.string("line\nbreak \xe2\x80\xa8 and\r");
  w.beginObject();
  w.key("k<");
  w.number(1.5);
  w.safeKey("n");
  w.null();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.endObject();
  // The raw string holds \n and \r as backslash pairs, so the expected text really is a single
  // line.
  EXPECT_EQ(*std::move(w).finish(),
            R"({"empty":{},"list":["line\nbreak \u2028 and\r",{"k\u003c":1.5,"n":null},[]]})");
}

TEST(JsonWriter, IndentsDeepNesting) {
  Writer w;
  constexpr int kDepth = 40;
  for (int i = 0; i < kDepth; ++i) w.beginArray();
  w.integer(1);
  for (int i = 0; i < kDepth; ++i) w.endArray();
  std::string want;
  // Opening level i puts its content at 2 * (i + 1) spaces, so the number at depth 40 is indented
  // by 80.
  for (int i = 0; i < kDepth; ++i) want += "[\n" + std::string(2 * (i + 1), ' ');
  want += "1";
  // Closing brackets step back from 78 spaces to none, each on a line of its own.
  for (int i = kDepth - 1; i >= 0; --i) want += "\n" + std::string(2 * i, ' ') + "]";
  EXPECT_EQ(*std::move(w).finish(), want);
}

TEST(JsonWriter, TopLevelScalarsAndEmptyContainers) {
  Writer a;
  a.string("s");
  EXPECT_EQ(*std::move(a).finish(), "\"s\"");
  Writer b;
  b.beginObject();
  b.endObject();
  EXPECT_EQ(*std::move(b).finish(), "{}");
}

// Re-indenting a text adds the spaces after every newline and nowhere else,
// wherever the newlines fall within and across the eight-byte words the
// copy works in, and keeps what the buffer held before.
TEST(JsonWriter, AppendIndentedAddsSpacesAfterEachNewline) {
  // A byte-by-byte reference for the expected result. A newline at the very end is followed by
  // spaces as well.
  auto naive = [](std::string_view text, size_t spaces) {
    std::string out;
    for (char c : text) {
      out.push_back(c);
      if (c == '\n') out.append(spaces, ' ');
    }
    return out;
  };
  std::vector<std::string> texts = {"", "x", "\n", "\n\n\n", "{}", "{\n  \"a\": 1\n}"};
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string t(len, 'a');
      t[at] = '\n';
      texts.push_back(t);
      // A second newline eight bytes on falls at the same place in the next word. Where it would
      // not fit, the same text is simply tried twice.
      if (at + 8 < len) t[at + 8] = '\n';
      texts.push_back(t);
    }
  }
  // Zero must act as a plain copy, and 13 is both longer than a word and not a multiple of one.
  for (size_t spaces : {size_t{0}, size_t{2}, size_t{4}, size_t{8}, size_t{13}}) {
    for (const std::string& t : texts) {
      std::string out = "prefix";
      lib::json::appendIndented(out, t, spaces);
      ASSERT_EQ(out, "prefix" + naive(t, spaces)) << testing::PrintToString(t) << " spaces " << spaces;
    }
  }
  // Appending many times grows the buffer as appends do.
  const std::string_view piece = "{\n  \"k\": [\n    1\n  ]\n}";
  // The piece is 22 bytes with four newlines, so each append adds 22 + 4 * 4 = 38 bytes, and 1000
  // of them make 38000.
  std::string out, want;
  for (int i = 0; i < 1000; ++i) {
    lib::json::appendIndented(out, piece, 4);
    want += naive(piece, 4);
  }
  EXPECT_EQ(out, want);
}

// A value written nested is the value written alone, re-indented.
TEST(JsonWriter, AppendIndentedMatchesNestedLayout) {
  auto value = [](Writer& w) {
    w.beginObject();
    w.key("a");
    w.beginArray();
    w.string("line\nbreak");  // an escaped newline is not layout
    w.beginObject();
    w.endObject();
    w.endArray();
    w.endObject();
  };
  Writer alone;
  value(alone);
  Writer nested;
  nested.beginObject();
  nested.key("k");
  nested.beginArray();
  value(nested);
  nested.endArray();
  nested.endObject();
  std::string want = *std::move(nested).finish();
  // The value sits two levels deep, hence 4 spaces. Its first line is indented here by hand, since
  // appendIndented adds spaces only after newlines.
  std::string got = "{\n  \"k\": [\n    ";
  lib::json::appendIndented(got, *std::move(alone).finish(), 4);
  got += "\n  ]\n}";
  EXPECT_EQ(got, want);
}

}  // namespace
