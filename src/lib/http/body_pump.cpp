#include "lib/http/body_pump.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "lib/http/compression.h"
#include "lib/http/exchange.h"

namespace lib::http::detail {

namespace asio = boost::asio;

namespace {

// The gzip framing around the deflate stream: header and trailer.
constexpr size_t kGzipFraming = 18;

}  // namespace

BodyPump::BodyPump(Setup setup, std::string prefix, std::unique_ptr<BodySource> source, bool gzipAllowed)
    : setup_(std::move(setup)),
      gzipAllowed_(gzipAllowed),
      hint_(prefix.size() + (source ? source->sizeHint() : 0)),
      source_(std::move(source)),
      parts_(source_ ? source_->parts() : 0),
      prefix_(std::move(prefix)) {
  // The coding is decided up front when the size allows; otherwise by the
  // first piece.
  if (!gzipAllowed_) {
    decided_ = true;
  } else if (hint_ > kCompressAbove) {
    decided_ = gzip_ = true;
  } else if (!source_) {
    decided_ = true;  // a buffered body no larger than the threshold
  }
}

BodyPump::~BodyPump() = default;

bool BodyPump::longerThan(size_t n) const {
  if (encodedBytes_ > n) return true;
  if (!decided_) return false;
  return gzip_ ? hint_ / gzip::kMaxRatio + kGzipFraming > n : hint_ > n;
}

std::optional<size_t> BodyPump::length() const {
  if (!complete_) return std::nullopt;
  return encodedBytes_;
}

void BodyPump::start(std::weak_ptr<void> owner, std::function<void()> changed, bool framingOnly) {
  if (started_ || cancelled_) return;
  started_ = true;
  framingOnly_ = framingOnly;
  owner_ = std::move(owner);
  changed_ = std::move(changed);
  refill();
}

void BodyPump::cancel() {
  cancelled_ = true;
  abandoned_.store(true);
  changed_ = nullptr;
  ready_.clear();
  early_.clear();
  opening_ = std::string();
  // The source (and what it holds) goes now unless a task is inside it; then
  // with that task.
  if (std::unique_lock lock(srcMu_, std::try_to_lock); lock) {
    source_.reset();
    prefix_ = std::string();
    srcDone_ = true;
  }
}

void BodyPump::take(size_t n) {
  n = std::min(n, ready_.size());
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(n));
  refill();
}

void BodyPump::refill() {
  if (!started_ || cancelled_ || failed_) return;
  // Until the coding is decided, and for the framing alone, one piece at a
  // time.
  const size_t window = !decided_ || framingOnly_ ? 1 : gzip_ ? kAheadGzip : kAhead;
  while (!sourceEnded_) {
    // Until the framing is known nothing can be sent, so what waits counts
    // only once it can: by then it is over kMaxUnchunkedBody bytes.
    const size_t waiting = sizeKnown(kMaxUnchunkedBody) ? early_.size() + ready_.size() : 0;
    if (out_ + waiting >= window) return;
    if (!post(decided_ && gzip_)) return;
  }
}

bool BodyPump::post(bool encode, std::optional<Opening> opening) {
  std::shared_ptr<void> keep = owner_.lock();
  if (!keep) return false;
  ++out_;
  auto self = shared_from_this();
  // Held apart from the task, so that a refused task loses nothing.
  auto input = std::make_shared<std::optional<Opening>>(std::move(opening));
  auto deliver = [self, keep](Made m) {
    asio::post(self->setup_.loop, [self, keep, m = std::move(m)]() mutable { self->arrived(std::move(m)); });
  };
  std::shared_ptr<InFlight> inFlight = setup_.inFlight;
  if (inFlight) inFlight->enter();  // before the task can run and leave
  bool taken = false;
  try {
    taken = setup_.pool->tryPost([self, input, encode, deliver, inFlight](bool run) {
      struct Leave {
        InFlight* counted;
        ~Leave() {
          if (counted) counted->leave();
        }
      } leave{inFlight.get()};
      if (run) deliver(self->make(encode, std::move(*input)));
    });
  } catch (const std::exception&) {  // no memory for the task: refused like a full pool
  }
  if (taken) return true;
  if (inFlight) inFlight->leave();
  if (out_ > 1 && !*input) {
    // Others are on their way; this piece waits for them.
    --out_;
    return false;
  }
  // Nothing of this body is on its way: the piece is made here, so that the
  // answer goes on when the pool has no room.
  deliver(make(encode, std::move(*input)));
  return true;
}

