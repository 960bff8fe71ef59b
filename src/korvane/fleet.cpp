// The fleet routes: summary, filtered pages, bulk desired state.
#include "korvane/fleet.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>

#include "korvane/cross_site.h"
#include "lib/http/query.h"
#include "lib/json/reader.h"

namespace korvane {
namespace {

using lib::http::Request;
using lib::http::ResponseWriter;
using lib::json::Kind;

constexpr int64_t kMaxDurationSeconds = int64_t{1'000'000} * 3600;
constexpr std::string_view kDurationWanted = "want a duration such as 30s, 15m, 2h or 1h30m";
constexpr std::string_view kBadBulk = "invalid bulk change: ";
constexpr std::string_view kPersistFailed = "persist failed: ";
constexpr std::string_view kBadCursor = "cursor: not a cursor this service gave";
// Bytes asked of a bulk body per read.
constexpr size_t kReadChunk = 16384;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Whether `hay` contains `needle` (already lower-case), ignoring ASCII case.
bool containsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  const char first = needle.front();
  const size_t last = hay.size() - needle.size();
  for (size_t i = 0; i <= last; ++i) {
    if (lower(hay[i]) != first) continue;
    size_t k = 1;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

Result<bool> parseBool(std::string_view name, std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return lib::fail(std::string(name) + ": want true or false, got " + quoted(value));
}

// --- Cursors --------------------------------------------------------------------

constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out.push_back(kBase64URL[(v >> shift) & 63]);
  }
  if (const size_t rest = in.size() - i; rest > 0) {
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64URL[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> unbase64url(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::find(kBase64URL, kBase64URL + 64, c);
    if (p == kBase64URL + 64) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(p - kBase64URL);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero, so that each place has one text only.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Reads a decimal integer up to the next space of `s`, consuming both.
template <class T>
bool takeNumber(std::string_view& s, T& out) {
  const size_t sp = s.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + sp, out);
  if (ec != std::errc() || p != s.data() + sp) return false;
  s.remove_prefix(sp + 1);
  return true;
}

// Where the host stands against the place `c` in List() order: below zero
// when it is listed before, zero when it shares the place's online flag,
// last_seen and cert serial.
int compareToCursor(const Host& h, const Cursor& c) {
  if (h.Online != c.online) return h.Online ? -1 : 1;
  if (h.LastSeen == c.lastSeen) return h.Identity.CertSerial.compare(c.certSerial);
  return h.LastSeen.after(c.lastSeen) ? -1 : 1;
}

// A walk over a snapshot touches a few cache lines of every host, each a
// miss at 100,000 hosts; asked for this many hosts ahead, they are in hand
// by the time the walk gets there instead of one after the other.
constexpr size_t kPrefetchAhead = 16;

// Asks for the parts of a host that the counts and filters read.
void prefetchHost(const HostEntry& e) {
  const Host& h = *e.host;
  __builtin_prefetch(&h.Identity);
  __builtin_prefetch(&h.Binding);
  __builtin_prefetch(&h.Version);
  __builtin_prefetch(&h.Desired);
  __builtin_prefetch(&h.Desired.RebootAt);
  __builtin_prefetch(&h.LastSeen);
}

// Asks for the text of the strings a search reads, once the host itself is
// in hand.
void prefetchSearchText(const HostEntry& e) {
  const Host& h = *e.host;
  __builtin_prefetch(h.Identity.CertSerial.data());
  __builtin_prefetch(h.Identity.Hostnqn.data());
  __builtin_prefetch(h.Identity.StarshipName.data());
  __builtin_prefetch(h.Binding.AssetTag.data());
}

bool sameListPlace(const Host& a, const Host& b) {
  return a.Online == b.Online && a.LastSeen == b.LastSeen && a.Identity.CertSerial == b.Identity.CertSerial;
}

// --- Bulk bodies ------------------------------------------------------------------

// Finds where the first JSON value of a body ends as its bytes arrive, so
// that the body is read no further than that value and parsed once. Only an
// object needs following; any other first value is refused by the decoder
// as soon as it is seen.
class ValueEnd {
 public:
  // Looks at the next bytes; true once the value's end is among them.
  bool feed(std::string_view more) {
    for (char c : more) {
      if (inString_) {
        if (escape_) escape_ = false;
        else if (c == '\\') escape_ = true;
        else if (c == '"') inString_ = false;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (depth_ == 0 && c != '{') return true;  // not an object: the decoder says so
      switch (c) {
        case '"': inString_ = true; break;
        case '{': case '[': ++depth_; break;
        case '}': case ']':
          if (--depth_ == 0) return true;
          break;
        default: break;
      }
    }
    return false;
  }

 private:
  size_t depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
};

// Reads `body` as far as its first JSON value goes: the text read, or the
// body's failure (over the limit of the MaxBytesBody it is read through, cut
// off, connection lost). Each read asks for no more than the limit leaves,
// so a value that ends within it is never refused for what follows; one byte
// more is asked for only once the limit is reached with the value still
// open, and that read is the one that fails.
Result<std::string> readFirstValue(lib::http::Body& body, size_t limit) {
  std::string buf;
  ValueEnd end;
  for (;;) {
    const size_t want = buf.size() < limit ? std::min(kReadChunk, limit - buf.size()) : 1;
    const size_t at = buf.size();
    buf.resize(at + want);
    auto n = body.read(std::span<char>(buf.data() + at, want));
    if (!n) return lib::fail(std::move(n).error());
    buf.resize(at + *n);
    if (*n == 0 || end.feed(std::string_view(buf).substr(at))) return buf;
  }
}

// The text form of a `where` member's value: strings as they are, booleans
// as true and false, as a query string would give them.
Result<std::string> whereValue(lib::json::Reader& r, std::string_view name) {
  std::string text;
  switch (r.peek()) {
    case Kind::kString: r.readString(text); return text;
    case Kind::kBool: {
      bool b = false;
      r.readBool(b);
      return std::string(b ? "true" : "false");
    }
    default:
      r.skipValue();
      return lib::fail("where." + std::string(name) + ": want a string, true or false");
  }
}

// The answer body of a bulk change: {"updated": [...], "not_found": [...]},
// or another name and list after an error.
void writeSerials(lib::json::Writer& w, std::string_view key, const std::vector<std::string>& serials) {
  w.safeKey(key);
  w.beginArray();
  for (const std::string& s : serials) w.string(s);
  w.endArray();
}

}  // namespace

// --- Filters --------------------------------------------------------------------

Result<int64_t> parseDuration(std::string_view text) {
  auto bad = [&] { return lib::fail(std::string(kDurationWanted) + ", got " + quoted(text)); };
  if (text.empty()) return bad();
  int64_t total = 0;
  int lastRank = 4;  // h 3, m 2, s 1: each unit after the larger ones
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // Nine digits keep every sum well inside 64 bits.
    if (j == i || j == text.size() || j - i > 9) return bad();
    int64_t n = 0;
    std::from_chars(text.data() + i, text.data() + j, n);
    int rank = 0;
    int64_t unit = 0;
    switch (text[j]) {
      case 'h': rank = 3, unit = 3600; break;
      case 'm': rank = 2, unit = 60; break;
      case 's': rank = 1, unit = 1; break;
      default: return bad();
    }
    if (rank >= lastRank) return bad();
    lastRank = rank;
    total += n * unit;
    i = j + 1;
  }
  if (total > kMaxDurationSeconds) return lib::fail(std::string("duration over a million hours: ") + quoted(text));
  return total;
}

bool isDrifted(const Host& h) {
  return !h.Desired.TargetVersion.empty() && h.Desired.TargetVersion != h.Version.ImageVersion;
}

bool HostFilter::matches(const Host& h) const {
  if (online && h.Online != *online) return false;
  if (draining && h.Desired.Drain != *draining) return false;
  if (drifted && isDrifted(h) != *drifted) return false;
  if (seenBefore && !h.LastSeen.before(*seenBefore)) return false;
  if (version && h.Version.ImageVersion != *version) return false;
  if (target && h.Desired.TargetVersion != *target) return false;
  if (location && h.Binding.Location != *location) return false;
  if (!q.empty() && !containsFold(h.Identity.CertSerial, q) && !containsFold(h.Binding.AssetTag, q) &&
      !containsFold(h.Identity.Hostnqn, q) && !containsFold(h.Identity.StarshipName, q)) {
    return false;
  }
  return true;
}

Result<void> setFilter(HostFilter& f, std::string_view name, std::string_view value, Timestamp now) {
  auto flag = [&](std::optional<bool>& field) -> Result<void> {
    auto b = parseBool(name, value);
    if (!b) return lib::fail(std::move(b).error());
    field = *b;
    return {};
  };
  if (name == "online") return flag(f.online);
  if (name == "drifted") return flag(f.drifted);
  if (name == "draining") return flag(f.draining);
  if (name == "stale") {
    auto d = parseDuration(value);
    if (!d) return lib::fail("stale: " + d.error().message());
    f.seenBefore = now.plusSeconds(-*d);
    return {};
  }
  if (name == "version") {
    f.version = std::string(value);
  } else if (name == "target") {
    f.target = std::string(value);
  } else if (name == "location") {
    f.location = std::string(value);
  } else if (name == "q") {
    f.q = lowered(value);
  } else {
    return lib::fail(std::string(name) + ": no such filter");
  }
  return {};
}

// --- Cursors and pages ----------------------------------------------------------

// The place is written as "<form> <online 0|1> <seconds> <nanos> <length of
// the cert serial> <cert serial>" and then base64url-encoded. Form 2 is for
// a host stored under its own cert serial, as every host the service adds
// is; form 1 names the inventory key after the cert serial.
std::string encodeCursor(const HostEntry& e) {
  const Host& h = *e.host;
  const bool ownKey = e.serial == h.Identity.CertSerial;
  std::string raw = ownKey ? "2 " : "1 ";
  raw += h.Online ? "1 " : "0 ";
  raw += std::to_string(h.LastSeen.unixSeconds) + " " + std::to_string(h.LastSeen.nanos) + " ";
  raw += std::to_string(h.Identity.CertSerial.size()) + " ";
  raw += h.Identity.CertSerial;
  if (!ownKey) raw += e.serial;
  return base64url(raw);
}

Result<Cursor> decodeCursor(std::string_view text) {
  auto raw = unbase64url(text);
  if (!raw) return lib::fail(std::string(kBadCursor));
  std::string_view s = *raw;
  Cursor c;
  int form = 0, online = 0;
  size_t serialLength = 0;
  if (!takeNumber(s, form) || (form != 1 && form != 2) || !takeNumber(s, online) || online < 0 || online > 1 ||
      !takeNumber(s, c.lastSeen.unixSeconds) || !takeNumber(s, c.lastSeen.nanos) || c.lastSeen.nanos < 0 ||
      c.lastSeen.nanos > 999'999'999 || !takeNumber(s, serialLength) || serialLength > s.size() ||
      (form == 2 && serialLength != s.size())) {
    return lib::fail(std::string(kBadCursor));
  }
  c.online = online == 1;
  c.certSerial = s.substr(0, serialLength);
  c.key = form == 2 ? c.certSerial : std::string(s.substr(serialLength));
  return c;
}

Result<HostQuery> parseHostQuery(std::string_view rawQuery, Timestamp now) {
  auto params = lib::http::parseQuery(rawQuery);
  if (!params) return lib::fail(std::move(params).error());
  HostQuery q;
  std::set<std::string, std::less<>> seen;
  for (const auto& [name, value] : *params) {
    if (!seen.insert(name).second) return lib::fail(name + ": given more than once");
    if (name == "limit") {
      size_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n < 1 || n > kMaxPageSize) {
        return lib::fail("limit: want a whole number from 1 to " + std::to_string(kMaxPageSize) + ", got " +
                         quoted(value));
      }
      q.limit = n;
    } else if (name == "cursor") {
      auto c = decodeCursor(value);
      if (!c) return lib::fail(std::move(c).error());
      q.after = std::move(*c);
    } else if (auto r = setFilter(q.filter, name, value, now); !r) {
      return lib::fail(std::move(r).error());
    }
  }
  return q;
}

namespace {

size_t searchTextSize(const Host& h) {
  return h.Identity.CertSerial.size() + h.Binding.AssetTag.size() + h.Identity.Hostnqn.size() +
         h.Identity.StarshipName.size() + 4;
}

// Writes the host's texts as the index holds them from `out` on (room for
// searchTextSize(h) bytes) and returns where they end.
char* putSearchText(char* out, const Host& h) {
  auto append = [&out](const std::string& field) {
    for (unsigned char c : field) *out++ = static_cast<char>(static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c);
    *out++ = '\0';
  };
  append(h.Identity.CertSerial);
  append(h.Binding.AssetTag);
  append(h.Identity.Hostnqn);
  append(h.Identity.StarshipName);
  return out;
}

}  // namespace

SearchIndex buildSearchIndex(const Snapshot& snap) {
  SearchIndex idx;
  const auto& all = snap.hosts;
  idx.start.reserve(all.size() + 1);
  idx.ids.reserve(all.size());
  // Sized from the strings' lengths first (they sit in the hosts' own
  // memory), then filled in place without a check per byte.
  size_t total = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i + kPrefetchAhead < all.size()) prefetchHost(*all[i + kPrefetchAhead]);
    total += searchTextSize(*all[i]->host);
  }
  idx.text.resize(total);
  char* out = idx.text.data();
  for (size_t i = 0; i < all.size(); ++i) {
    if (i + kPrefetchAhead < all.size()) prefetchHost(*all[i + kPrefetchAhead]);
    if (i + kPrefetchAhead / 2 < all.size()) prefetchSearchText(*all[i + kPrefetchAhead / 2]);
    idx.start.push_back(static_cast<size_t>(out - idx.text.data()));
    idx.ids.push_back(all[i]->id);
    idx.newest = std::max(idx.newest, all[i]->id);
    out = putSearchText(out, *all[i]->host);
  }
  idx.start.push_back(idx.text.size());
  return idx;
}

