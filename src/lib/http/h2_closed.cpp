/*
 * Remembers closed stream ids in ascending order and follows the client's bytes frame by frame.
 * scan() keeps its place between calls, so the input may be cut at any byte. The id it yields at a
 * DATA header is the kind of key frameOnClosed() searches for.
 */
#include "lib/http/h2_closed.h"

#include <algorithm>

namespace lib::http::detail {

void ClosedStreams::closed(int32_t id, bool clientDone) {
  // Identifiers only go up, so the record stays in order.
  if (!entries_.empty() && entries_.back().id >= id) return;
  // Drops the 128 oldest at once, so the shift is not paid on each close.
  if (entries_.size() == kKept) entries_.erase(entries_.begin(), entries_.begin() + kKept / 2);
  entries_.push_back({id, clientDone});
}

bool ClosedStreams::frameOnClosed(int32_t id) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, int32_t want) { return e.id < want; });
  if (it == entries_.end() || it->id != id || !it->clientDone) return false;
  it->clientDone = false;  // answered once
  return true;
}

FrameCursor::Stop FrameCursor::scan(std::span<const uint8_t> in) {
  constexpr uint8_t kData = 0;
  size_t i = 0;
  while (i < in.size()) {
    const size_t left = in.size() - i;
    if (prefaceLeft_ > 0) {
      const size_t k = std::min(prefaceLeft_, left);
      prefaceLeft_ -= k;
      i += k;
    } else if (payloadLeft_ > 0) {
      const size_t k = std::min(payloadLeft_, left);
      payloadLeft_ -= k;
      i += k;
    } else if (have_ == kHeader - 1 && header_[3] == kData && !stopped_) {
      // Makes the next call take this byte as the header's ninth instead of stopping again.
      stopped_ = true;
      const uint32_t id = (uint32_t{header_[5]} << 24 | uint32_t{header_[6]} << 16 | uint32_t{header_[7]} << 8 |
                           uint32_t{in[i]}) &
                          0x7fffffffu;
      return {i, static_cast<int32_t>(id)};
    } else {
      stopped_ = false;
      header_[have_++] = in[i++];
      if (have_ == kHeader) {
        have_ = 0;
        // Length bytes 0, 1, 2 give 258; with a length of 0 the next byte starts another header.
        payloadLeft_ = size_t{header_[0]} << 16 | size_t{header_[1]} << 8 | size_t{header_[2]};
      }
    }
  }
  return {i, std::nullopt};
}

}  // namespace lib::http::detail
