// Fuzzes the JSON reader through the inventory and desired-state decoders.
//
// Beyond not crashing, it checks the decoders' promises: an inventory that
// decodes can be written, and its text decodes to an equal inventory and is
// written the same way again; a desired state decoded from a partial input is
// what the final input gives too; the consumed prefix alone decodes the same;
// and a decoded desired state survives a write and a read.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvane/inventory.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

void checkInventory(std::string_view text) {
  auto items = korvane::decodeInventory(text);
  if (!items) return;
  auto encoded = korvane::encodeInventory(*items);
  require(encoded.has_value(), "a decoded inventory can be written");
  auto again = korvane::decodeInventory(*encoded);
  require(again.has_value(), "a written inventory decodes");
  require(*again == *items, "a written inventory decodes to the same records");
  auto encodedAgain = korvane::encodeInventory(*again);
  require(encodedAgain.has_value() && *encodedAgain == *encoded, "writing is stable");
}

void checkDesired(std::string_view text) {
  size_t consumedFinal = 0, consumedPartial = 0;
  auto final = korvane::decodeDesired(text, true, &consumedFinal);
  auto partial = korvane::decodeDesired(text, false, &consumedPartial);
  if (partial) {
    require(final.has_value() && *final == *partial && consumedFinal == consumedPartial,
            "a value complete in a partial input is the same in the final input");
  } else if (partial.error().code() != lib::errc::kEOF && partial.error().code() != lib::errc::kUnexpectedEOF) {
    require(!final.has_value(), "an error that more input cannot fix holds for the final input");
  }
  if (!final) return;
  require(consumedFinal <= text.size(), "consumed lies within the input");
  size_t consumedPrefix = 0;
  auto prefix = korvane::decodeDesired(text.substr(0, consumedFinal), true, &consumedPrefix);
  require(prefix.has_value() && *prefix == *final && consumedPrefix == consumedFinal,
          "the consumed prefix decodes the same on its own");

  lib::json::Writer w;
  korvane::writeDesired(w, *final);
  auto encoded = std::move(w).finish();
  require(encoded.has_value(), "a decoded desired state can be written");
  auto back = korvane::decodeDesired(*encoded, true);
  require(back.has_value() && *back == *final, "a written desired state reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkInventory(text);
  checkDesired(text);
  return 0;
}
