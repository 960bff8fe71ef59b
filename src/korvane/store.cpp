// jsonStore: the inventory in memory, mirrored to one JSON file.
//
// Every change is on disk before it is acknowledged: save() writes the whole
// inventory to a ".tmp" file beside the inventory, flushes it, renames it
// over the inventory and flushes the directory, so a crash at any moment
// leaves either the old file or the new one, never a torn or empty one. The
// in-memory map stays the authority when a save fails; the next successful
// save writes it out.
//
// Group commit. A change is an Op queued for a save. The caller whose op
// heads the queue while no save runs takes every op queued by then, applies
// them in order under mu, saves once and hands each op its outcome; ops that
// arrive meanwhile wait for the next save, which the caller at the head of
// the queue then runs. mu is held from the first op applied to the end of
// the save, so readers wait while changes are written and never see one
// before it is on disk.
//
// Memory. Each entry is one immutable HostEntry: the record, its JSON text
// in the form GET /api/hosts/{serial} answers with, and the text's ETag. The
// file's form (the text two spaces deeper, after its key) and the list's
// form (four spaces deeper) are made from that text on the fly, a piece at
// a time, so a save of a large inventory never holds the file's text whole.
// A small one keeps the file's text between saves instead (the image), in
// chunks of consecutive keys, and a save makes again only the chunks that
// hold a changed host. A change makes a new entry; snapshots share the
// entries with the map.
#include "korvane/store.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lib/fs.h"
#include "lib/json/writer.h"