SearchIndex patchSearchIndex(const SearchIndex& from, const Snapshot& snap) {
  // Both indexes list hosts in snapshot order, and an entry never changes,
  // so the entries the two snapshots share come in the same order in both:
  // one walk over both finds them. An entry newer than all of `from`'s was
  // made after it and is new; an older one is in `from` further on (the
  // hosts of `from` before it are gone), or, for snapshots of different
  // stores, nowhere, and then every host of `from` is passed over and the
  // texts are made anew. Only ids are compared: an entry's id is its own.
  SearchIndex idx;
  const auto& all = snap.hosts;
  const size_t n = from.ids.size();
  idx.start.reserve(all.size() + 1);
  idx.ids.reserve(all.size());
  idx.text.reserve(from.text.size() + from.text.size() / 16 + 4096);
  // Hosts of `from` whose texts are copied next, [runFrom, runTo).
  size_t runFrom = 0, runTo = 0;
  auto flush = [&] {
    if (runFrom == runTo) return;
    const size_t at = idx.text.size();
    idx.text.append(from.text, from.start[runFrom], from.start[runTo] - from.start[runFrom]);
    for (size_t k = runFrom; k < runTo; ++k) idx.start.push_back(at + (from.start[k] - from.start[runFrom]));
    runFrom = runTo;
  };
  size_t i = 0;
  for (size_t j = 0; j < all.size(); ++j) {
    if (j + kPrefetchAhead < all.size()) __builtin_prefetch(all[j + kPrefetchAhead].get());
    const HostEntry& e = *all[j];
    if (e.id != 0 && e.id <= from.newest) {
      while (i < n && from.ids[i] != e.id) ++i;
    }
    if (e.id != 0 && i < n && from.ids[i] == e.id) {
      if (i != runTo) {
        flush();
        runFrom = runTo = i;
      }
      ++runTo;
      ++i;
    } else {
      flush();
      const size_t at = idx.text.size();
      idx.start.push_back(at);
      idx.text.resize(at + searchTextSize(*e.host));
      putSearchText(idx.text.data() + at, *e.host);
    }
    idx.ids.push_back(e.id);
    idx.newest = std::max(idx.newest, e.id);
  }
  flush();
  idx.start.push_back(idx.text.size());
  return idx;
}