BodyPump::Made BodyPump::make(bool encode, std::optional<Opening> opening) {
  Made m;
  std::string plain;
  std::string before;  // what precedes the piece, for its compressor to refer back to
  std::shared_ptr<BodySource> apart;  // a source whose part this piece is
  size_t part = 0;
  try {
    if (opening) {
      plain = std::move(opening->bytes);
      m.index = opening->index;
      m.last = opening->last;
      m.opens = true;
    } else {
      std::lock_guard lock(srcMu_);
      if (srcDone_ || abandoned_.load()) {
        srcDone_ = true;
        source_.reset();
        m.none = true;
        return m;
      }
      m.index = made_++;
      m.opens = m.index == 0;
      try {
        if (prefixAt_ < prefix_.size()) {
          const size_t n = std::min(kSliceBytes, prefix_.size() - prefixAt_);
          plain.assign(prefix_, prefixAt_, n);
          prefixAt_ += n;
          if (prefixAt_ == prefix_.size()) {
            prefix_ = std::string();
            prefixAt_ = 0;
            m.last = !source_;
          }
        } else if (parts_ > 0) {
          // Made below, outside the lock, beside the other parts.
          apart = source_;
          part = part_++;
          m.last = part_ == parts_;
          if (part == 0 && encode) before = tail_;  // the end of a prefix, if any
        } else if (source_) {
          m.last = !source_->next(plain);
        } else {
          m.last = true;  // an empty body
        }
      } catch (...) {
        srcDone_ = true;
        source_.reset();
        throw;
      }
      if (m.last) {
        srcDone_ = true;
        source_.reset();
      }
      if (gzipAllowed_ && !apart) {
        if (encode) before = tail_;
        keepTail(plain);
      }
    }
    if (apart) apart->makePart(part, plain, encode && part > 0 ? &before : nullptr);
    if (encode) {
      m.encoded = true;
      m.crc = gzip::crc32(plain);
      m.plain = plain.size();
      if (m.opens) m.bytes.assign(gzip::header());
      gzip::deflatePiece(plain, m.last, m.bytes, before);
    } else {
      m.bytes = std::move(plain);
    }
  } catch (const std::exception& e) {
    m.fault = true;
    logPanic(setup_.peer, e.what());
  } catch (...) {
    m.fault = true;
    logPanic(setup_.peer, "unknown exception");
  }
  return m;
}

void BodyPump::keepTail(std::string_view plain) {
  if (plain.size() >= gzip::kWindow) {
    tail_.assign(plain.substr(plain.size() - gzip::kWindow));
    return;
  }
  tail_.append(plain);
  if (tail_.size() > gzip::kWindow) tail_.erase(0, tail_.size() - gzip::kWindow);
}

void BodyPump::arrived(Made m) {
  --out_;
  if (cancelled_) return;
  if (m.fault) {
    failed_ = true;
    if (changed_) changed_();
    return;
  }
  if (m.none) {
    sourceEnded_ = true;
    return;
  }
  if (m.last) sourceEnded_ = true;
  if (!decided_) {
    // The first pieces decide, once they hold more than the threshold or
    // the whole body: a larger body is encoded when it may be. What they
    // hold goes on as one piece in the place of the last of them.
    opening_ += m.bytes;
    if (!m.last && opening_.size() <= kCompressAbove) return refill();
    decided_ = true;
    gzip_ = gzipAllowed_ && opening_.size() > kCompressAbove;
    next_ = m.index;
    if (gzip_) {
      post(true, Opening{std::move(opening_), m.index, m.last});
      opening_ = std::string();
      refill();
      if (changed_) changed_();
      return;
    }
    m.bytes = std::move(opening_);
    opening_ = std::string();
  }
  const uint64_t index = m.index;
  early_.emplace(index, std::move(m));
  for (auto it = early_.find(next_); it != early_.end(); it = early_.find(next_)) {
    Made in = std::move(it->second);
    early_.erase(it);
    accept(std::move(in));
  }
  refill();
  if (changed_) changed_();
}

void BodyPump::accept(Made m) {
  ++next_;
  if (m.encoded) {
    crc_ = gzip::crc32Combine(crc_, m.crc, m.plain);
    plainBytes_ += m.plain;
    if (m.last) gzip::appendTrailer(m.bytes, crc_, plainBytes_);
  }
  encodedBytes_ += m.bytes.size();
  if (m.last) complete_ = true;
  if (!m.bytes.empty()) ready_.push_back(std::move(m.bytes));  // an empty chunk would end the body
}

std::shared_ptr<BodyPump> pumpFor(Exchange& ex, BodyPump::Setup setup) {
  const int code = ex.status();
  if (code < 200 || code == 204 || code == 304) {
    (void)ex.takeSource();
    return nullptr;
  }
  const Headers& h = ex.responseHeaders();
  // A coding of the handler's own, a length it promised, or a validator
  // that names these very bytes rule compression out.
  const bool gzipAllowed = acceptsGzip(ex.request().headers) && !h.has("Content-Encoding") && !h.has("ETag") &&
                           (ex.streamed() || !h.has("Content-Length"));
  if (!ex.streamed() && (!gzipAllowed || ex.responseBody().size() <= kCompressAbove)) return nullptr;
  return std::make_shared<BodyPump>(std::move(setup), ex.takeResponseBody(), ex.takeSource(), gzipAllowed);
}

void markGzip(Headers& h) {
  h.set("Content-Encoding", "gzip");
  auto vary = h.get("Vary");
  if (!vary) {
    h.set("Vary", "Accept-Encoding");
    return;
  }
  std::string_view list = *vary;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t == "*" || (t.size() == 15 && std::equal(t.begin(), t.end(), "accept-encoding", [](char x, char y) {
                       return std::tolower(static_cast<unsigned char>(x)) == y;
                     }))) {
      return;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  h.set("Vary", std::string(*vary) + ", Accept-Encoding");
}

}  // namespace lib::http::detail
