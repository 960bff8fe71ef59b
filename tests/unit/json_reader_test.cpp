// The JSON pull reader: grammar, string decoding, the end-of-input errors,
// the nesting limit and the order in which syntax and type errors are given.

#include "lib/json/reader.h"

#include <gtest/gtest.h>

namespace {

using lib::json::Kind;
using lib::json::Reader;
using namespace std::string_view_literals;

// Skips one whole value, requiring only white space after it.
lib::Result<void> check(std::string_view text, bool final = true) {
  Reader r(text, final);
  r.skipValue();
  r.expectEnd();
  return r.status();
}

// Reads the one string value of `text`.
std::string decode(std::string_view text) {
  Reader r(text);
  std::string out = "left over";
  EXPECT_EQ(r.peek(), Kind::kString);
  EXPECT_TRUE(r.readString(out)) << r.status().error().message();
  r.expectEnd();
  EXPECT_TRUE(r.status());
  return out;
}

TEST(JsonReader, AcceptsWellFormedValues) {
  const std::string_view cases[] = {
      "{}",
      "[]",
      " \t\r\n[ ] \n",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "-0.0e-0",
      "123456789012345678901234567890",
      "1.5E+10",
      "2e-3",
      "\"\"",
      R"("\"\\\/\b\f\n\r\t\u0000\uFFFF\ud83d\ude00")",
      "\"\xff raw bytes \xc3 pass\"",
      R"({"a": [1, 2.5, {"b": null}, [], {}], "c": {"d": "e"}, "": true})",
      R"([[[[[[]]]]], {"x": {"y": {"z": [false]}}}])",
  };
  for (auto text : cases) {
    EXPECT_TRUE(check(text)) << text << ": " << check(text).error().message();
  }
}

// Runs of spaces are skipped eight at a time; any length, mixed with the
// other white space bytes, must end exactly at the next token.
TEST(JsonReader, SkipsWhiteSpaceRunsOfAnyLength) {
  for (size_t n = 0; n < 20; ++n) {
    const std::string sp(n, ' ');
    const std::string text = sp + "{" + sp + "\n" + sp + "\"a\"" + sp + ":\t" + sp + "[" + sp + "1" + sp + "\r\n," + sp +
                             "2]" + sp + "}" + sp + "\n";
    EXPECT_TRUE(check(text)) << n;
    EXPECT_FALSE(check(text + sp + "x")) << n;
    const std::string padded = sp + "null" + sp;
    Reader r(padded);
    EXPECT_EQ(r.peek(), Kind::kNull);
    EXPECT_EQ(r.offset(), n);
  }
}

TEST(JsonReader, RefusesMalformedValues) {
  const std::string_view cases[] = {
      "[01]",         "[1.]",          "[.5]",        "[1e]",          "[1e+]",        "[+1]",
      "[-]",          "[- 1]",         "[0x10]",      "[Infinity]",    "[NaN]",        "[-Infinity]",
      "[tru]",        "[nul]",         "[True]",      "[nulll]",       "[\"\\x\"]",     "[\"\\u12G4\"]",
      "[\"\\U0041\"]", "[\"a\tb\"]",    "[\"a\nb\"]",  "[\"\x01\"]",    "[1,]",         "{\"a\":1,}",
      "{\"a\" 1}",    "{a:1}",         "{'a':1}",     "{\"a\":1 \"b\":2}", "[1 2]",     "{,}",
      "[,1]",         "{\"a\":1]",     "[1}",         "'x'",           "[1]]",         "{} {}",
      "{\"a\"}",      "{1:2}",         "[\"a\"",     "]",             "}",            "x",
      "01",           "1 2",           "[\"\\",       "{\"a\\q\":1}",
  };
  for (auto text : cases) {
    auto r = check(text);
    ASSERT_FALSE(r) << text;
    // "[\"a\"" and "[\"\\" run out of input instead.
    if (r.error().code() == lib::errc::kUnexpectedEOF) continue;
    EXPECT_EQ(r.error().code(), 0) << text;
    EXPECT_EQ(r.error().message().rfind("syntax error at offset ", 0), 0u) << text << ": " << r.error().message();
  }
  EXPECT_EQ(check("[1, x]").error().message(), "syntax error at offset 4: unexpected 'x', expected a value");
  EXPECT_EQ(check("[\"a\x01\"]").error().message().rfind("syntax error at offset 3: unexpected byte 0x01", 0), 0u);
}