std::shared_ptr<const SearchIndex> searchIndexOf(const std::shared_ptr<const Snapshot>& snap) {
  // One index, for the snapshot searched last: searches come in bursts
  // (paging, typing) over one state of the inventory, and the next state
  // differs from it in a few hosts. Held while it is made, so that
  // searches arriving together make it once.
  static std::mutex mu;
  static std::weak_ptr<const Snapshot> of;
  static std::shared_ptr<const SearchIndex> kept;
  std::lock_guard lock(mu);
  if (kept && of.lock() == snap) return kept;
  kept = std::make_shared<const SearchIndex>(kept ? patchSearchIndex(*kept, *snap) : buildSearchIndex(*snap));
  of = snap;
  return kept;
}

HostPage pageOf(const Snapshot& snap, const HostQuery& q, const SearchIndex* index) {
  HostPage page;
  page.hosts.reserve(std::min(q.limit, snap.hosts.size()));
  const auto& all = snap.hosts;
  size_t i = 0;
  if (q.after) {
    // The snapshot is in List() order, so the place is found by halving.
    i = static_cast<size_t>(
        std::partition_point(all.begin(), all.end(),
                             [&](const auto& e) { return compareToCursor(*e->host, *q.after) < 0; }) -
        all.begin());
  }
  bool more = false;
  // Takes `e` if it is after the cursor and matches; false once the page is
  // full and one more host matched.
  auto consider = [&](const HostEntry* e) {
    if (q.after && compareToCursor(*e->host, *q.after) == 0 && e->serial <= q.after->key) return true;
    if (!q.filter.matches(*e->host)) return true;
    if (page.hosts.size() == q.limit) {
      more = true;
      return false;
    }
    page.hosts.push_back(e);
    return true;
  };
  const bool search = !q.filter.q.empty();
  if (index && (!search || index->start.size() != all.size() + 1)) index = nullptr;
  // With an index, the walk goes from one host whose texts hold `q` to the
  // next, the hosts between them being sure not to match.
  auto nextCandidate = [&](size_t from) {
    if (!index || from >= all.size()) return from;
    const std::string& text = index->text;
    const size_t at = index->start[from];
    const void* hit = ::memmem(text.data() + at, text.size() - at, q.filter.q.data(), q.filter.q.size());
    if (hit == nullptr) return all.size();
    const size_t pos = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    return static_cast<size_t>(std::upper_bound(index->start.begin(), index->start.end(), pos) -
                               index->start.begin()) - 1;
  };
  std::vector<const HostEntry*> run;
  while (!more && (i = nextCandidate(i)) < all.size()) {
    if (!index) {
      if (i + kPrefetchAhead < all.size()) prefetchHost(*all[i + kPrefetchAhead]);
      if (search && i + kPrefetchAhead / 2 < all.size()) prefetchSearchText(*all[i + kPrefetchAhead / 2]);
    }
    size_t j = i + 1;
    while (j < all.size() && sameListPlace(*all[i]->host, *all[j]->host)) ++j;
    if (j == i + 1) {
      consider(all[i].get());
    } else {
      // Hosts that share a place are taken in inventory-key order, which
      // the cursor can name.
      run.clear();
      for (size_t k = i; k < j; ++k) run.push_back(all[k].get());
      std::sort(run.begin(), run.end(), [](const auto* a, const auto* b) { return a->serial < b->serial; });
      for (const HostEntry* e : run) {
        if (!consider(e)) break;
      }
    }
    i = j;
  }
  if (more) page.next = encodeCursor(*page.hosts.back());
  return page;
}