namespace korvane {
namespace {

constexpr unsigned kDirMode = 0750;
constexpr unsigned kFileMode = 0640;
// A save hands the file its text in pieces of about this size, which stay
// in the CPU's caches between being made and being written.
constexpr size_t kSavePieceBytes = 256 * 1024;
// At most this many changes kept in memory by failed saves are remembered
// for the observer; beyond it the oldest are forgotten (they are still in
// memory and written by the next successful save, only not shown again).
constexpr size_t kMaxUnsaved = 65536;
// Start-up encodes the hosts' texts on up to this many threads beside the
// one that reads the file.
constexpr unsigned kMaxLoadWorkers = 7;
// Hosts handed to a start-up worker at a time.
constexpr size_t kLoadBatch = 256;
// The file's text already decoded is given back to the system in steps of
// this size.
constexpr size_t kReleaseStep = 2 * 1024 * 1024;
// A file is decoded in pieces of at least this size on several threads.
constexpr size_t kMinPieceBytes = 2 * 1024 * 1024;
// A bulk change makes its new entries on several threads, at least this
// many hosts' worth each.
constexpr size_t kBulkSlice = 1024;
// While the hosts' texts take no more than this, the store keeps the file's
// text as the last save wrote it, in chunks of about kChunkBytes, and a save
// makes again only the chunks that hold a changed host.
constexpr size_t kImageBytes = 8 * 1024 * 1024;
constexpr size_t kChunkBytes = 64 * 1024;

const Error& errNoSerial() {
  static const Error e("upsert: host needs a cert serial");
  return e;
}

// -1, 0 or 1 as `a` is listed before, with, or after `b`: online hosts lead,
// then the most recently seen, then ascending cert serial for hosts seen at
// the same instant.
int listOrder(const Host& a, const Host& b) {
  if (a.Online != b.Online) return a.Online ? -1 : 1;
  if (a.LastSeen == b.LastSeen) {
    const int c = a.Identity.CertSerial.compare(b.Identity.CertSerial);
    return c < 0 ? -1 : c > 0;
  }
  return a.LastSeen.after(b.LastSeen) ? -1 : 1;
}

// The snapshot's order of entries with records: the list order, then the
// inventory key, so that no two entries tie and each has one place.
bool entryBefore(const HostEntry& a, const HostEntry& b) {
  const int c = listOrder(*a.host, *b.host);
  return c != 0 ? c < 0 : a.serial < b.serial;
}

struct EntryPtrBefore {
  bool operator()(const std::shared_ptr<const HostEntry>& a, const std::shared_ptr<const HostEntry>& b) const {
    return entryBefore(*a, *b);
  }
};

// Gives `e` its text and ETag, or none when its record cannot be encoded.
// The text is encoded into a buffer kept by the thread and then copied at
// its exact size, so it holds no spare capacity for as long as it lives.
void fillText(HostEntry& e) {
  thread_local std::string scratch;
  scratch.clear();
  if (e.host ? appendHostText(scratch, *e.host) : (scratch.append("null"), true)) {
    scratch.push_back('\n');
    e.etag = etagOf(scratch);
    e.text = std::make_shared<const std::string>(std::string_view(scratch));
  } else {
    e.text.reset();
    e.etag.clear();
  }
}

// A fresh entry with the next id.
std::shared_ptr<HostEntry> newEntry() {
  static std::atomic<uint64_t> last{0};
  auto e = std::make_shared<HostEntry>();
  e->id = last.fetch_add(1, std::memory_order_relaxed) + 1;
  return e;
}

std::shared_ptr<const HostEntry> makeEntry(const std::string& serial, std::optional<Host> h) {
  auto e = newEntry();
  e->serial = serial;
  e->host = std::move(h);
  fillText(*e);
  return e;
}

uint64_t load64(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

uint64_t mix64(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// The ".tmp" file a save writes, closed on every way out.
class TmpFile {
 public:
  explicit TmpFile(const std::string& path) : path_(path) {}
  TmpFile(const TmpFile&) = delete;
  TmpFile& operator=(const TmpFile&) = delete;
  ~TmpFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(kFileMode));
    if (fd_ < 0) return lib::fail(lib::pathError("open", path_, errno));
    return {};
  }
  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return lib::fail(lib::pathError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  // Writes the pieces in order; `v` is used up.
  Result<void> write(std::vector<iovec>& v) {
    size_t i = 0;
    while (i < v.size()) {
      const ssize_t n = ::writev(fd_, v.data() + i, static_cast<int>(std::min<size_t>(v.size() - i, IOV_MAX)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return lib::fail(lib::pathError("write", path_, errno));
      }
      auto left = static_cast<size_t>(n);
      while (i < v.size() && left >= v[i].iov_len) left -= v[i++].iov_len;
      if (left > 0) {
        v[i].iov_base = static_cast<char*>(v[i].iov_base) + left;
        v[i].iov_len -= left;
      }
    }
    return {};
  }
  Result<void> syncAndClose() {
    if (::fsync(fd_) != 0) return lib::fail(lib::pathError("sync", path_, errno));
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return lib::fail(lib::pathError("close", path_, errno));
    return {};
  }

 private:
  const std::string& path_;
  int fd_ = -1;
};

// The inventory file's text while start-up decodes it. A regular file is
// read into memory of its own, whose pages are given back as the decoder
// moves past them, so the text and the records it becomes are never both
// whole in memory; anything else is read as lib::readFile reads it.
class FileText {
 public:
  FileText() = default;
  FileText(const FileText&) = delete;
  FileText& operator=(const FileText&) = delete;
  ~FileText() {
    if (map_ != nullptr) ::munmap(map_, mapBytes_);
  }

  Result<void> read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lib::fail(lib::pathError("open", path, errno));
    auto r = readFrom(fd, path);
    ::close(fd);
    return r;
  }

  std::string_view view() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
  }

  // Nothing before byte `offset` is read again.
  void release(size_t offset) {
    if (map_ == nullptr) return;
    const size_t upTo = offset / page_ * page_;
    if (upTo < released_ + kReleaseStep) return;
    ::madvise(static_cast<char*>(map_) + released_, upTo - released_, MADV_DONTNEED);
    released_ = upTo;
  }

  // Nothing between bytes `from` and `to` is read again: the pages wholly
  // inside are given back. Safe from several threads for disjoint ranges.
  void releaseRange(size_t from, size_t to) {
    if (map_ == nullptr) return;
    const size_t a = (from + page_ - 1) / page_ * page_;
    const size_t b = to / page_ * page_;
    if (b > a) ::madvise(static_cast<char*>(map_) + a, b - a, MADV_DONTNEED);
  }

 private:
  Result<void> readFrom(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return readWhole(path);
    page_ = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t want = static_cast<size_t>(st.st_size);
    // A page more than the file's size shows whether it grew meanwhile.
    mapBytes_ = (want / page_ + 2) * page_;
    void* m = ::mmap(nullptr, mapBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (m == MAP_FAILED) return readWhole(path);
    map_ = m;
    char* p = static_cast<char*>(map_);
    size_t got = 0;
    while (got < mapBytes_) {
      const ssize_t n = ::read(fd, p + got, mapBytes_ - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return lib::fail(lib::pathError("read", path, errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > want) {
      ::munmap(map_, mapBytes_);
      map_ = nullptr;
      return readWhole(path);
    }
    size_ = got;
    return {};
  }

  Result<void> readWhole(const std::string& path) {
    auto text = lib::readFile(path);
    if (!text) return lib::fail(std::move(text).error());
    copy_ = std::move(*text);
    return {};
  }

  void* map_ = nullptr;
  size_t mapBytes_ = 0;
  size_t size_ = 0;
  size_t page_ = 4096;
  size_t released_ = 0;
  std::string copy_;
};

// How many threads start-up may encode texts on beside its own.
unsigned loadWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  return cpus <= 1 ? 0 : std::min(cpus - 1, kMaxLoadWorkers);
}

// Runs work(begin, end) over slices of [0, n) on up to loadWorkers() threads
// and the caller's, each slice at least `minSlice` long. A fault in any slice
// is thrown again on the caller's thread once all are done.
template <class Work>
void inSlices(size_t n, size_t minSlice, const Work& work) {
  const size_t slices = std::clamp<size_t>(n / std::max<size_t>(minSlice, 1), 1, loadWorkers() + 1);
  if (slices == 1) return work(size_t{0}, n);
  std::vector<std::exception_ptr> faults(slices);
  auto run = [&](size_t k) {
    try {
      work(k * n / slices, (k + 1) * n / slices);
    } catch (...) {
      faults[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  size_t started = 1;
  for (; started < slices; ++started) {
    try {
      threads.emplace_back(run, started);
    } catch (const std::system_error&) {
      break;  // the rest on this thread
    }
  }
  run(0);
  for (size_t k = started; k < slices; ++k) run(k);
  for (auto& t : threads) t.join();
  for (auto& f : faults) {
    if (f) std::rethrow_exception(f);
  }
}

using Batch = std::vector<std::shared_ptr<HostEntry>>;
using Batches = std::vector<std::unique_ptr<Batch>>;

// Decodes the file in pieces on several threads at once, each piece's hosts
// encoded by the thread that decoded them. The file is cut just before the
// comma of a line break followed by two spaces and a quotation mark, where a
// member of the top-level object begins in the layout the service writes.
// Elsewhere such a cut may fall inside a host, and then a piece fails to
// decode: nullopt tells the caller to decode the whole text in order, which
// also gives the error of a text that is not an inventory. `tried` says
// whether pieces were decoded, which may have given pages of the text back.
std::optional<Batches> loadInPieces(FileText& text, bool& tried) {
  tried = false;
  const std::string_view v = text.view();
  const size_t n = v.size();
  const size_t pieces = std::min<size_t>(loadWorkers() + 1, n / kMinPieceBytes);
  if (pieces < 2) return std::nullopt;
  constexpr std::string_view kCut = ",\n  \"";
  std::vector<size_t> cuts;
  for (size_t k = 1; k < pieces; ++k) {
    const size_t from = std::max(k * n / pieces, cuts.empty() ? 0 : cuts.back() + 1);
    const size_t at = v.find(kCut, from);
    if (at == std::string_view::npos) break;
    cuts.push_back(at);
  }
  if (cuts.empty()) return std::nullopt;
  tried = true;
  struct Piece {
    size_t begin, end;
    Batch entries;
    Result<void> result;
  };
  std::vector<Piece> parts;
  size_t begin = 0;
  for (size_t cut : cuts) {
    parts.push_back(Piece{begin, cut, {}, {}});
    begin = cut + 1;
  }
  parts.push_back(Piece{begin, n, {}, {}});
  auto decode = [&](size_t i) {
    Piece& p = parts[i];
    size_t released = p.begin;
    p.result = decodeInventoryPiece(
        v.substr(p.begin, p.end - p.begin), i == 0, i + 1 == parts.size(),
        [&](std::string_view serial, std::optional<Host>&& h, size_t end) {
          auto e = newEntry();
          e->serial = serial;
          e->host = std::move(h);
          fillText(*e);
          p.entries.push_back(std::move(e));
          if (p.begin + end >= released + kReleaseStep) {
            text.releaseRange(released, p.begin + end);
            released = p.begin + end;
          }
        });
  };
  std::vector<std::thread> threads;
  size_t started = 1;
  for (; started < parts.size(); ++started) {
    try {
      threads.emplace_back(decode, started);
    } catch (const std::system_error&) {
      break;  // the rest on this thread
    }
  }
  decode(0);
  for (size_t i = started; i < parts.size(); ++i) decode(i);
  for (auto& t : threads) t.join();
  Batches out;
  for (Piece& p : parts) {
    if (!p.result) return std::nullopt;
    out.push_back(std::make_unique<Batch>(std::move(p.entries)));
  }
  return out;
}

// Decodes the inventory file into entries with their texts, in file order
// (a repeated serial once per occurrence). The texts are encoded by a few
// threads while the decoder goes on; with none to be had, by the decoder.
class Loader {
 public:
  Result<Batches> run(FileText& text) {
    startWorkers();
    auto current = std::make_unique<Batch>();
    current->reserve(kLoadBatch);
    auto decoded = decodeInventoryEach(text.view(), [&](std::string_view serial, std::optional<Host>&& h,
                                                        size_t end) {
      auto e = newEntry();
      e->serial = serial;
      e->host = std::move(h);
      current->push_back(std::move(e));
      if (current->size() == kLoadBatch) {
        handOver(std::move(current));
        current = std::make_unique<Batch>();
        current->reserve(kLoadBatch);
      }
      text.release(end);
    });
    if (!current->empty()) handOver(std::move(current));
    finish();
    if (!decoded) return lib::fail(std::move(decoded).error());
    return std::move(batches_);
  }

 private:
  void startWorkers() {
    const unsigned n = loadWorkers();
    for (unsigned i = 0; i < n; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; the decoder encodes what is left
      }
    }
  }

  void handOver(std::unique_ptr<Batch> b) {
    Batch* raw = b.get();
    batches_.push_back(std::move(b));
    if (workers_.empty()) {
      encode(*raw);
      return;
    }
    {
      std::lock_guard l(mu_);
      queue_.push_back(raw);
    }
    cv_.notify_one();
  }

  // The decoder is done: it encodes what is still queued beside the
  // workers, then waits for them.
  void finish() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    work();
    for (auto& t : workers_) t.join();
  }

  void work() {
    for (;;) {
      Batch* b;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        b = queue_.front();
        queue_.pop_front();
      }
      encode(*b);
    }
  }

  static void encode(Batch& b) {
    for (auto& e : b) fillText(*e);
  }

  Batches batches_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch*> queue_;
  bool closed_ = false;
};

}  // namespace

// --- ETags -------------------------------------------------------------------------

std::string etagOf(std::string_view text) {
  // Four independent lanes of 64-bit multiply-and-mix over 8-byte words,
  // then the rest of the bytes and the length, mixed together at the end:
  // the same value on every build and restart, computed at memory speed.
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  uint64_t lane[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL,
                      0x082EFA98EC4E6C89ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (; n >= 32; p += 32, n -= 32) {
    for (int i = 0; i < 4; ++i) {
      uint64_t x = (lane[i] ^ load64(p + 8 * i)) * kMul;
      lane[i] = x ^ (x >> 29);
    }
  }
  uint64_t tail = 0;
  for (int i = 0; n >= 8; p += 8, n -= 8, ++i) {
    uint64_t x = (lane[i] ^ load64(p)) * kMul;
    lane[i] = x ^ (x >> 29);
  }
  std::memcpy(&tail, p, n);
  uint64_t h = mix64(tail ^ (static_cast<uint64_t>(text.size()) * kMul));
  for (uint64_t l : lane) h = mix64(h ^ l) * kMul;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag(18, '"');
  h = mix64(h);
  for (int i = 16; i >= 1; --i, h >>= 4) tag[static_cast<size_t>(i)] = kHex[h & 0xF];
  return tag;
}

bool etagListMatches(std::string_view field, std::string_view etag, bool weak) {
  if (etag.empty()) return false;
  if (field == etag) return true;
  auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
  };
  field = trim(field);
  if (field == "*") return true;
  // entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE, in a list split by commas;
  // anything else ends the list unmatched.
  while (!field.empty()) {
    if (field.front() == ',' || isSpace(field.front())) {
      field.remove_prefix(1);
      continue;
    }
    bool weakTag = false;
    if (field.starts_with("W/")) {
      weakTag = true;
      field.remove_prefix(2);
    }
    if (field.empty() || field.front() != '"') return false;
    const size_t close = field.find('"', 1);
    if (close == std::string_view::npos) return false;
    const std::string_view tag = field.substr(0, close + 1);
    if ((weak || !weakTag) && tag == etag) return true;
    field.remove_prefix(close + 1);
    field = trim(field);
    if (!field.empty() && field.front() != ',') return false;
  }
  return false;
}

// --- Opening -----------------------------------------------------------------------

jsonStore::jsonStore(std::string path) : path(std::move(path)) {}

jsonStore::~jsonStore() = default;

Result<std::unique_ptr<jsonStore>> newJSONStore(std::string path) {
  auto store = std::make_unique<jsonStore>(std::move(path));
  const std::string& p = store->path;
  if (p.empty()) return store;
  auto text = std::make_unique<FileText>();
  if (auto r = text->read(p); !r) {
    if (r.error().code() == lib::errc::kNotExist) return store;
    return lib::fail(Error::wrap("read inventory " + p + ": ", std::move(r).error()));
  }
  if (text->view().empty()) return store;
  Result<Batches> batches = lib::fail("");
  bool tried = false;
  if (auto pieces = loadInPieces(*text, tried)) {
    batches = std::move(*pieces);
  } else {
    if (tried) {
      // The pieces may have given pages of the text back: decode a fresh
      // read in order.
      text = std::make_unique<FileText>();
      if (auto r = text->read(p); !r) {
        return lib::fail(Error::wrap("read inventory " + p + ": ", std::move(r).error()));
      }
    }
    batches = Loader().run(*text);
  }
  text.reset();
  if (!batches) return lib::fail(Error::wrap("parse inventory " + p + ": ", std::move(batches).error()));
  auto& items = store->items;
  for (auto& batch : *batches) {
    for (auto& e : *batch) {
      if (!e->text) store->unwritable.insert(e->serial);
      // A file written by the service lists serials in order, so a new key
      // usually goes at the end. A repeated serial replaces the earlier.
      if (items.empty() || items.rbegin()->first < e->serial) {
        items.emplace_hint(items.end(), e->serial, std::move(e));
      } else {
        const std::string serial = e->serial;
        items.insert_or_assign(serial, std::move(e));
      }
    }
    batch.reset();
  }
  for (const auto& [serial, e] : items) {
    if (e->text) store->textBytes += e->text->size();
    store->foreignKeys += jsonStore::isForeign(*e);
  }
  return store;
}

// --- Changes -----------------------------------------------------------------------

// One change waiting for the save that writes it.
struct jsonStore::Op {
  // Applies the change under mu, through the group, and sets the caller's
  // own outcome (found, precondition, ...).
  std::function<void(Group&)> run;
  // A save of its own, all or nothing: undone when the save fails (bulk
  // changes).
  bool alone = false;
  // The outcome of the save for the op's changes.
  Result<void> result;
  Op* next = nullptr;    // in the queue, then in its group
  bool changed = false;  // the op changed a host, so the save's outcome is its own
  bool done = false;     // `result` is final
  bool lead = false;   // the op heads the queue: its caller runs the next group
  std::condition_variable cv;
};

// The changes of one save while they are applied: what each op replaced, to
// undo it, and the changes the observer is shown. Lives until the outcomes
// are handed out, so that the entries the changes replaced are let go of
// outside the store's lock.
class jsonStore::Group {
 public:
  explicit Group(jsonStore& s) : s_(s) {}

  // The entry under `serial` as the group has left it so far; null when the
  // serial is not in the inventory.
  const Entry* find(std::string_view serial) const {
    auto it = s_.items.find(serial);
    return it == s_.items.end() ? nullptr : &it->second;
  }

  // The key of `serial` when it holds a record; nullopt otherwise.
  std::optional<Items::iterator> host(std::string_view serial) const {
    auto it = s_.items.find(serial);
    if (it == s_.items.end() || !it->second->host) return std::nullopt;
    return it;
  }

  // Whether the observer follows the changes: only then are they noted.
  bool observed() const { return s_.observer != nullptr; }

  // Room for `n` more replacements (and their notes), made before any of
  // them so that none fails half-way for want of memory.
  void reserve(size_t n) {
    grow(undo_, n);
    if (observed()) {
      grow(changes_, n);
      grow(changeOps_, n);
    }
  }

  // Puts `e` under `serial` for the current op.
  void replace(std::string_view serial, Entry e) {
    grow(undo_, 1);
    auto it = s_.items.find(serial);
    if (it == s_.items.end()) {
      // A new key, at first without an entry; undoing takes it out again.
      it = s_.items.emplace(std::string(serial), nullptr).first;
      undo_.push_back(Undo{it, nullptr, op_});
    } else {
      undo_.push_back(Undo{it, it->second, op_});
    }
    s_.putAt(it, std::move(e));
    op_->changed = true;
  }

  // Puts `e` in place of the entry of `it`, a key of the inventory, for the
  // current op.
  void replaceAt(Items::iterator it, Entry e) {
    grow(undo_, 1);
    undo_.push_back(Undo{it, it->second, op_});
    s_.putAt(it, std::move(e));
    op_->changed = true;
  }

  // What the observer is shown of the current op's last replacement; only
  // when observed().
  void note(Change c) {
    changes_.push_back(std::move(c));
    changeOps_.push_back(op_);
  }

  void beginOp(Op* o) { op_ = o; }
  bool empty() const { return undo_.empty(); }
  std::vector<Change>& changes() { return changes_; }

  // Undoes what the current op did.
  void undoOp() {
    while (!undo_.empty() && undo_.back().op == op_) {
      restore(undo_.back());
      undo_.pop_back();
    }
    while (!changeOps_.empty() && changeOps_.back() == op_) {
      changeOps_.pop_back();
      changes_.pop_back();
    }
    op_->changed = false;
  }

  // Undoes every op's changes, the latest first.
  void undoAll() {
    for (auto u = undo_.rbegin(); u != undo_.rend(); ++u) restore(*u);
    undo_.clear();
  }

 private:
  // A key stays in the map from the replacement that added it until that
  // replacement is undone, and undoing goes latest first, so `it` is valid
  // whenever its record is undone.
  struct Undo {
    Items::iterator it;
    Entry before;  // null: the replacement added the key
    const Op* op;
  };

  void restore(Undo& u) {
    if (u.before) s_.putAt(u.it, std::move(u.before));
    else s_.eraseAt(u.it);
  }

  // Room in `v` for `n` more, growing it by at least half.
  template <class V>
  static void grow(V& v, size_t n) {
    if (v.capacity() - v.size() < n) v.reserve(std::max(v.size() + n, v.capacity() + v.capacity() / 2));
  }

  jsonStore& s_;
  std::vector<Undo> undo_;
  std::vector<Change> changes_;
  std::vector<const Op*> changeOps_;
  Op* op_ = nullptr;
};

jsonStore::Entry jsonStore::findEntry(std::string_view serial) const {
  auto it = items.find(serial);
  return it == items.end() ? nullptr : it->second;
}

void jsonStore::putAt(Items::iterator it, Entry e) {
  if (!e->text) unwritable.insert(it->first);
  else if (!unwritable.empty()) unwritable.erase(it->first);
  staleChunk(it->first);
  foreignKeys += isForeign(*e);
  if (it->second) foreignKeys -= isForeign(*it->second);
  Entry old = std::exchange(it->second, e);
  if (old && old->text) textBytes -= old->text->size();
  if (e->text) textBytes += e->text->size();
  noteChanged(std::move(old), std::move(e));
}

void jsonStore::eraseAt(Items::iterator it) {
  if (!unwritable.empty()) unwritable.erase(it->first);
  staleChunk(it->first);
  foreignKeys -= isForeign(*it->second);
  Entry old = std::move(it->second);
  items.erase(it);
  if (old->text) textBytes -= old->text->size();
  noteChanged(std::move(old), nullptr);
}

bool jsonStore::isForeign(const HostEntry& e) { return e.host && e.host->Identity.CertSerial != e.serial; }

void jsonStore::staleChunk(std::string_view key) {
  if (image.empty()) return;
  auto c = std::upper_bound(image.begin(), image.end(), key,
                            [](std::string_view k, const FileChunk& f) { return k < f.from; });
  std::prev(c)->stale = true;
}

void jsonStore::refreshImage() {
  if (image.empty()) image.push_back(FileChunk{});
  for (size_t c = 0; c < image.size(); ++c) {
    if (!image[c].stale) continue;
    // The chunk's keys, from its own first key up to the next chunk's; a
    // chunk grown past its size is cut into several.
    const std::optional<std::string> until =
        c + 1 < image.size() ? std::optional<std::string>(image[c + 1].from) : std::nullopt;
    std::vector<FileChunk> made;
    auto begin = [&](std::string from) {
      made.push_back(FileChunk{std::move(from), {}, false});
      made.back().bytes.reserve(kChunkBytes + kChunkBytes / 4);
    };
    begin(image[c].from);
    for (auto it = items.lower_bound(image[c].from); it != items.end() && (!until || it->first < *until); ++it) {
      if (made.back().bytes.size() >= kChunkBytes) begin(it->first);
      std::string& b = made.back().bytes;
      b.append(",\n  ");
      lib::json::appendQuoted(b, it->first);
      b.append(": ");
      std::string_view text = *it->second->text;
      text.remove_suffix(1);  // the final newline
      lib::json::appendIndented(b, text, 2);
    }
    // The chunks cut off go in first: if that fails, nothing has changed.
    image.insert(image.begin() + static_cast<ptrdiff_t>(c) + 1, std::make_move_iterator(made.begin() + 1),
                 std::make_move_iterator(made.end()));
    image[c] = std::move(made.front());
    c += made.size() - 1;
  }
}

void jsonStore::noteChanged(Entry old, Entry now) {
  ++version;
  if (snapshot && !snapshotStale) {
    // Past a point a whole rebuild is cheaper than patching the snapshot.
    if (changedSince.size() >= items.size() / 8 + 64) {
      snapshotStale = true;
      changedSince.clear();
      return;
    }
    changedSince.push_back(Changed{std::move(old), std::move(now)});
  }
}

Result<void> jsonStore::commit(Op& op) {
  std::unique_lock q(queueMu);
  if (queueTail != nullptr) queueTail->next = &op;
  else queueHead = &op;
  queueTail = &op;
  if (saving) {
    op.cv.wait(q, [&] { return op.done || op.lead; });
    if (op.done) return std::move(op.result);
  }
  saving = true;
  // `op` heads the queue. The group is every op queued up to the first that
  // must be saved alone, or that op by itself when it is first.
  Op* first = queueHead;
  Op* last = first;
  if (!first->alone) {
    while (last->next != nullptr && !last->next->alone) last = last->next;
  }
  queueHead = last->next;
  if (queueHead == nullptr) queueTail = nullptr;
  last->next = nullptr;
  q.unlock();
  // Declared outside the lock: what the group's changes replaced, and what
  // the snapshots made since the last group replaced, are let go of once
  // every caller has its outcome.
  std::vector<Retired> garbage;
  Group g(*this);
  {
    std::lock_guard lock(mu);
    garbage.swap(retired);
    apply(g, first);
  }
  q.lock();
  for (Op* o = first; o != nullptr;) {
    Op* next = o->next;
    o->done = true;
    if (o != &op) o->cv.notify_one();  // `o` may be gone once the lock is released
    o = next;
  }
  if (queueHead != nullptr) {
    queueHead->lead = true;
    queueHead->cv.notify_one();
  } else {
    saving = false;
  }
  q.unlock();
  return std::move(op.result);
}

size_t jsonStore::pendingChanges() {
  std::lock_guard q(queueMu);
  size_t n = 0;
  for (const Op* o = queueHead; o != nullptr; o = o->next) ++n;
  return n;
}

void jsonStore::apply(Group& g, Op* first) {
  for (Op* o = first; o != nullptr; o = o->next) {
    g.beginOp(o);
    try {
      o->run(g);
    } catch (const std::exception& e) {
      // A fault inside one change costs that change only.
      g.undoOp();
      o->result = lib::fail(std::string("store: ") + e.what());
    } catch (...) {
      g.undoOp();
      o->result = lib::fail("store: fault while applying a change");
    }
  }
  if (g.empty()) return;  // nothing changed: nothing to save

  auto failChanged = [&](const Error& err) {
    // Each op that changed a host gets the error; the others keep their own
    // outcome (not found, precondition failed): nothing of theirs was in
    // this save.
    for (Op* o = first; o != nullptr; o = o->next) {
      if (o->changed) o->result = lib::fail(err);
    }
  };

  // What the observer is shown: the changes kept by failed saves, then the
  // group's own.
  std::vector<Change> both;
  std::span<const Change> shown = g.changes();
  if (observer && !unsaved.empty()) {
    both.reserve(unsaved.size() + g.changes().size());
    both.insert(both.end(), unsaved.begin(), unsaved.end());
    both.insert(both.end(), g.changes().begin(), g.changes().end());
    shown = both;
  }
  if (observer) {
    Result<void> ok;
    try {
      ok = observer->prepare(shown);
    } catch (const std::exception& e) {
      ok = lib::fail(std::string("change observer: ") + e.what());
    } catch (...) {
      ok = lib::fail("change observer: fault");
    }
    if (!ok) {
      g.undoAll();
      failChanged(ok.error());
      return;
    }
  }
  Result<void> saved;
  try {
    saved = save();
  } catch (const std::exception& e) {
    saved = lib::fail(std::string("save: ") + e.what());
  } catch (...) {
    saved = lib::fail("save: fault");
  }
  if (observer) {
    try {
      observer->committed(shown, saved);
    } catch (...) {
      // The file holds the changes whatever the observer makes of them.
    }
  }
  if (saved) {
    unsaved.clear();
    return;
  }
  failChanged(saved.error());
  if (first->alone || saved.error().code() == kErrRefusedBeforeRename) {
    g.undoAll();
    return;
  }
  if (observer) {
    for (Change& c : g.changes()) {
      c.retried = true;
      unsaved.push_back(std::move(c));
    }
    if (unsaved.size() > kMaxUnsaved) {
      unsaved.erase(unsaved.begin(), unsaved.begin() + static_cast<ptrdiff_t>(unsaved.size() - kMaxUnsaved));
    }
  }
}

Result<void> jsonStore::save() {
  if (path.empty()) return {};
  const std::string dir = lib::dirName(path);
  if (dir != ".") {
    if (auto r = lib::mkdirAll(dir, kDirMode); !r) return r;
  }
  if (!unwritable.empty()) {
    // Encoding it again gives the writer's own error.
    const Entry e = findEntry(*unwritable.begin());
    auto text = e && e->host ? encodeHost(*e->host) : Result<std::string>(std::string());
    if (!text) return lib::fail(std::move(text).error());
  }
  const std::string tmp = path + ".tmp";
  TmpFile f(tmp);
  if (auto r = f.open(); !r) return r;
  // A small inventory is written from its image, in chunks that stay put;
  // a large one a piece at a time, each made just before it is written.
  auto fromImage = [&]() -> Result<void> {
    refreshImage();
    std::vector<iovec> pieces;
    pieces.reserve(image.size() + 2);
    auto piece = [&](std::string_view s) {
      if (!s.empty()) pieces.push_back(iovec{const_cast<char*>(s.data()), s.size()});
    };
    piece("{\n");
    // Every member is kept after ",\n", so that a chunk's bytes do not
    // depend on whether a chunk before it holds any; the first has none.
    bool first = true;
    for (const FileChunk& c : image) {
      if (c.bytes.empty()) continue;
      piece(std::string_view(c.bytes).substr(first ? 2 : 0));
      first = false;
    }
    piece("\n}");
    return f.write(pieces);
  };
  auto inPieces = [&]() -> Result<void> {
    image = {};
    std::string& buf = saveBuf;
    buf.clear();
    buf.reserve(kSavePieceBytes + 64 * 1024);
    buf.append("{\n");
    const char* sep = "";
    for (const auto& [serial, e] : items) {
      buf.append(sep).append("  ");
      sep = ",\n";
      lib::json::appendQuoted(buf, serial);
      buf.append(": ");
      std::string_view text = *e->text;
      text.remove_suffix(1);  // the final newline
      lib::json::appendIndented(buf, text, 2);
      if (buf.size() >= kSavePieceBytes) {
        if (auto r = f.write(buf); !r) return r;
        buf.clear();
      }
    }
    buf.append("\n}");
    return f.write(buf);
  };
  if (auto r = items.empty() ? f.write("{}") : textBytes <= kImageBytes ? fromImage() : inPieces(); !r) return r;
  if (auto r = f.syncAndClose(); !r) return r;
  if (observer) {
    // The observer's work beside the write (the history's flush) ends here;
    // its refusal leaves the inventory file as it was.
    if (auto r = observer->beforeRename(); !r) {
      ::unlink(tmp.c_str());
      return lib::fail(lib::Error(r.error().message(), kErrRefusedBeforeRename));
    }
  }
  if (auto r = lib::renameFile(tmp, path); !r) return r;
  return lib::syncDir(dir);
}

Result<Lookup> jsonStore::ReportState(std::string_view serial, const Version& v, const Health& h,
                                      const Usage& u, Timestamp at) {
  Entry changed;
  Op op;
  op.run = [&](Group& g) {
    const auto it = g.host(serial);
    if (!it) return;
    Host rec = *(*it)->second->host;
    rec.Version = v;
    rec.Health = h;
    rec.Usage = u;
    rec.LastSeen = at;
    changed = makeEntry((*it)->first, std::move(rec));
    g.replaceAt(*it, changed);
  };
  if (auto r = commit(op); !r) return lib::fail(std::move(r).error());
  if (!changed) return Lookup{};
  return Lookup{changed->host, true};
}

Result<Lookup> jsonStore::SetDesired(std::string_view serial, Desired d) {
  auto r = SetDesiredAs(serial, std::move(d), ChangeMeta{});
  if (!r) return lib::fail(std::move(r).error());
  return std::move(r->lookup);
}

Result<DesiredOutcome> jsonStore::SetDesiredAs(std::string_view serial, Desired d, const ChangeMeta& meta,
                                               std::optional<std::string_view> ifMatch) {
  DesiredOutcome out;
  Op op;
  op.run = [&](Group& g) {
    const auto it = g.host(serial);
    if (!it) return;
    const HostEntry& cur = *(*it)->second;
    out.lookup.found = true;
    if (ifMatch && !etagListMatches(*ifMatch, cur.etag, /*weak=*/false)) {
      out.preconditionFailed = true;
      return;
    }
    Host rec = *cur.host;
    d.UpdatedAt = Timestamp::now();
    std::optional<Change> c;
    if (g.observed()) c = Change{"set_desired", cur.serial, std::move(rec.Desired), d, d.UpdatedAt, d.UpdatedBy, meta};
    rec.Desired = std::move(d);
    out.entry = makeEntry(cur.serial, std::move(rec));
    g.replaceAt(*it, out.entry);
    if (c) g.note(std::move(*c));
  };
  if (auto r = commit(op); !r) return lib::fail(std::move(r).error());
  if (out.entry) out.lookup.host = out.entry->host;
  return out;
}

Result<BulkOutcome> jsonStore::SetDesiredMany(const BulkSelection& sel, const Desired& d, const ChangeMeta& meta) {
  BulkOutcome out;
  Op op;
  op.alone = true;
  op.run = [&](Group& g) {
    // The selected keys of the map, each once, in selection order.
    std::vector<Items::iterator> chosen;
    if (sel.where) {
      for (auto it = items.begin(); it != items.end(); ++it) {
        if (it->second->host && sel.where(*it->second->host)) chosen.push_back(it);
      }
    } else {
      chosen.reserve(sel.serials.size());
      std::unordered_set<std::string_view> seen(sel.serials.size());
      for (const std::string& serial : sel.serials) {
        if (!seen.insert(serial).second) continue;
        if (const auto it = g.host(serial)) chosen.push_back(*it);
        else out.notFound.push_back(serial);
      }
    }
    if (!sel.ifMatch.empty()) {
      for (const auto it : chosen) {
        auto want = sel.ifMatch.find(it->first);
        if (want != sel.ifMatch.end() && !etagListMatches(want->second, it->second->etag, /*weak=*/false)) {
          out.preconditionFailed.push_back(it->first);
        }
      }
    }
    if (!out.preconditionFailed.empty() || chosen.empty()) return;
    Desired stamped = d;
    stamped.UpdatedAt = Timestamp::now();
    // The new entries are made first, on several threads when there are
    // many: nothing changes until all of them are there.
    std::vector<Entry> made(chosen.size());
    inSlices(chosen.size(), kBulkSlice, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        Host rec = *chosen[k]->second->host;
        rec.Desired = stamped;
        made[k] = makeEntry(chosen[k]->first, std::move(rec));
      }
    });
    const bool observed = g.observed();
    g.reserve(chosen.size());
    out.updated.reserve(chosen.size());
    for (size_t k = 0; k < chosen.size(); ++k) {
      const auto it = chosen[k];
      if (observed) {
        g.note(Change{"set_desired", it->first, it->second->host->Desired, stamped, stamped.UpdatedAt,
                      stamped.UpdatedBy, meta});
      }
      g.replaceAt(it, std::move(made[k]));
    }
    for (const auto it : chosen) out.updated.push_back(it->first);
  };
  if (auto r = commit(op); !r) return lib::fail(std::move(r).error());
  return out;
}

void jsonStore::SetOnline(std::string_view serial, bool online, Timestamp at) {
  Op op;
  op.run = [&](Group& g) {
    const auto it = g.host(serial);
    if (!it) return;
    Host rec = *(*it)->second->host;
    rec.Online = online;
    rec.LastSeen = at;
    g.replaceAt(*it, makeEntry((*it)->first, std::move(rec)));
  };
  // No caller can be told of a failed save here; memory keeps the change and
  // the next successful save writes it.
  (void)commit(op);
}

Result<void> jsonStore::Upsert(Host* h) { return UpsertAs(h, "upsert", "", ChangeMeta{}); }

Result<void> jsonStore::UpsertAs(Host* h, std::string_view action, std::string_view by, const ChangeMeta& meta) {
  if (!h || h->Identity.CertSerial.empty()) return lib::fail(errNoSerial());
  Op op;
  op.run = [&](Group& g) {
    const std::string& serial = h->Identity.CertSerial;
    const Entry* cur = g.find(serial);
    std::optional<Desired> before;
    if (cur != nullptr && (*cur)->host) {
      h->FirstSeen = (*cur)->host->FirstSeen;
      before = (*cur)->host->Desired;
    } else if (h->FirstSeen.isZero()) {
      h->FirstSeen = Timestamp::now();
    }
    std::optional<Change> c;
    if (g.observed()) {
      c = Change{std::string(action), serial, std::move(before), h->Desired, Timestamp::now(), std::string(by), meta};
    }
    g.replace(serial, makeEntry(serial, *h));
    if (c) g.note(std::move(*c));
  };
  return commit(op);
}

// --- Reading -----------------------------------------------------------------------

Lookup jsonStore::Get(std::string_view serial) {
  Entry e;
  {
    std::lock_guard lock(mu);
    e = findEntry(serial);
  }
  if (!e) return {};
  return Lookup{e->host, true};
}

TextLookup jsonStore::GetText(std::string_view serial) {
  Entry e;
  {
    std::lock_guard lock(mu);
    e = findEntry(serial);
  }
  if (!e) return {};
  return TextLookup{e->text, true, e};
}

std::vector<Host> jsonStore::List() {
  const auto snap = Snap();
  std::vector<Host> out;
  out.reserve(snap->hosts.size());
  for (const auto& e : snap->hosts) out.push_back(*e->host);
  return out;
}

std::shared_ptr<Snapshot> jsonStore::rebuildSnapshot() const {
  // Sorted by what decides the order for nearly every pair, copied side by
  // side, so that the sort reads records only for hosts seen at the same
  // instant.
  struct Place {
    int64_t seconds;
    int32_t nanos;
    bool online;
    const Entry* e;
  };
  std::vector<Place> places;
  places.reserve(items.size());
  auto snap = std::make_shared<Snapshot>();
  snap->version = version;
  for (const auto& [serial, e] : items) {
    if (!e->host) continue;
    const Host& h = *e->host;
    places.push_back(Place{h.LastSeen.unixSeconds, h.LastSeen.nanos, h.Online, &e});
    if (e->text) snap->textBytes += e->text->size();
    else ++snap->unwritable;
  }
  auto placeBefore = [](const Place& a, const Place& b) {
    if (a.online != b.online) return a.online;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.nanos > b.nanos;
  };
  if (foreignKeys == 0) {
    // Every key is its record's cert serial, so the map's order is the
    // order of hosts seen at the same instant.
    std::stable_sort(places.begin(), places.end(), placeBefore);
  } else {
    std::sort(places.begin(), places.end(), [&](const Place& a, const Place& b) {
      if (placeBefore(a, b)) return true;
      if (placeBefore(b, a)) return false;
      return entryBefore(**a.e, **b.e);
    });
  }
  snap->hosts.reserve(places.size());
  for (const Place& p : places) snap->hosts.push_back(*p.e);
  return snap;
}

namespace {

// The first place at or after `from` in `base` (in snapshot order) that `e`
// is not listed after. Changes come sorted, so each search starts where the
// last one ended and strides out from there before halving.
size_t placeFrom(const std::vector<std::shared_ptr<const HostEntry>>& base, size_t from, const HostEntry& e) {
  const size_t n = base.size();
  size_t lo = from, step = 1;
  while (lo < n && entryBefore(*base[lo], e)) {
    const size_t probe = lo + step;
    if (probe >= n || !entryBefore(*base[probe], e)) {
      // The place is in (lo, min(probe, n)].
      auto at = std::partition_point(base.begin() + static_cast<ptrdiff_t>(lo + 1),
                                     base.begin() + static_cast<ptrdiff_t>(std::min(probe, n)),
                                     [&](const auto& x) { return entryBefore(*x, e); });
      return static_cast<size_t>(at - base.begin());
    }
    lo = probe;
    step *= 2;
  }
  return lo;
}

}  // namespace

std::shared_ptr<const Snapshot> jsonStore::Snap() {
  std::lock_guard lock(mu);
  if (snapshot && !snapshotStale && changedSince.empty()) return snapshot;
  // What the new snapshot no longer needs is let go of by the next change.
  retired.push_back(Retired{snapshot, {}});
  std::vector<Changed>& changed = retired.back().changed;
  changed.swap(changedSince);
  if (!snapshot || snapshotStale) {
    snapshot = rebuildSnapshot();
    snapshotStale = false;
    return snapshot;
  }
  // The last snapshot with the changed entries taken out of their places
  // and the new ones put into theirs: every other host keeps its place, so
  // only the changed ones are compared. A changed host that keeps its place
  // in the list (a change of its desired state) is replaced where it is. Of
  // several changes to one key, the first says what the snapshot holds and
  // the last what the map does.
  const auto& base = snapshot->hosts;
  // The first and the last change of each key.
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> firstLast(changed.size() * 2);
  for (size_t i = 0; i < changed.size(); ++i) {
    auto [at, fresh] = firstLast.try_emplace(changed[i].key(), i, i);
    if (!fresh) at->second.second = i;
  }
  struct Leaving {
    Entry was;
    Entry now;  // in its place; null when it goes elsewhere or nowhere
  };
  std::vector<Leaving> leaving;
  std::vector<Entry> added;
  for (const auto& [key, fl] : firstLast) {
    const Entry& was = changed[fl.first].old;
    const Entry& now = changed[fl.second].now;
    if (was == now) continue;  // changed and changed back
    const bool wasListed = was && was->host, nowListed = now && now->host;
    if (wasListed && nowListed && listOrder(*was->host, *now->host) == 0) {
      leaving.push_back(Leaving{was, now});
      continue;
    }
    if (wasListed) leaving.push_back(Leaving{was, nullptr});
    if (nowListed) added.push_back(now);
  }
  // Where each leaving entry is, in the order of the snapshot: by halving
  // for a few, by one pass over the snapshot comparing pointers for many.
  struct At {
    size_t pos;
    const Entry* now;
  };
  std::vector<At> at;
  at.reserve(leaving.size());
  if (leaving.size() > base.size() / 256 + 16) {
    // The leaving entries by address, in a table of open addressing at most
    // half full: nearly every probe of the pass finds an empty slot at once.
    size_t slots = 16;
    while (slots < leaving.size() * 2) slots *= 2;
    struct Slot {
      const HostEntry* was = nullptr;
      const Entry* now = nullptr;
    };
    std::vector<Slot> which(slots);
    auto slotOf = [&](const HostEntry* e) { return mix64(reinterpret_cast<uintptr_t>(e)) & (slots - 1); };
    for (const Leaving& l : leaving) {
      size_t k = slotOf(l.was.get());
      while (which[k].was != nullptr) k = (k + 1) & (slots - 1);
      which[k] = Slot{l.was.get(), l.now ? &l.now : nullptr};
    }
    for (size_t i = 0; i < base.size() && at.size() < leaving.size(); ++i) {
      const HostEntry* e = base[i].get();
      for (size_t k = slotOf(e); which[k].was != nullptr; k = (k + 1) & (slots - 1)) {
        if (which[k].was == e) {
          at.push_back(At{i, which[k].now});
          break;
        }
      }
    }
  } else {
    std::sort(leaving.begin(), leaving.end(),
              [](const Leaving& a, const Leaving& b) { return entryBefore(*a.was, *b.was); });
    for (size_t pos = 0; const Leaving& l : leaving) {
      pos = placeFrom(base, pos, *l.was);
      if (pos == base.size() || base[pos] != l.was) break;
      at.push_back(At{pos, l.now ? &l.now : nullptr});
    }
  }
  if (at.size() != leaving.size()) {  // cannot happen; rebuild rather than guess
    snapshot = rebuildSnapshot();
    return snapshot;
  }
  std::sort(added.begin(), added.end(), EntryPtrBefore{});
  std::vector<size_t> addPos;
  addPos.reserve(added.size());
  for (size_t pos = 0; const Entry& e : added) {
    pos = placeFrom(base, pos, *e);
    addPos.push_back(pos);
  }
  auto snap = std::make_shared<Snapshot>();
  snap->version = version;
  snap->unwritable = snapshot->unwritable;
  snap->textBytes = snapshot->textBytes;
  // Counts `e` in (or out of) the new snapshot's sums.
  auto count = [&](const Entry& e, bool in) {
    if (!e->text) {
      in ? ++snap->unwritable : --snap->unwritable;
    } else if (in) {
      snap->textBytes += e->text->size();
    } else {
      snap->textBytes -= e->text->size();
    }
  };
  snap->hosts.reserve(base.size() + added.size());
  const size_t n = base.size();
  size_t i = 0, li = 0, ai = 0;
  for (;;) {
    const size_t nextLeaving = li < at.size() ? at[li].pos : n;
    const size_t nextAdd = ai < added.size() ? addPos[ai] : n;
    const size_t stop = std::min(nextLeaving, nextAdd);
    snap->hosts.insert(snap->hosts.end(), base.begin() + static_cast<ptrdiff_t>(i),
                       base.begin() + static_cast<ptrdiff_t>(stop));
    i = stop;
    if (ai < added.size() && nextAdd == i) {
      const Entry& e = added[ai++];
      count(e, true);
      snap->hosts.push_back(e);
      continue;
    }
    if (li < at.size() && nextLeaving == i) {
      count(base[i], false);
      if (const Entry* now = at[li].now) {
        count(*now, true);
        snap->hosts.push_back(*now);
      }
      ++li;
      ++i;
      continue;
    }
    break;
  }
  snapshot = std::move(snap);
  return snapshot;
}

void jsonStore::setObserver(std::shared_ptr<ChangeObserver> o) {
  std::lock_guard lock(mu);
  observer = std::move(o);
}

// --- The list body -----------------------------------------------------------------

ListBody::ListBody(std::shared_ptr<const Snapshot> snap, size_t begin, size_t end)
    : snap_(std::move(snap)),
      next_(std::min(begin, snap_->hosts.size())),
      end_(std::max(next_, std::min(end, snap_->hosts.size()))) {}

bool ListBody::writable() const {
  if (snap_->unwritable == 0) return true;
  for (size_t i = next_; i < end_; ++i) {
    if (!snap_->hosts[i]->text) return false;
  }
  return true;
}

void ListBody::appendElement(std::string& out, const HostEntry& e) {
  std::string_view text = *e.text;
  text.remove_suffix(1);  // the final newline
  lib::json::appendIndented(out, text, 4);
}

void ListBody::next(std::string& out, size_t target) {
  if (closed_) return;
  if (!opened_) {
    opened_ = true;
    if (next_ == end_) {
      out.append("{\n  \"hosts\": []\n}\n");
      closed_ = true;
      return;
    }
    out.append("{\n  \"hosts\": [");
  }
  while (next_ < end_ && out.size() < target) {
    const HostEntry& e = *snap_->hosts[next_++];
    if (!e.text) continue;
    out.append(any_ ? ",\n    " : "\n    ");
    any_ = true;
    appendElement(out, e);
  }
  if (next_ == end_) {
    out.append("\n  ]\n}\n");
    closed_ = true;
  }
}

}  // namespace korvane
