// Fuzzes the HTTP/1.x request parser two ways:
//  - fed in pieces (cut where the input's first byte says, and one byte at a
//    time) it comes to exactly what it comes to fed at once, also under
//    small limits;
//  - fed at once it agrees with the rules of the Beast-based session, field
//    for field and byte for byte, except where we chose otherwise (see
//    support/h1_reference.h).
// The first byte seeds the cuts; the rest is the request text.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../support/h1_reference.h"

namespace {

void require(bool ok, const char* what, const std::string& detail) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %s\n%s\n", what, detail.c_str());
    std::abort();
  }
}

bool same(const h1ref::Outcome& a, const h1ref::Outcome& b) { return a == b && a.fault == b.fault; }

void splitsAgree(std::string_view text, const std::vector<size_t>& cuts, lib::http::H1Limits limits) {
  h1ref::Outcome whole = h1ref::ours(text, limits);
  h1ref::Outcome cut = h1ref::ours(text, limits, 0, cuts);
  require(same(whole, cut), "cut pieces parse as the whole",
          "whole: " + h1ref::describe(whole) + "\ncut:   " + h1ref::describe(cut));
  h1ref::Outcome bytes = h1ref::ours(text, limits, 1);
  require(same(whole, bytes), "single bytes parse as the whole",
          "whole: " + h1ref::describe(whole) + "\nbytes: " + h1ref::describe(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0];
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<size_t> cuts;
  for (size_t at = 0;;) {
    seed = seed * 1103515245u + 12345u;
    at += 1 + (seed >> 16) % 23;
    if (at >= text.size()) break;
    cuts.push_back(at);
  }
  splitsAgree(text, cuts, {});
  lib::http::H1Limits small;
  small.maxHead = 96;
  small.maxChunkLine = 12;
  small.maxTrailer = 40;
  splitsAgree(text, cuts, small);

  h1ref::Outcome mine = h1ref::ours(text);
  std::string diff = h1ref::mismatch(text, mine);
  require(diff.empty(), "agrees with the rules before", "text: " + h1ref::printable(text, 600) + "\n" + diff);
  return 0;
}