void writeHostPage(lib::json::Writer& w, const HostPage& p) {
  w.beginObject();
  w.safeKey("hosts");
  w.beginArray();
  // A host's kept text is written at the top level; inside the array each
  // of its lines goes two levels deeper. Its strings hold no raw newline.
  std::string deeper;
  for (const HostEntry* e : p.hosts) {
    if (!e->text) {
      writeHost(w, *e->host);  // fails the write, as it fails GET /api/hosts
      continue;
    }
    std::string_view text = *e->text;
    if (text.ends_with('\n')) text.remove_suffix(1);
    deeper.clear();
    deeper.reserve(text.size() + text.size() / 8);
    for (size_t at = 0;;) {
      const size_t nl = text.find('\n', at);
      deeper.append(text.substr(at, nl - at));
      if (nl == std::string_view::npos) break;
      deeper.append("\n    ", 5);
      at = nl + 1;
    }
    w.rawValue(deeper);
  }
  w.endArray();
  if (p.next) {
    w.safeKey("next");
    w.string(*p.next);
  }
  w.endObject();
}

// --- Summary --------------------------------------------------------------------

namespace {

// Counts hosts per version text. Hosts come in runs that share a version,
// so the last one counted is checked before the map.
class VersionCounts {
 public:
  void add(const std::string& v) {
    if (last_ != nullptr && last_->size() == v.size() && *last_ == v) {
      ++*lastCount_;
      return;
    }
    auto [it, fresh] = counts_.try_emplace(v, 0);
    ++it->second;
    last_ = &it->first;
    lastCount_ = &it->second;
  }
  std::map<std::string, size_t, std::less<>> take() {
    std::map<std::string, size_t, std::less<>> out;
    for (auto& [v, n] : counts_) out.emplace(v, n);
    return out;
  }

