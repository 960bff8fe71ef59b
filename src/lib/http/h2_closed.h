// What an HTTP/2 connection remembers of the streams it closed, so that a
// client sending on one after its END_STREAM or its reset hears STREAM_CLOSED
// (RFC 9113, 5.1), without nghttp2 keeping the closed streams themselves:
// it would keep as many as MAX_CONCURRENT_STREAMS of them (about 240 bytes
// each, and a stream table that never empties) for the connection's whole
// life, idle or not.
//
// ClosedStreams is the record: the streams closed since the connection was
// last idle, and whether the client was done sending on each. It is emptied
// when the connection falls idle; frames on a stream closed before that are
// let go, as they are on a stream the client may have sent to before it
// learnt of our reset.
//
// nghttp2 shows every frame header to the connection (on_begin_frame) but
// that of a DATA frame it ignores, one on a stream that is not open; the
// FrameCursor finds those in the bytes the client sends, so that the
// connection can hand the session the bytes before such a header, see the
// header, and then go on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lib::http::detail {

class ClosedStreams {
 public:
  // At most this many are remembered, the newest.
  static constexpr size_t kKept = 256;

  // Stream `id` closed; `clientDone` when the client had ended it or reset it.
  void closed(int32_t id, bool clientDone);
  // The client sent a frame on stream `id`, which is not open: true when
  // that is to be answered STREAM_CLOSED (the first such frame of a stream
  // the client was done with).
  bool frameOnClosed(int32_t id);
  // The connection is idle: everything is forgotten, memory included.
  void forget() { std::vector<Entry>().swap(entries_); }

 private:
  struct Entry {
    int32_t id;
    bool clientDone;
  };
  std::vector<Entry> entries_;  // ascending ids
};

class FrameCursor {
 public:
  struct Stop {
    size_t at;  // bytes of the input before the stop
    std::optional<int32_t> dataStream;  // set when a DATA frame's header ends at `at`
  };
  // Follows the client's bytes (the connection preface, then frames): takes
  // all of `in`, or stops before the last byte of a DATA frame's header, so
  // that the session has had every frame before it whole and none of this
  // one. Called again with the rest, it goes on from there.
  Stop scan(std::span<const uint8_t> in);

 private:
  static constexpr size_t kPreface = 24;
  static constexpr size_t kHeader = 9;
  size_t prefaceLeft_ = kPreface;
  std::array<uint8_t, kHeader> header_{};
  size_t have_ = 0;          // bytes of header_ read
  size_t payloadLeft_ = 0;   // of the current frame
  bool stopped_ = false;     // the last scan stopped before the byte at hand
};

}  // namespace lib::http::detail
