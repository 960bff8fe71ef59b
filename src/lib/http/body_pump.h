// An answer body on its way out in pieces, for HTTP/1.x and HTTP/2 alike:
// a handler's BodySource (or a large buffered body, cut into slices) made
// into pieces on the handler pool a few pieces ahead of the client, each
// gzip-encoded there when the answer is, and handed to the connection in
// order on its loop.
//
// Bounded by construction: at most a window of pieces (kAhead, kAheadGzip)
// is being made or waits to be sent, whatever the body's size and however
// slowly the client reads, and a new piece is asked for only when one has
// gone out. (Before the answer's framing is known, pieces are made until
// they hold more than kMaxUnchunkedBody bytes, or the whole body.) No thread
// is held while the client reads: each piece is one short pool task.
//
// The loop does only the ordering and the framing; the CPU of making and
// compressing goes to the pool. The parts of a source that makes them apart
// are made several at once; the pieces of one gzip answer are compressed
// several at a time, each against the bytes before it, and joined into one
// gzip member (compression.h). When the pool has no room and nothing of
// this body is on its way, one piece is made on the loop instead, so a full
// pool slows an answer down but never stalls it.
//
// Threading: everything here belongs to the connection's loop, but for the
// tasks, which touch the source (one at a time, under a lock, unless it
// makes its parts apart) and the piece they make.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "lib/http/handler_pool.h"
#include "lib/http/http.h"

namespace lib::http::detail {

class BodyPump : public std::enable_shared_from_this<BodyPump> {
 public:
  // Pieces being made or waiting to be sent, plain and gzip-encoded.
  static constexpr size_t kAhead = 4;
  static constexpr size_t kAheadGzip = 8;
  // The slices a buffered body is cut into.
  static constexpr size_t kSliceBytes = 64 * 1024;

  struct Setup {
    boost::asio::any_io_executor loop;
    std::shared_ptr<HandlerPool> pool;
    std::shared_ptr<InFlight> inFlight;  // counts the pool tasks
    std::string peer;                    // names the client in the fault log line
  };

  // The body is `prefix` followed by `source`'s pieces (`source` may be
  // null). With `gzipAllowed` (the client accepts gzip and the answer may
  // be encoded), a body larger than kCompressAbove is gzip-encoded; whether
  // it is shows in gzip() once decided() is true, which for a body whose
  // size hint does not settle it is once its first pieces hold more than
  // kCompressAbove bytes, or all of it.
  BodyPump(Setup setup, std::string prefix, std::unique_ptr<BodySource> source, bool gzipAllowed);
  ~BodyPump();
  BodyPump(const BodyPump&) = delete;
  BodyPump& operator=(const BodyPump&) = delete;

  // Starts making pieces. `changed` is called on the loop, never from
  // inside a call to the pump, whenever a piece arrived, the coding was
  // decided, or the body ended or failed. `owner` (the connection) is kept
  // alive while a piece is being made, which is when the connection waits
  // for nothing else. With `framingOnly` (a HEAD request), pieces are made
  // one at a time, since the pump is cancelled as soon as sizeKnown().
  void start(std::weak_ptr<void> owner, std::function<void()> changed, bool framingOnly = false);
  // Makes no more pieces and calls `changed` no more; tasks still out end
  // without effect. The source goes once the last of them has.
  void cancel();

  bool decided() const { return decided_; }
  bool gzip() const { return gzip_; }
  // Making a piece failed (the source threw): the answer cannot be finished.
  bool failed() const { return failed_; }
  // Every piece of the (encoded) body has arrived.
  bool complete() const { return complete_; }
  // The encoded body is sure to be longer than `n` bytes.
  bool longerThan(size_t n) const;
  // Whether the answer's framing can be chosen: the coding is decided, and
  // either the whole body is in hand or it is sure to be longer than `n`.
  bool sizeKnown(size_t n) const { return decided_ && (complete_ || longerThan(n)); }
  // The encoded body's length, once complete.
  std::optional<size_t> length() const;

  // Pieces that arrived, in order, not yet taken; references stay valid
  // until taken.
  size_t ready() const { return ready_.size(); }
  const std::string& piece(size_t i) const { return ready_[i]; }
  // The first `n` ready pieces were sent: they go, and more are made.
  void take(size_t n);
  // Every piece was taken.
  bool finished() const { return complete_ && ready_.empty(); }

 private:
  // A piece as a task made it.
  struct Made {
    uint64_t index = 0;
    std::string bytes;    // encoded (or plain) bytes
    uint32_t crc = 0;     // of the plain bytes, when encoded
    uint64_t plain = 0;   // plain length, when encoded
    bool last = false;    // the body ends with it
    bool opens = false;   // the first piece of a gzip member: the header goes first
    bool none = false;    // the source had ended: nothing made
    bool fault = false;
    bool encoded = false;
  };

  void refill();
  // The opening of a body whose coding was decided after its first pieces
  // were made: those pieces as one, to be encoded in the place of the last
  // of them.
  struct Opening {
    std::string bytes;
    uint64_t index = 0;
    bool last = false;
  };
  // Makes the next piece, or encodes `opening`, on a pool thread when there
  // is room; false when it has to wait.
  bool post(bool encode, std::optional<Opening> opening = std::nullopt);
  Made make(bool encode, std::optional<Opening> opening);
  void keepTail(std::string_view plain);
  void arrived(Made m);
  void accept(Made m);

  Setup setup_;
  const bool gzipAllowed_;
  const size_t hint_;

  // The task side: guarded by srcMu_.
  std::mutex srcMu_;
  std::shared_ptr<BodySource> source_;  // shared with the tasks making its parts
  const size_t parts_;                  // source_->parts(), 0 for a sequential source
  size_t part_ = 0;                     // the next part to make
  std::string prefix_;
  size_t prefixAt_ = 0;
  uint64_t made_ = 0;  // pieces taken from the prefix and the source
  bool srcDone_ = false;
  // The last bytes made (up to a deflate window), which the next piece of a
  // gzip answer is compressed against.
  std::string tail_;
  std::atomic<bool> abandoned_{false};  // cancelled: tasks take nothing more from the source

  // The loop side.
  std::weak_ptr<void> owner_;
  std::function<void()> changed_;
  bool started_ = false;
  bool framingOnly_ = false;
  bool cancelled_ = false;
  bool decided_ = false;
  bool gzip_ = false;
  bool failed_ = false;
  bool sourceEnded_ = false;  // a task saw the last piece or found none
  bool complete_ = false;
  size_t out_ = 0;              // tasks on their way
  uint64_t next_ = 0;           // index of the next piece to accept
  std::map<uint64_t, Made> early_;  // pieces that arrived ahead of their turn
  std::deque<std::string> ready_;
  std::string opening_;  // plain bytes made before the coding was decided
  size_t encodedBytes_ = 0;  // accepted so far, gzip framing included
  uint32_t crc_ = 0;
  uint64_t plainBytes_ = 0;
};

class Exchange;

// The pump for the answer a handler left in `ex`, when it needs one: a
// streamed body, or a buffered one larger than kCompressAbove that the
// client accepts gzip for (HEAD included: its headers follow from what the
// body compresses to). Takes the body and the source out of `ex`. Null when
// the answer goes out as buffered, and for a status that has no body.
std::shared_ptr<BodyPump> pumpFor(Exchange& ex, BodyPump::Setup setup);

// Marks the answer gzip-encoded: Content-Encoding, and Accept-Encoding in
// Vary (added to what the handler set, unless it is there or Vary is "*").
void markGzip(Headers& h);

}  // namespace lib::http::detail