 private:
  std::unordered_map<std::string, size_t> counts_;
  const std::string* last_ = nullptr;
  size_t* lastCount_ = nullptr;
};

}  // namespace

FleetSummary summarize(const Snapshot& snap, Timestamp now, int64_t staleSeconds) {
  FleetSummary s;
  const Timestamp staleBefore = now.plusSeconds(-staleSeconds);
  VersionCounts versions, targets;
  const auto& all = snap.hosts;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i + kPrefetchAhead < all.size()) prefetchHost(*all[i + kPrefetchAhead]);
    const Host& h = *all[i]->host;
    ++s.hosts;
    ++(h.Online ? s.online : s.offline);
    if (h.Desired.Drain) ++s.draining;
    if (h.Desired.RebootAt && h.Desired.RebootAt->after(now)) ++s.rebootPending;
    if (isDrifted(h)) ++s.drifted;
    if (h.LastSeen.before(staleBefore)) ++s.stale;
    versions.add(h.Version.ImageVersion);
    targets.add(h.Desired.TargetVersion);
  }
  s.versions = versions.take();
  s.targets = targets.take();
  return s;
}

void writeSummary(lib::json::Writer& w, const FleetSummary& s) {
  auto count = [&](std::string_view key, size_t n) {
    w.safeKey(key);
    w.integer(static_cast<int64_t>(n));
  };
  auto counts = [&](std::string_view key, const std::map<std::string, size_t, std::less<>>& m) {
    w.safeKey(key);
    w.beginObject();
    for (const auto& [v, n] : m) {
      w.key(v);
      w.integer(static_cast<int64_t>(n));
    }
    w.endObject();
  };
  w.beginObject();
  count("hosts", s.hosts);
  count("online", s.online);
  count("offline", s.offline);
  count("draining", s.draining);
  count("reboot_pending", s.rebootPending);
  count("drifted", s.drifted);
  count("stale", s.stale);
  counts("versions", s.versions);
  counts("targets", s.targets);
  w.endObject();
}

