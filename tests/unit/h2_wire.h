// HTTP/2 by hand for tests that send what a well-behaved client would not:
// frames built byte by byte, header blocks encoded by hand (so a test decides
// exactly what goes into the peer's HPACK table and what refers to it), and a
// client over TLS that keeps every frame the server sends, decoding response
// header blocks with nghttp2's own inflater. Also a probe that measures how
// long /healthz takes on a connection of its own.
#pragma once

#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tls_test_util.h"

namespace h2wire {

using namespace tlstest;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum Type : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
enum Flag : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };
constexpr size_t kMaxFrame = 16384;  // SETTINGS_MAX_FRAME_SIZE unless raised

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline uint32_t readBe32(std::string_view p) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

inline std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  f += be32(stream);
  f.append(payload);
  return f;
}
inline std::string rstStream(uint32_t stream, uint32_t code) { return frame(kRstStream, 0, stream, be32(code)); }
inline std::string windowUpdate(uint32_t stream, uint32_t n) { return frame(kWindowUpdate, 0, stream, be32(n)); }
inline std::string data(uint32_t stream, std::string_view bytes, bool end) {
  return frame(kData, end ? kEndStream : 0, stream, bytes);
}

// A header block as one HEADERS frame and as many CONTINUATION frames as it
// takes at `maxFrame` bytes each; without `endHeaders` the block goes on in
// frames still to come.
inline std::string headers(uint32_t stream, std::string_view block, bool endStream, size_t maxFrame = kMaxFrame,
                           bool endHeaders = true) {
  std::string out;
  size_t at = 0;
  do {
    std::string_view part = block.substr(at, maxFrame);
    at += part.size();
    const bool last = at >= block.size();
    const uint8_t type = out.empty() ? kHeaders : kContinuation;
    const uint8_t flags = (last && endHeaders ? kEndHeaders : 0) | (type == kHeaders && endStream ? kEndStream : 0);
    out += frame(type, flags, stream, part);
  } while (at < block.size());
  return out;
}

