// Fuzzes the string escapes of the writer against the reader's decoding:
// any bytes, written as a JSON string, read back to the same bytes with each
// byte of invalid UTF-8 replaced by U+FFFD, and that text is a fixed point.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/reader.h"
#include "lib/json/text.h"
#include "lib/json/writer.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

// `s` with every byte that is not part of well-formed UTF-8 replaced.
std::string sanitized(std::string_view s) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    size_t n = *p < 0x80 ? 1 : lib::json::detail::utf8SequenceLength(p, end);
    if (n == 0) {
      out += lib::json::detail::kReplacementUTF8;
      ++p;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

std::string readBack(const std::string& json) {
  lib::json::Reader r(json);
  std::string out;
  require(r.peek() == lib::json::Kind::kString, "a written string reads as a string");
  require(r.readString(out), "a written string decodes");
  r.expectEnd();
  require(r.status().has_value(), "nothing follows the string");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string json;
  lib::json::appendQuoted(json, s);
  for (unsigned char c : json) {
    require(c >= 0x20, "no raw control characters in written text");
    require(c != '<' && c != '>' && c != '&', "HTML-sensitive characters are escaped");
  }
  const std::string back = readBack(json);
  require(back == sanitized(s), "reads back with invalid bytes replaced");
  std::string again;
  lib::json::appendQuoted(again, back);
  require(readBack(again) == back, "decoded text is a fixed point");

  // The same bytes read as JSON string content must not break the reader.
  const std::string raw = "\"" + std::string(s) + "\"";
  lib::json::Reader r(raw);
  std::string out;
  if (r.peek() == lib::json::Kind::kString) r.readString(out);
  return 0;
}