// --- Bulk change ----------------------------------------------------------------

Result<BulkChange> decodeBulkChange(std::string_view body, Timestamp now) {
  lib::json::Reader r(body);
  if (r.atEnd()) return lib::fail("EOF", lib::errc::kEOF);
  const Kind top = r.peek();
  if (top == Kind::kNone) return lib::fail(r.status().error());
  if (top != Kind::kObject) {
    return lib::fail(std::string("want an object at the top level, got ") + lib::json::kindName(top));
  }
  BulkChange out;
  HostFilter where;
  bool hasSerials = false, hasWhere = false, hasDesired = false;
  std::optional<Error> problem;  // the first, reported after any syntax error
  std::set<std::string, std::less<>> members;
  auto note = [&](std::string message) {
    if (!problem) problem = Error(std::move(message));
  };

  r.object([&](std::string_view k) {
    const std::string key(k);
    if (!members.insert(key).second) {
      note(key + ": given more than once");
      return r.skipValue();
    }
    if (key == "serials") {
      hasSerials = true;
      if (r.peek() != Kind::kArray) {
        note("serials: want an array of serials");
        return r.skipValue();
      }
      r.array([&] {
        if (r.peek() != Kind::kString) {
          note("serials: want an array of serials");
          return r.skipValue();
        }
        r.readString(out.selection.serials.emplace_back());
      });
    } else if (key == "where") {
      hasWhere = true;
      if (r.peek() != Kind::kObject) {
        note("where: want an object of filters");
        return r.skipValue();
      }
      std::set<std::string, std::less<>> filters;
      r.object([&](std::string_view fk) {
        const std::string name(fk);
        auto value = whereValue(r, name);
        if (!value) return note(value.error().message());
        if (!filters.insert(name).second) return note("where." + name + ": given more than once");
        if (auto set = setFilter(where, name, *value, now); !set) note("where." + set.error().message());
      });
    } else if (key == "desired") {
      hasDesired = true;
      r.peek();
      const size_t from = r.offset();
      r.skipValue();
      if (r.failed()) return;
      auto d = decodeDesired(r.textSince(from), /*final=*/true);
      if (!d) return note("desired: " + d.error().message());
      out.desired = std::move(*d);
    } else if (key == "if_match") {
      if (r.peek() != Kind::kObject) {
        note("if_match: want an object of serial to ETag");
        return r.skipValue();
      }
      r.object([&](std::string_view serial) {
        std::string s(serial);
        if (r.peek() != Kind::kString) {
          note("if_match: want an object of serial to ETag");
          return r.skipValue();
        }
        std::string etag;
        r.readString(etag);
        out.selection.ifMatch.insert_or_assign(std::move(s), std::move(etag));
      });
    } else {
      note(key + ": no such member");
      r.skipValue();
    }
  });
  if (auto s = r.status(); !s) return lib::fail(s.error());
  if (problem) return lib::fail(std::move(*problem));
  if (hasSerials == hasWhere) return lib::fail("give either serials or where");
  if (!hasDesired) return lib::fail("desired: missing");
  if (hasWhere) out.selection.where = [where = std::move(where)](const Host& h) { return where.matches(h); };
  return out;
}

