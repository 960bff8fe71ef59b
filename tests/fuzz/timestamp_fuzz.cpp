// Fuzzes the RFC 3339 reader: whatever it accepts must be writable, and the
// written text must read back to the same instant and offset and be written
// identically again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/timestamp.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = lib::parseRFC3339(text);
  if (!t) {
    require(t.error().message().rfind("parsing time \"", 0) == 0, "errors quote the input");
    return 0;
  }
  require(t->nanos >= 0 && t->nanos < 1'000'000'000, "nanoseconds in range");
  auto written = lib::formatRFC3339(*t);
  require(written.has_value(), "an accepted timestamp can be written");
  auto back = lib::parseRFC3339(*written);
  require(back.has_value(), "the written text reads back");
  require(*back == *t && back->offsetSeconds == t->offsetSeconds, "same instant and offset");
  auto again = lib::formatRFC3339(*back);
  require(again.has_value() && *again == *written, "writing is stable");
  return 0;
}