// HPACK representations (RFC 7541), never Huffman-coded.
namespace hpack {
inline std::string integer(uint8_t prefixBits, uint8_t pattern, size_t v) {
  const size_t max = (size_t{1} << prefixBits) - 1;
  std::string out;
  if (v < max) {
    out.push_back(static_cast<char>(pattern | v));
    return out;
  }
  out.push_back(static_cast<char>(pattern | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}
inline std::string str(std::string_view s) { return integer(7, 0x00, s.size()) + std::string(s); }
// A field of the static or dynamic table, by index.
inline std::string indexed(size_t index) { return integer(7, 0x80, index); }
// A literal value for the name of table entry `nameIndex`, not added to the table.
inline std::string literal(size_t nameIndex, std::string_view value) { return integer(4, 0x00, nameIndex) + str(value); }
// A literal field, not added to the table.
inline std::string literal(std::string_view name, std::string_view value) {
  return std::string(1, '\0') + str(name) + str(value);
}
// A literal field that the decoder adds to its table, as entry 62 (the
// newest).
inline std::string literalIndexed(std::string_view name, std::string_view value) {
  return std::string(1, '\x40') + str(name) + str(value);
}
// The request's pseudo-header fields; leaves the decoder's table alone.
inline std::string request(std::string_view method, std::string_view path) {
  return literal(2, method) + indexed(7) /* :scheme https */ + literal(4, path) + literal(1, "127.0.0.1");
}
}  // namespace hpack

// The newest dynamic table entry; what one byte, indexed(kNewest), names.
constexpr size_t kNewest = 62;

struct Frame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// One HTTP/2 connection over TLS with the client certificate of `c`: the
// preface and an empty SETTINGS go out at once, and everything the server
// sends is kept. As frames are read, the server's SETTINGS are acknowledged
// and the DATA it sends is given back in WINDOW_UPDATEs, so a test that
// leaves a header block unfinished must not read anything that would make
// the client answer before the block ends.
class Client {
 public:
  Client(unsigned short port, const Certs& c)
      : tls_(port, {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .alpn = {"h2"}}) {
    nghttp2_hd_inflate_new(&inflater_);
    if (tls_.connected()) send(std::string(kPreface) + frame(kSettings, 0, 0, ""));
  }
  ~Client() { nghttp2_hd_inflate_del(inflater_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return tls_.connected() && tls_.alpn() == "h2"; }
  bool send(std::string_view bytes) { return tls_.write(bytes); }

  // Reads until `done()` holds, the connection ends or `timeout` passes;
  // whether `done()` held.
  bool readUntil(const std::function<bool()>& done, Millis timeout = 5000ms) {
    auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (tls_.closed() || Clock::now() >= deadline) return false;
      take(tls_.read(20ms, 1));
    }
    return true;
  }
  // Reads whatever is there already, without waiting.
  void poll() { take(tls_.read(1ms, 1)); }

  const std::vector<Frame>& frames() const { return frames_; }
  bool closed() const { return tls_.closed(); }
  std::optional<uint32_t> goaway() const {
    for (const auto& f : frames_) {
      if (f.type == kGoaway && f.payload.size() >= 8) return readBe32(std::string_view(f.payload).substr(4));
    }
    return std::nullopt;
  }
  std::optional<uint32_t> goawayLastStream() const {
    for (const auto& f : frames_) {
      if (f.type == kGoaway && f.payload.size() >= 8) return readBe32(f.payload) & 0x7fffffff;
    }
    return std::nullopt;
  }
  std::optional<uint32_t> reset(uint32_t stream) const {
    for (const auto& f : frames_) {
      if (f.type == kRstStream && f.stream == stream && f.payload.size() == 4) return readBe32(f.payload);
    }
    return std::nullopt;
  }
  size_t resets(uint32_t code) const {
    return static_cast<size_t>(std::count_if(frames_.begin(), frames_.end(), [&](const Frame& f) {
      return f.type == kRstStream && f.payload.size() == 4 && readBe32(f.payload) == code;
    }));
  }
  // The answer's status, once its header block has arrived.
  std::optional<int> status(uint32_t stream) const {
    auto it = status_.find(stream);
    return it == status_.end() ? std::nullopt : std::optional<int>(it->second);
  }
  std::string body(uint32_t stream) const {
    auto it = bodies_.find(stream);
    return it == bodies_.end() ? "" : it->second;
  }
  // The stream ended from the server's side: END_STREAM or RST_STREAM.
  bool ended(uint32_t stream) const { return ended_.contains(stream) || reset(stream).has_value(); }

 private:
  void take(const std::string& bytes) {
    in_ += bytes;
    while (in_.size() >= 9) {
      const size_t len = (static_cast<uint8_t>(in_[0]) << 16) | (static_cast<uint8_t>(in_[1]) << 8) |
                         static_cast<uint8_t>(in_[2]);
      if (in_.size() < 9 + len) break;
      Frame f{static_cast<uint8_t>(in_[3]), static_cast<uint8_t>(in_[4]), readBe32(std::string_view(in_).substr(5)) & 0x7fffffff,
              in_.substr(9, len)};
      in_.erase(0, 9 + len);
      onFrame(f);
      frames_.push_back(std::move(f));
    }
  }
  void onFrame(const Frame& f) {
    if (f.type == kSettings && (f.flags & kAck) == 0) send(frame(kSettings, kAck, 0, ""));
    if (f.type == kData) {
      bodies_[f.stream] += f.payload;
      // Keep the server's windows open: it may send more than 64 KiB.
      if (!f.payload.empty()) send(windowUpdate(0, static_cast<uint32_t>(f.payload.size())) +
                                   windowUpdate(f.stream, static_cast<uint32_t>(f.payload.size())));
    }
    if ((f.type == kHeaders || f.type == kData) && (f.flags & kEndStream)) ended_[f.stream] = true;
    if (f.type == kHeaders || f.type == kContinuation) {
      // The server neither pads nor sends priorities.
      block_ += f.payload;
      if (f.flags & kEndHeaders) {
        decode(f.stream);
        block_.clear();
      }
    }
  }
  void decode(uint32_t stream) {
    auto* in = reinterpret_cast<const uint8_t*>(block_.data());
    size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (n < 0) return;
      in += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (name == ":status") status_[stream] = std::atoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen).c_str());
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return;
    }
  }

  RawTLSClient tls_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
  std::string block_;
  std::vector<Frame> frames_;
  std::map<uint32_t, int> status_;
  std::map<uint32_t, std::string> bodies_;
  std::map<uint32_t, bool> ended_;
};

// This process's resident memory, from /proc.
inline size_t residentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// GET /healthz again and again on one HTTP/2 connection of its own, from
// start() to stop(), timing each answer.
class HealthzProbe {
 public:
  HealthzProbe(std::string url, const Certs& c) : url_(std::move(url)), c_(c) {}
  ~HealthzProbe() { stop(); }

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  size_t failures() const { return failures_; }
  size_t count() const { return millis_.size(); }
  double percentile(double p) const {
    if (millis_.empty()) return 0;
    std::vector<double> v = millis_;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
  }
  std::string summary() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu requests (%zu failed), p50 %.2f ms, p99 %.2f ms, max %.2f ms", count(),
                  failures_, percentile(0.5), percentile(0.99), percentile(1.0));
    return buf;
  }

 private:
  static size_t discard(char*, size_t size, size_t n, void*) { return size * n; }
  void run() {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, c_.adminCA.certFile.c_str());
    curl_easy_setopt(e, CURLOPT_SSLCERT, c_.alice.certFile.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEY, c_.alice.keyFile.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 5000L);
    // The connection is made before the first timed request.
    curl_easy_perform(e);
    while (running_) {
      auto t0 = Clock::now();
      long status = 0;
      if (curl_easy_perform(e) == CURLE_OK) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      millis_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (status != 200) ++failures_;
      std::this_thread::sleep_for(2ms);
    }
    curl_easy_cleanup(e);
  }

  std::string url_;
  const Certs& c_;
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::vector<double> millis_;
  size_t failures_ = 0;
};

}  // namespace h2wire
