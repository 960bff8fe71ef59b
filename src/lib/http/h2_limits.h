// What one HTTP/2 client can make its connection decode and hold, and the
// stream identifiers the client has used up.
//
// Header blocks. HPACK lets a client name a table entry of up to 4 KiB with
// one byte, so neither the work of decoding a block nor what the decoded
// fields hold is bounded by what was sent. A HeaderBlockMeter keeps each
// block's decoding in step with its bytes. A request keeps its decoded
// fields for as long as it lives: each stream is bounded by the header block
// limit on its own, and a HeaderBudget bounds all the streams of one
// connection together, each stream holding a HeaderCharge against it for the
// fields it keeps.
//
// Stream identifiers. A client opens streams in increasing order and may pass
// identifiers over; one passed over is closed for good (RFC 9113, 5.1.1), so
// HEADERS naming it is a connection error, while HEADERS naming a stream that
// was opened (trailers that crossed our reset on the wire) is not. nghttp2
// keeps no record of identifiers it never saw, so it cannot tell the two
// apart and ignores both; ClientStreamIds keeps that record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace lib::http::detail {

// One header block as it arrives: the bytes of its frames so far, and what
// its fields decode to. nghttp2 checks every field it hands over byte by
// byte, so decoding work must follow what the client sent: a block whose
// fields run far ahead of its bytes (one byte naming a 4 KiB table entry,
// again and again) is refused as soon as that shows, and so is one that runs
// far past the limit.
class HeaderBlockMeter {
 public:
  // Names and values a block may decode to whatever its size on the wire:
  // the decoder's table holds at most 4 KiB of them and the static table
  // about 1.3 KiB, so a request naming every entry of both once fits.
  static constexpr size_t kFreeDecoded = 8 * 1024;
  // Beyond that, bytes of names and values per byte received. A literal
  // decodes to at most 8/5 of its bytes (Huffman); one that takes its name
  // from a table entry to 10 for the longest static name and a one-byte
  // value.
  static constexpr size_t kDecodedPerByte = 16;
  // Past the limit, the block is still decoded to its end (to be answered
  // 431) up to this many times the limit.
  static constexpr size_t kRefusedAtLimits = 2;

  enum class Verdict {
    kWithin,     // keep the field
    kOverLimit,  // past the limit: keep nothing more
    kRefuse,     // refuse the block now
  };

  // `limit` as SETTINGS_MAX_HEADER_LIST_SIZE counts: name, value and 32 for
  // each field.
  explicit HeaderBlockMeter(size_t limit) : limit_(limit) {}

  // A HEADERS frame of `frameBytes` starts a block; each CONTINUATION adds to it.
  void begin(size_t frameBytes) {
    wire_ = frameBytes;
    decoded_ = 0;
    counted_ = 0;
  }
  void more(size_t frameBytes) { wire_ += frameBytes; }
  // The next field, whose name and value are `bytes` long.
  Verdict field(size_t bytes);

 private:
  const size_t limit_;
  size_t wire_ = 0;
  size_t decoded_ = 0;  // names and values
  size_t counted_ = 0;  // as the limit counts
};

// Decoded header bytes that the streams of one connection hold, counted as
// SETTINGS_MAX_HEADER_LIST_SIZE counts them (name, value and 32 per field).
// A stream may outlive its connection's loop work (a handler still runs), so
// the count is atomic.
class HeaderBudget {
 public:
  explicit HeaderBudget(size_t limit) : limit_(limit) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // Takes `n` bytes; false, taking nothing, when they would pass the limit.
  bool take(size_t n);
  void give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// What one stream holds of its connection's budget; given back when the
// stream goes. An unbound charge takes nothing and refuses nothing.
class HeaderCharge {
 public:
  HeaderCharge() = default;
  explicit HeaderCharge(std::shared_ptr<HeaderBudget> budget) : budget_(std::move(budget)) {}
  ~HeaderCharge() { release(); }
  HeaderCharge(HeaderCharge&& o) noexcept : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
  HeaderCharge& operator=(HeaderCharge&& o) noexcept;
  HeaderCharge(const HeaderCharge&) = delete;
  HeaderCharge& operator=(const HeaderCharge&) = delete;

  // False when the connection's budget cannot spare `n` more bytes.
  bool take(size_t n);
  size_t held() const { return held_; }

 private:
  void release();

  std::shared_ptr<HeaderBudget> budget_;
  size_t held_ = 0;
};

// The client-initiated (odd) stream identifiers that HEADERS frames have
// named on one connection: the highest, and the ranges below it that were
// passed over. Only the most recent kMaxGaps ranges are kept, so a client that
// skips identifiers all the time costs a fixed amount; a HEADERS frame naming
// an identifier of a range forgotten is left to the session, which ignores it.
class ClientStreamIds {
 public:
  static constexpr size_t kMaxGaps = 32;

  // Records a HEADERS frame on stream `id`. False when `id` is one the
  // client passed over: a new stream below one already opened.
  bool onHeaders(int32_t id);

 private:
  int64_t next_ = 1;  // the lowest identifier the client has not reached
  // Passed-over ranges [first, last], ascending.
  std::vector<std::pair<int32_t, int32_t>> gaps_;
};

}  // namespace lib::http::detail
