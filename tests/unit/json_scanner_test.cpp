// The incremental value scanner: where a value ends, where it turns invalid,
// piecewise feeding, and agreement with the reader on both.
#include "lib/json/scanner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lib/json/reader.h"

namespace {

using lib::json::ValueScanner;
using State = ValueScanner::State;

struct Verdict {
  State state;
  size_t offset;
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  const char* names[] = {"more", "done", "invalid"};
  return os << names[static_cast<int>(v.state)] << "@" << v.offset;
}

Verdict scan(std::string_view text, size_t piece = SIZE_MAX) {
  ValueScanner s;
  for (size_t at = 0; at < text.size() && s.state() == State::kMore; at += piece) {
    s.feed(text.substr(at, piece));
  }
  return {s.state(), s.offset()};
}

// What the reader makes of `text` as the start of a longer input: a value of
// some length, a syntax error at some offset, or input cut off.
Verdict read(std::string_view text) {
  lib::json::Reader r(text, /*final=*/false);
  r.skipValue();
  auto st = r.status();
  if (st) return {State::kDone, r.offset()};
  if (st.error().code() == lib::errc::kUnexpectedEOF) return {State::kMore, text.size()};
  size_t at = 0;
  if (std::sscanf(st.error().message().c_str(), "syntax error at offset %zu", &at) != 1) {
    ADD_FAILURE() << "unexpected reader error: " << st.error().message();
  }
  return {State::kInvalid, at};
}

TEST(ValueScanner, WhereValuesEndAndTurnInvalid) {
  const std::string deep(10000, '[');
  struct Case {
    std::string text;
    Verdict want;
  } cases[] = {
      {"", {State::kMore, 0}},
      {" \t\r\n", {State::kMore, 4}},
      {"{}", {State::kDone, 2}},
      {"  {\"drain\": true}  trailing", {State::kDone, 17}},
      {"{\"a\": [1, 2.5e-3, \"x\\u00e9\\n\", null, false, {}]}", {State::kDone, 48}},
      {"null", {State::kDone, 4}},
      {"\"str\"xyz", {State::kDone, 5}},
      {"[]]", {State::kDone, 2}},
      // A number ends only at a byte that cannot continue it.
      {"12", {State::kMore, 2}},
      {"12 ", {State::kDone, 2}},
      {"-0.5e+7,", {State::kDone, 7}},
      {"0123", {State::kDone, 1}},
      {"[0123]", {State::kInvalid, 2}},
      {"-", {State::kMore, 1}},
      {"-x", {State::kInvalid, 1}},
      {"1.", {State::kMore, 2}},
      {"1.e", {State::kInvalid, 2}},
      {"1e+", {State::kMore, 3}},
      {"1e+}", {State::kInvalid, 3}},
      // Cut off, then broken.
      {"{\"drain\": tr", {State::kMore, 12}},
      {"{\"drain\": tru3", {State::kInvalid, 13}},
      {"{\"a\":1,}", {State::kInvalid, 7}},
      {"[1,]", {State::kInvalid, 3}},
      {"{\"a\" 1}", {State::kInvalid, 5}},
      {"{1:2}", {State::kInvalid, 1}},
      {"[1 2]", {State::kInvalid, 3}},
      {"{\"a\":1]", {State::kInvalid, 6}},
      {"\"a\x01\"", {State::kInvalid, 2}},
      {"\"\\x\"", {State::kInvalid, 2}},
      {"\"\\u12g4\"", {State::kInvalid, 5}},
      {"\"\\ud800\" ", {State::kDone, 8}},     // a lone surrogate is replaced, not refused
      {"\"\xff\xfe\" ", {State::kDone, 4}},      // so is bad UTF-8
      {"\x01", {State::kInvalid, 0}},
      {"\v{}", {State::kInvalid, 0}},           // not JSON white space
      {"}", {State::kInvalid, 0}},
      // Nesting: the reader's limit, exactly.
      {deep + std::string(10000, ']'), {State::kDone, 20000}},
      {deep + "[", {State::kInvalid, 10000}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text.substr(0, 40));
    EXPECT_EQ(scan(k.text), k.want);
    EXPECT_EQ(scan(k.text, 1), k.want) << "fed a byte at a time";
    EXPECT_EQ(read(k.text), k.want) << "the reader disagrees";
  }
}

TEST(ValueScanner, IgnoresBytesOnceDecided) {
  ValueScanner s;
  EXPECT_EQ(s.feed("{\"a\":"), State::kMore);
  EXPECT_EQ(s.feed("1}"), State::kDone);
  EXPECT_EQ(s.offset(), 7u);
  EXPECT_EQ(s.feed("garbage"), State::kDone);
  EXPECT_EQ(s.offset(), 7u);
}

// Random inputs built from JSON fragments, valid and not: the scanner, fed
// whole and in random pieces, must agree with the reader on every one.
TEST(ValueScanner, AgreesWithTheReaderOnRandomInput) {
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", " ", "\n", "\"k\"", "\"", "\\", "\\u", "\\u00e9", "\\ud83d\\ude00",
      "\\n", "\\q", "1", "0", "-", ".", "e", "E", "+", "12", "true", "tru", "false", "null", "nul", "x",
      "\x01", "\xc3\xa9", "\xff", "\t", "\"drain\"", "\"target_version\"", "\"v\"",
  };
  std::mt19937 rng(20260611);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 24);
  for (int round = 0; round < 30000; ++round) {
    std::string text;
    for (int n = len(rng); n > 0; --n) text += pieces[pick(rng)];
    const Verdict want = read(text);
    ASSERT_EQ(scan(text), want) << text;
    ValueScanner s;
    std::uniform_int_distribution<size_t> cut(1, 7);
    for (size_t at = 0; at < text.size();) {
      size_t n = std::min(cut(rng), text.size() - at);
      s.feed(std::string_view(text).substr(at, n));
      at += n;
    }
    ASSERT_EQ((Verdict{s.state(), s.offset()}), want) << "in pieces: " << text;
  }
}

}  // namespace
