// Fuzzes the JSON reader through the inventory and desired-state decoders.
//
// Beyond not crashing, it checks the decoders' promises: an inventory that
// decodes can be written, and its text decodes to an equal inventory and is
// written the same way again; a desired state decoded from a partial input is
// what the final input gives too; the consumed prefix alone decodes the same;
// and a decoded desired state survives a write and a read. Each host's text
// written by direct appends is the writer's layout of it, and an inventory
// cut into pieces where a member may begin decodes, when every piece
// decodes, to what the whole text decodes to.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <optional>
#include <utility>
#include <vector>

#include "korvane/inventory.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
  }
}

void checkHostTexts(const korvane::Inventory& items) {
  for (const auto& [serial, h] : items) {
    if (!h) continue;
    lib::json::Writer w;
    korvane::writeHost(w, *h);
    auto want = std::move(w).finish();
    auto got = korvane::encodeHost(*h);
    require(want.has_value() == got.has_value(), "direct appends fail where the writer fails");
    if (want) require(*want == *got, "direct appends give the writer's layout");
  }
}

using Entries = std::vector<std::pair<std::string, std::optional<korvane::Host>>>;

// The pieces of `text` cut before each of the first few commas that start a
// line of two spaces and a quotation mark, decoded one by one; nullopt when
// one of them does not decode.
std::optional<Entries> decodeInPieces(std::string_view text) {
  std::vector<size_t> cuts;
  for (size_t at = text.find(",\n  \""); at != std::string_view::npos && cuts.size() < 4;
       at = text.find(",\n  \"", at + 1))
    cuts.push_back(at);
  Entries out;
  auto sink = [&](std::string_view serial, std::optional<korvane::Host>&& h, size_t) {
    out.emplace_back(std::string(serial), std::move(h));
  };
  size_t begin = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t end = i < cuts.size() ? cuts[i] : text.size();
    if (!korvane::decodeInventoryPiece(text.substr(begin, end - begin), i == 0, i == cuts.size(), sink))
      return std::nullopt;
    begin = end + 1;
  }
  return out;
}

void checkPieces(std::string_view text) {
  auto pieces = decodeInPieces(text);
  if (!pieces) return;
  Entries whole;
  auto r = korvane::decodeInventoryEach(text, [&](std::string_view serial, std::optional<korvane::Host>&& h, size_t) {
    whole.emplace_back(std::string(serial), std::move(h));
  });
  require(r.has_value(), "pieces that decode are a whole that decodes");
  require(*pieces == whole, "pieces decode to what the whole decodes to");
}

void checkInventory(std::string_view text) {
  checkPieces(text);
  auto items = korvane::decodeInventory(text);
  if (!items) return;
  checkHostTexts(*items);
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
