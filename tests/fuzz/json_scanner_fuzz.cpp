// Fuzzes the incremental value scanner against the reader: for any bytes,
// fed whole or in two pieces, the scanner must call the first value complete
// where the reader (told more input may follow) reads a value of that length,
// invalid where the reader stops with a syntax error at that offset, and
// unfinished where the reader finds the input cut off.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/json/reader.h"
#include "lib/json/scanner.h"

namespace {

using lib::json::ValueScanner;

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the input is cut in two.
  const size_t cut = data[0] % size;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  ValueScanner whole;
  whole.feed(text);
  ValueScanner split;
  split.feed(text.substr(0, std::min(cut, text.size())));
  split.feed(text.substr(std::min(cut, text.size())));
  require(whole.state() == split.state() && whole.offset() == split.offset(), "the pieces change the verdict");

  lib::json::Reader r(text, /*final=*/false);
  r.skipValue();
  auto st = r.status();
  switch (whole.state()) {
    case ValueScanner::State::kDone:
      require(st.has_value(), "complete for the scanner, not for the reader");
      require(r.offset() == whole.offset(), "the value ends elsewhere");
      break;
    case ValueScanner::State::kMore:
      require(!st && st.error().code() == lib::errc::kUnexpectedEOF, "unfinished for the scanner only");
      break;
    case ValueScanner::State::kInvalid: {
      require(!st && st.error().code() != lib::errc::kUnexpectedEOF, "invalid for the scanner only");
      size_t at = 0;
      require(std::sscanf(st.error().message().c_str(), "syntax error at offset %zu", &at) == 1 &&
                  at == whole.offset(),
              "invalid at another offset");
      break;
    }
  }
  return 0;
}
