// Fuzzes the HTTP/1.x request parser three ways:
//  - fed in pieces (cut where the input's first byte says, and one byte at a
//    time) it comes to exactly what it comes to fed at once, also under
//    small limits;
//  - fed at once with a cap on the body bytes of a step (from the first
//    byte), every piece keeps to the cap and the outcome is the same;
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

// Feeds `text` at once, each step's body held to `cap` bytes: same status,
// body, completion and bytes taken as without the cap.
void capAgrees(std::string_view text, uint64_t cap) {
  using lib::http::H1Parser;
  h1ref::Outcome whole = h1ref::ours(text);
  H1Parser p;
  std::string_view in = text;
  std::string body;
  int status = 0;
  size_t taken = 0;
  for (;;) {
    auto s = p.feed(in, cap);
    in.remove_prefix(s.consumed);
    taken += s.consumed;
    if (s.event == H1Parser::Event::kError) {
      status = s.status;
      break;
    }
    if (s.event == H1Parser::Event::kBody) {
      require(!s.body.empty() && s.body.size() <= cap, "body pieces keep to the cap",
              "cap " + std::to_string(cap) + ", piece of " + std::to_string(s.body.size()));
      body.append(s.body);
    }
    if (s.event == H1Parser::Event::kNeedMore || p.done()) break;
  }
  std::string detail = "cap " + std::to_string(cap) + "\ntext: " + h1ref::printable(text, 600) +
                       "\nwhole: " + h1ref::describe(whole);
  require(status == whole.status && body == whole.body && p.done() == whole.complete &&
              (!p.done() || taken == whole.consumed),
          "a body cap changes only the pieces", detail);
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

  capAgrees(text, 1 + data[0] % 17);

  h1ref::Outcome mine = h1ref::ours(text);
  std::string diff = h1ref::mismatch(text, mine);
  require(diff.empty(), "agrees with the rules before", "text: " + h1ref::printable(text, 600) + "\n" + diff);
  return 0;
}
