// The body scanner that gathers a desired-state body against the decoder
// that reads it: they must agree on where the value ends and on what cannot
// become valid, or a handler would wait for bytes the loop did not gather.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "korvane/inventory.h"
#include "lib/json/scanner.h"

namespace {

using lib::json::ValueScanner;
using State = ValueScanner::State;

// Checks that the decoder, told the body may go on, agrees with the
// scanner's verdict on `text`.
void expectAgreement(const std::string& text) {
  ValueScanner scan;
  scan.feed(text);
  size_t consumed = 0;
  auto d = korvane::decodeDesired(text, /*final=*/false, &consumed);
  switch (scan.state()) {
    case State::kMore:
      ASSERT_FALSE(d) << text;
      EXPECT_TRUE(d.error().code() == lib::errc::kUnexpectedEOF || d.error().code() == lib::errc::kEOF)
          << text << ": " << d.error().message();
      break;
    case State::kDone:
      if (d) {
        EXPECT_EQ(consumed, scan.offset()) << text;
      } else {
        EXPECT_FALSE(d.error().message().starts_with("syntax error")) << text << ": " << d.error().message();
        EXPECT_NE(d.error().code(), lib::errc::kUnexpectedEOF) << text;
      }
      break;
    case State::kInvalid:
      ASSERT_FALSE(d) << text;
      EXPECT_TRUE(d.error().message().starts_with("syntax error at offset " + std::to_string(scan.offset()) + ":"))
          << text << ": " << d.error().message();
      break;
  }
}

TEST(DesiredBodyScan, AgreesWithTheDecoder) {
  const std::string cases[] = {
      "",
      "   ",
      "{}",
      "null",
      "{\"drain\": true} and then anything",
      "{\"target_version\": \"1.2\", \"reboot_at\": \"2026-06-01T00:00:00+02:00\"}",
      "{\"drain\": 1}",              // a wrong type: decoded to its end, refused by the handler
      "[1, 2]",                       // not an object
      "5",                            // a number: it may go on
      "5 ",
      "{\"drain\": tru",
      "{\"drain\": trux}",
      "{\"kiosk_url\": \"a\x01\"}",
      "{\"unknown\": {\"deep\": [1, {\"x\": null}]}, \"drain\": false}",
      "{\"a\":1,}",
      "{\"reboot_at\": \"not a time\"}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    expectAgreement(text);
  }
}

TEST(DesiredBodyScan, AgreesWithTheDecoderOnRandomBodies) {
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", " ", "\"drain\"", "\"target_version\"", "\"kiosk_url\"", "\"reboot_at\"",
      "\"updated_by\"", "\"x\"", "true", "false", "null", "1", "-2.5e3", "0", "\"2026-06-01T00:00:00Z\"",
      "\"v\\u00e9\"", "\"\\q\"", "tr", "\"", "\x02", "x",
  };
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 16);
  for (int round = 0; round < 20000; ++round) {
    std::string text = "{";
    for (int n = len(rng); n > 0; --n) text += pieces[pick(rng)];
    expectAgreement(text);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
