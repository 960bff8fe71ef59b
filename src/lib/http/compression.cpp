/*
 * Decides from a request's Accept-Encoding fields whether a gzip answer is acceptable, and makes
 * the parts of a gzip member with zlib. The decision gathers the list elements into one set of
 * integer preferences and compares those at the end. For a member, the caller emits the header,
 * then the pieces in stream order with only the final one marked last, then the trailer with the
 * checksum and length of all plain bytes. A piece depends on nothing but its own bytes and those
 * given as preceding it, so pieces can be compressed on different threads in any order. The
 * compressor reports its failures as std::bad_alloc.
 */
#include "lib/http/compression.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <new>
#include <optional>

namespace lib::http {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 0x7f can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A qvalue in thousandths: "0", "0.5", "1", "1.000" (RFC 9110, 12.4.2).
std::optional<int> parseQValue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  std::string_view frac;
  if (v.size() > 1) {
    // At most three decimals pass, so `scale` is still at least 1 for each digit. "0.25" gives
    // 2*100 + 5*10 = 250, and "1." passes as 1000.
    if (v[1] != '.' || v.size() > 5) return std::nullopt;
    frac = v.substr(2);
  }
  int thousandths = 0;
  int scale = 100;
  for (char c : frac) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

// What the Accept-Encoding list says of the codings that matter here, each
// in thousandths, -1 when not named.
struct Preferences {
  // -1 and 0 must stay distinct: 0 is an explicit refusal, while -1 lets "*" decide.
  int gzip = -1;
  int identity = -1;
  int any = -1;  // "*"
};

// Reads one list element ("gzip;q=0.5"); elements with a malformed
// q-value are left out.
void readElement(std::string_view element, Preferences& p) {
  size_t semi = element.find(';');
  std::string_view coding = trim(element.substr(0, semi));
  if (coding.empty()) return;
  int q = 1000;
  std::string_view params = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
  while (!params.empty()) {
    size_t next = params.find(';');
    std::string_view param = trim(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !equalFold(trim(param.substr(0, eq)), "q")) continue;
    auto v = parseQValue(trim(param.substr(eq + 1)));
    // Returning before the slot is written drops the whole element, so "gzip;q=x" counts as not
    // named.
    if (!v) return;
    q = *v;
  }
  int* slot = nullptr;
  if (equalFold(coding, "gzip") || equalFold(coding, "x-gzip")) slot = &p.gzip;
  else if (equalFold(coding, "identity")) slot = &p.identity;
  else if (coding == "*") slot = &p.any;
  // The highest q-value wins among repeats, whatever their order: "gzip;q=0, x-gzip;q=0.5" ends at
  // 500.
  if (slot) *slot = std::max(*slot, q);
}

}  // namespace

bool acceptsGzip(const Headers& request) {
  Preferences p;
  bool named = false;
  for (const auto& [name, value] : request.all()) {
    if (!equalFold(name, "Accept-Encoding")) continue;
    named = true;
    std::string_view list = value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      readElement(list.substr(0, comma), p);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (!named) return false;
  const int gzipQ = p.gzip >= 0 ? p.gzip : p.any;
  if (gzipQ <= 0) return false;
  // Identity is acceptable unless excluded, but only a q-value the client
  // gave it says it prefers identity.
  const int identityQ = p.identity >= 0 ? p.identity : p.any;
  // A tie goes to gzip: "*;q=0.5" gives both 500 and is accepted, while "gzip;q=0.5, identity"
  // compares 500 with 1000 and is not.
  return identityQ < 0 || gzipQ >= identityQ;
}

namespace gzip {

namespace {

// One thread's compressor, made on first use and reset for every piece.
class Deflater {
 public:
  Deflater() {
    // Level 1: the answer's time is what counts; windowBits -15: raw deflate,
    // the gzip framing is ours.
    if (deflateInit2(&z_, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) ready_ = true;
  }
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }
  // A copy would share zlib's internal state, and both destructors would free it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void piece(std::string_view raw, bool last, std::string& out, std::string_view before) {
    // The constructor does not throw, so a failed initialisation surfaces here, for every piece on
    // that thread. The reset also clears whatever an earlier piece left behind, even one that
    // ended in an exception.
    if (!ready_ || deflateReset(&z_) != Z_OK) throw std::bad_alloc();
    if (before.size() > kWindow) before.remove_prefix(before.size() - kWindow);
    // The dictionary has to be set after the reset and before the first deflate call. It adds
    // nothing to the output.
    if (!before.empty() && deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(before.data()),
                                                static_cast<uInt>(before.size())) != Z_OK) {
      throw std::bad_alloc();
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z_.avail_in = static_cast<uInt>(raw.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    // Room for the bound and the flush's marker; grown if ever short.
    size_t room = deflateBound(&z_, static_cast<uLong>(raw.size())) + 16;
    for (;;) {
      const size_t at = out.size();
      out.resize(at + room);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z_.avail_out = static_cast<uInt>(room);
      int rc = deflate(&z_, flush);
      out.resize(at + room - z_.avail_out);
      if (rc == Z_STREAM_ERROR) throw std::bad_alloc();
      // A piece that is not last is done only when output space is left over; a full buffer may
      // mean that flushed bytes are still pending inside zlib, so the loop calls again with the
      // same flush.
      if (last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) return;
      room = 64 * 1024;
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

std::string_view header() {
  static constexpr char kHeader[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\xff'};
  return {kHeader, sizeof kHeader};
}

void deflatePiece(std::string_view raw, bool last, std::string& out, std::string_view before) {
  // A piece is far below 4 GiB; zlib counts in 32 bits.
  if (raw.size() > UINT_MAX / 2) throw std::bad_alloc();
  thread_local Deflater deflater;
  deflater.piece(raw, last, out, before);
}

uint32_t crc32(std::string_view data, uint32_t crc) {
  return static_cast<uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<z_size_t>(data.size())));
}

uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  return static_cast<uint32_t>(::crc32_combine64(crcA, crcB, static_cast<z_off64_t>(lengthB)));
}

void appendTrailer(std::string& out, uint32_t crc, uint64_t length) {
  auto le32 = [&out](uint32_t v) {
    // Shifting makes the byte order independent of the host: 0x01020304 goes out as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le32(crc);
  le32(static_cast<uint32_t>(length));
}

}  // namespace gzip
}  // namespace lib::http