TEST(JsonReader, ReportsInputCutOffInsideAValue) {
  const std::string_view cases[] = {
      "[", "[1", "[1,", "[1 ", "{", "{\"a\"", "{\"a\":", "{\"a\":1", "{\"a\":1,", "{\"a", "\"abc", "\"ab\\",
      "\"\\u12", "\"\\ud83d\\u", "t", "tr", "fals", "n", "-", "1.", "1e", "1e-", "[{}", "[[[[\"x\"]]]", "[\"\xe2\x82",
  };
  for (auto text : cases) {
    auto r = check(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "unexpected EOF") << text;
    EXPECT_EQ(r.error().code(), lib::errc::kUnexpectedEOF) << text;
  }
}

TEST(JsonReader, NumberAtTheEndOfAPartialInputMayStillGrow) {
  // Whether more digits may follow matters only when the input is not final.
  for (auto text : {"12"sv, "-0"sv, "1.5"sv, "1e5"sv}) {
    EXPECT_TRUE(check(text, true)) << text;
    auto r = check(text, false);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code(), lib::errc::kUnexpectedEOF) << text;
  }
  EXPECT_TRUE(check("12 ", false));
  EXPECT_TRUE(check("true", false));
  EXPECT_TRUE(check("[12]", false));
  EXPECT_TRUE(check("\"x\"", false));
}

TEST(JsonReader, DecodesStrings) {
  struct Case {
    std::string_view json, text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", "\0"sv},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud83d")", "\xef\xbf\xbd"},                        // lone high surrogate
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},              // high surrogate, then a plain escape
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00")", "\xef\xbf\xbd"},                        // lone low surrogate
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\xc3\"", "a\xef\xbf\xbd"},
      {"\"\xe2\x82x\"", "\xef\xbf\xbd\xef\xbf\xbdx"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xff\\n\"", "\xef\xbf\xbd\n"},
      {"\"\xc3\xa9\\n\xff\"", "\xc3\xa9\n\xef\xbf\xbd"},
      {"\"<>&\x7f\"", "<>&\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.json), c.text) << c.json;
  }
}

// The string scanner works eight bytes at a time; an escape, a bad byte or
// the closing quote must be found at any position.
TEST(JsonReader, DecodesStringsAtEveryPosition) {
  for (size_t pos = 0; pos < 20; ++pos) {
    const std::string a(pos, 'a');
    EXPECT_EQ(decode("\"" + a + "\""), a);
    EXPECT_EQ(decode("\"" + a + "\\n" + a + "\""), a + "\n" + a);
    EXPECT_EQ(decode("\"" + a + "\xff" + a + "\""), a + "\xef\xbf\xbd" + a);
    EXPECT_EQ(decode("\"" + a + "\xc3\xa9" + a + "\""), a + "\xc3\xa9" + a);
    EXPECT_FALSE(check("\"" + a + "\x1f" + a + "\""));
  }
}

TEST(JsonReader, ReadsRawStringsAndNumbers) {
  Reader r(R"(["2026\u002d01", -1.5e+3, true, false])");
  ASSERT_EQ(r.peek(), Kind::kArray);
  std::string_view raw, number;
  bool t = false, f = true;
  int n = 0;
  r.array([&] {
    r.peek();
    switch (n++) {
      case 0: EXPECT_TRUE(r.readRawString(raw)); break;
      case 1: EXPECT_TRUE(r.readNumber(number)); break;
      case 2: EXPECT_TRUE(r.readBool(t)); break;
      default: EXPECT_TRUE(r.readBool(f));
    }
  });
  EXPECT_TRUE(r.status());
  EXPECT_EQ(raw, "2026\\u002d01");
  EXPECT_EQ(number, "-1.5e+3");
  EXPECT_TRUE(t);
  EXPECT_FALSE(f);
  EXPECT_EQ(n, 4);
}