std::string newBatchID() {
  std::array<unsigned char, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < bytes.size()) {
    // No randomness to be had: the clock and a counter still keep ids apart
    // within this process.
    static std::atomic<uint64_t> counter{0};
    const uint64_t a = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const uint64_t b = counter.fetch_add(1) ^ (static_cast<uint64_t>(::getpid()) << 32);
    for (size_t i = 0; i < 8; ++i) {
      bytes[i] = static_cast<unsigned char>(a >> (8 * i));
      bytes[8 + i] = static_cast<unsigned char>(b >> (8 * i));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char c : bytes) {
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 15]);
  }
  return id;
}

// --- Handlers -------------------------------------------------------------------

void handleFleetSummary(const server& srv, ResponseWriter& w, Request& r) {
  auto params = lib::http::parseQuery(r.rawQuery);
  if (!params) return writeErr(w, 400, params.error().message());
  int64_t staleSeconds = kDefaultStaleSeconds;
  bool staleGiven = false;
  for (const auto& [name, value] : *params) {
    if (name != "stale") return writeErr(w, 400, name + ": no such parameter");
    if (staleGiven) return writeErr(w, 400, "stale: given more than once");
    staleGiven = true;
    auto d = parseDuration(value);
    if (!d) return writeErr(w, 400, "stale: " + d.error().message());
    staleSeconds = *d;
  }
  const auto snap = srv.store->Snap();
  const FleetSummary s = summarize(*snap, Timestamp::now(), staleSeconds);
  writeJSON(w, 200, [&s](lib::json::Writer& jw) { writeSummary(jw, s); });
}

