/*
 * Does the accounting that bounds decoded header data and detects skipped stream ids. A block is
 * metered field by field. Bytes charged through a HeaderCharge count against a shared HeaderBudget
 * until the charge is released.
 */
#include "lib/http/h2_limits.h"

#include <algorithm>

namespace lib::http::detail {

HeaderBlockMeter::Verdict HeaderBlockMeter::field(size_t bytes) {
  decoded_ += bytes;
  counted_ += bytes + 32;
  // A 100-byte block may decode to 8192 + 1600 = 9792 bytes.
  if (decoded_ > kFreeDecoded + kDecodedPerByte * wire_ || counted_ > kRefusedAtLimits * limit_) {
    return Verdict::kRefuse;
  }
  return counted_ > limit_ ? Verdict::kOverLimit : Verdict::kWithin;
}

bool HeaderBudget::take(size_t n) {
  size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting cannot wrap for a huge n; a failed exchange reloads held, and the test runs
    // again.
    if (n > limit_ - std::min(held, limit_)) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

HeaderCharge& HeaderCharge::operator=(HeaderCharge&& o) noexcept {
  if (this != &o) {
    // Must precede the move, while budget_ still points to the budget that was charged.
    release();
    budget_ = std::move(o.budget_);
    held_ = std::exchange(o.held_, 0);
  }
  return *this;
}

bool HeaderCharge::take(size_t n) {
  if (!budget_) return true;
  if (!budget_->take(n)) return false;
  held_ += n;
  return true;
}

void HeaderCharge::release() {
  if (budget_ && held_ > 0) budget_->give(held_);
  held_ = 0;
}

bool ClientStreamIds::onHeaders(int32_t id) {
  if (id <= 0 || id % 2 == 0) return true;  // not the client's to open; the session says so
  if (id >= next_) {
    if (id > next_) {
      if (gaps_.size() == kMaxGaps) gaps_.erase(gaps_.begin());
      // With next_ at 5, id 11 records 5 to 9, then next_ becomes 13.
      gaps_.emplace_back(static_cast<int32_t>(next_), id - 2);
    }
    next_ = int64_t{id} + 2;
    return true;
  }
  // The first range that ends at or above `id`.
  auto it = std::lower_bound(gaps_.begin(), gaps_.end(), id,
                             [](const std::pair<int32_t, int32_t>& g, int32_t v) { return g.second < v; });
  return it == gaps_.end() || id < it->first;
}

}  // namespace lib::http::detail