TEST(JsonReader, DecodesKeysAndWalksObjects) {
  Reader r("{\"plain\": 1, \"esc\\u0061ped\": 2, \"bad\xff\": 3, \"\": 4}");
  ASSERT_EQ(r.peek(), Kind::kObject);
  std::vector<std::string> keys;
  r.object([&](std::string_view key) {
    keys.emplace_back(key);
    r.skipValue();
  });
  EXPECT_TRUE(r.status());
  EXPECT_EQ(keys, (std::vector<std::string>{"plain", "escaped", "bad\xef\xbf\xbd", ""}));
}

TEST(JsonReader, EnforcesNestingLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(check(nested(lib::json::kMaxDepth)));
  auto r = check(nested(lib::json::kMaxDepth + 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nesting deeper than 10000 levels"), std::string::npos) << r.error().message();

  std::string objects;
  for (size_t i = 0; i < lib::json::kMaxDepth + 1; ++i) objects += "{\"a\":";
  EXPECT_NE(check(objects).error().message().find("nesting"), std::string::npos);

  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(check(std::string(1'000'000, '[')));

  // Levels opened by the caller count too.
  std::string deepText = "[" + nested(lib::json::kMaxDepth) + "]";
  Reader deep(deepText);
  ASSERT_EQ(deep.peek(), Kind::kArray);
  deep.array([&] { deep.skipValue(); });
  EXPECT_FALSE(deep.status());
}

TEST(JsonReader, SyntaxErrorWinsOverEarlierTypeError) {
  Reader r(R"({"a": 1, "b": [1,,]})");
  ASSERT_EQ(r.peek(), Kind::kObject);
  r.object([&](std::string_view key) {
    if (key == "a") r.typeError("first type error");
    r.skipValue();
  });
  auto s = r.status();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("syntax error", 0), 0u) << s.error().message();

  Reader t(R"({"a": 1, "b": 2})");
  ASSERT_EQ(t.peek(), Kind::kObject);
  t.object([&](std::string_view key) {
    t.typeError(std::string(key));
    t.skipValue();
  });
  EXPECT_EQ(t.status().error().message(), "a");
}

TEST(JsonReader, ReportsOffsetAndEnd) {
  Reader r("  {\"a\": [1]}  ");
  EXPECT_FALSE(r.atEnd());
  r.skipValue();
  EXPECT_EQ(r.offset(), 12u);
  EXPECT_TRUE(r.atEnd());
  EXPECT_TRUE(r.status());
  EXPECT_EQ(r.peek(), Kind::kNone);
  EXPECT_EQ(r.status().error().message(), "unexpected EOF");
}

// Member names fold as Unicode simple case folding folds them: ASCII letters
// of either case, and the two non-ASCII characters that fold to ASCII
// letters; characters that fold only under full or Turkic folding, or to a
// non-ASCII letter, do not match.
TEST(JsonReader, KeysFoldToFieldNames) {
  using lib::json::keyFoldsTo;
  struct Case {
    std::string_view key, name;
    bool match;
  };
  const Case cases[] = {
      {"target_version", "target_version", true},
      {"TARGET_Version", "target_version", true},
      {"target_ver\xC5\xBFion", "target_version", true},   // U+017F LATIN SMALL LETTER LONG S
      {"\xE2\x84\xAAiosk_url", "kiosk_url", true},         // U+212A KELVIN SIGN
      {"\xC5\xBF\xC5\xBF", "ss", true},
      {"\xE2\x84\xAA", "s", false},                        // Kelvin is a k, not an s
      {"\xC5\xBF", "k", false},
      {"\xC5\xBFtart", "start", true},
      {"\xC4\xB0" "d", "id", false},                    // U+0130: Turkic/full folding only
      {"\xC4\xB1" "d", "id", false},                    // U+0131 dotless i folds to nothing
      {"\xE2\x84\xABx", "\xC3\xA5x", false},               // Angstrom sign: folds to a non-ASCII letter
      {"\xC5", "s", false},                                // cut off inside the character
      {"\xE2\x84", "k", false},
      {"target_version_", "target_version", false},
      {"target_versio", "target_version", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"target-version", "target_version", false},
      {"@", "`", false},                                   // around the letters, no folding
      {"[", "{", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keyFoldsTo(c.key, c.name), c.match) << testing::PrintToString(std::string(c.key)) << " / "
                                                  << c.name;
  }
}

}  // namespace