void handleFleetHosts(const server& srv, ResponseWriter& w, Request& r) {
  auto q = parseHostQuery(r.rawQuery, Timestamp::now());
  if (!q) return writeErr(w, 400, q.error().message());
  const auto snap = srv.store->Snap();
  const auto index = q->filter.q.empty() ? nullptr : searchIndexOf(snap);
  const HostPage page = pageOf(*snap, *q, index.get());
  size_t bytes = 64 + (page.next ? page.next->size() : 0);
  for (const HostEntry* e : page.hosts) bytes += e->text ? e->text->size() + e->text->size() / 8 : 2048;
  writeJSON(w, 200, [&page](lib::json::Writer& jw) { writeHostPage(jw, page); }, bytes);
}

void handleBulkDesired(const server& srv, ResponseWriter& w, Request& r) {
  if (refuseCrossSite(w, r)) return;
  lib::http::MaxBytesBody body(w, *r.body, kMaxBulkBody);
  auto text = readFirstValue(body, kMaxBulkBody);
  if (!text) return writeErr(w, 400, std::string(kBadBulk) + text.error().message());
  auto change = decodeBulkChange(*text, Timestamp::now());
  if (!change) return writeErr(w, 400, std::string(kBadBulk) + change.error().message());
  if (!change->selection.where && change->selection.serials.empty()) {
    return writeErr(w, 400, "empty selection: serials is empty");
  }
  change->desired.UpdatedBy = adminCN(r);
  const ChangeMeta meta{r.remoteAddr, newBatchID()};
  auto done = srv.store->SetDesiredMany(change->selection, change->desired, meta);
  if (!done) return writeErr(w, 500, std::string(kPersistFailed) + done.error().message());
  if (!done->preconditionFailed.empty()) {
    return writeJSON(w, 412, [&](lib::json::Writer& jw) {
      jw.beginObject();
      jw.safeKey("error");
      jw.string("precondition failed");
      writeSerials(jw, "precondition_failed", done->preconditionFailed);
      jw.endObject();
    });
  }
  if (change->selection.where && done->updated.empty()) {
    return writeErr(w, 400, "empty selection: no host matches where");
  }
  writeJSON(w, 200, [&](lib::json::Writer& jw) {
    jw.beginObject();
    writeSerials(jw, "updated", done->updated);
    writeSerials(jw, "not_found", done->notFound);
    jw.endObject();
  }, 64 + 24 * (done->updated.size() + done->notFound.size()));
}

void fleetRoutes(lib::http::Router& mux, const server& srv) {
  mux.handle("GET /api/fleet", [&srv](ResponseWriter& w, Request& r) { handleFleetSummary(srv, w, r); });
  mux.handle("GET /api/fleet/hosts", [&srv](ResponseWriter& w, Request& r) { handleFleetHosts(srv, w, r); });
  mux.handle("POST /api/fleet/desired", [&srv](ResponseWriter& w, Request& r) { handleBulkDesired(srv, w, r); },
             lib::http::RouteOptions{.bodyLimit = kMaxBulkBody, .jsonValue = true});
}

}  // namespace korvane
