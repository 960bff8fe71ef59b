// The activity file: its lines, appending with a flush to disk, rotation,
// the reconciliation at open, the index and the pages read from it.
#include "korvane/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "lib/fs.h"
#include "lib/json/reader.h"
#include "lib/log.h"

namespace korvane {

// --- Lines -----------------------------------------------------------------

void writeEntry(lib::json::Writer& w, const ActivityEntry& e, std::optional<bool> applied) {
  w.beginObject();
  w.safeKey("seq");
  w.integer(static_cast<int64_t>(e.seq));
  if (e.save != 0) {
    w.safeKey("save");
    w.integer(static_cast<int64_t>(e.save));
  }
  w.safeKey("at");
  w.timestamp(e.at);
  w.safeKey("by");
  w.string(e.by);
  w.safeKey("action");
  w.string(e.action);
  w.safeKey("serial");
  w.string(e.serial);
  w.safeKey("peer");
  w.string(e.peer);
  if (!e.batch.empty()) {
    w.safeKey("batch");
    w.string(e.batch);
  }
  if (e.retried) {
    w.safeKey("retried");
    w.boolean(true);
  }
  if (e.isMarker()) {
    w.safeKey("ref");
    w.integer(static_cast<int64_t>(e.ref));
    w.safeKey("reason");
    w.string(e.reason);
  }
  if (applied) {
    w.safeKey("applied");
    w.boolean(*applied);
  }
  if (!e.isMarker()) {
    w.safeKey("before");
    if (e.before)
      writeDesired(w, *e.before);
    else
      w.null();
    w.safeKey("after");
    if (e.after)
      writeDesired(w, *e.after);
    else
      w.null();
  }
  w.endObject();
}

Result<std::string> encodeEntryLine(const ActivityEntry& e) {
  lib::json::Writer w(lib::json::Layout::kCompact);
  w.buffer().reserve(512);
  writeEntry(w, e);
  auto text = std::move(w).finish();
  if (text) text->push_back('\n');
  return text;
}

namespace {

using lib::json::Kind;

bool readUint(lib::json::Reader& r, uint64_t& out) {
  if (r.peek() != Kind::kNumber) {
    r.typeError("activity entry: want a whole number");
    r.skipValue();
    return false;
  }
  std::string_view tok;
  if (!r.readNumber(tok)) return false;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
  if (ec != std::errc() || p != tok.data() + tok.size()) {
    r.typeError("activity entry: want a whole number, got " + std::string(tok));
    return false;
  }
  return true;
}

bool readText(lib::json::Reader& r, std::string& out) {
  if (r.peek() != Kind::kString) {
    r.typeError("activity entry: want a string");
    r.skipValue();
    return false;
  }
  return r.readString(out);
}

// A desired state, or null (absent).
Result<std::optional<Desired>> readState(lib::json::Reader& r) {
  Kind k = r.peek();
  if (k == Kind::kNull) {
    r.readNull();
    return std::optional<Desired>();
  }
  if (k != Kind::kObject) {
    r.skipValue();
    return lib::fail("activity entry: a state is an object or null");
  }
  const size_t from = r.offset();
  r.skipValue();
  if (r.failed()) return lib::fail(r.status().error());
  auto d = decodeDesired(r.textSince(from), /*final=*/true);
  if (!d) return lib::fail(std::move(d).error());
  return std::optional<Desired>(std::move(*d));
}

}  // namespace

Result<ActivityEntry> decodeEntry(std::string_view line, bool full) {
  lib::json::Reader r(line);
  if (r.peek() != Kind::kObject) return lib::fail("activity entry: not a JSON object");
  ActivityEntry e;
  bool haveSeq = false, haveAt = false;
  std::optional<Error> bad;
  std::string text;
  r.object([&](std::string_view key) {
    if (key == "seq") {
      haveSeq = readUint(r, e.seq);
    } else if (key == "save") {
      readUint(r, e.save);
    } else if (key == "ref") {
      readUint(r, e.ref);
    } else if (key == "at") {
      if (readText(r, text)) {
        auto t = lib::parseRFC3339(text);
        if (t) {
          e.at = *t;
          haveAt = true;
        } else if (!bad) {
          bad = t.error();
        }
      }
    } else if (key == "by") {
      readText(r, e.by);
    } else if (key == "action") {
      readText(r, e.action);
    } else if (key == "serial") {
      readText(r, e.serial);
    } else if (full && key == "peer") {
      readText(r, e.peer);
    } else if (full && key == "batch") {
      readText(r, e.batch);
    } else if (full && key == "reason") {
      readText(r, e.reason);
    } else if (full && key == "retried" && r.peek() == Kind::kBool) {
      r.readBool(e.retried);
    } else if (full && (key == "before" || key == "after")) {
      auto s = readState(r);
      if (!s) {
        if (!bad) bad = s.error();
      } else if (key == "before") {
        e.before = std::move(*s);
      } else {
        e.after = std::move(*s);
      }
    } else {
      r.skipValue();
    }
  });
  if (!r.failed()) r.expectEnd();
  if (auto st = r.status(); !st) return lib::fail(st.error());
  if (bad) return lib::fail(*bad);
  if (!haveSeq || e.seq == 0) return lib::fail("activity entry: no seq");
  if (!haveAt) return lib::fail("activity entry: no at");
  if (e.action.empty()) return lib::fail("activity entry: no action");
  return e;
}

// --- Settings --------------------------------------------------------------

namespace {

constexpr unsigned kDirMode = 0750;
constexpr unsigned kFileMode = 0640;
constexpr const char* kFileName = "activity.jsonl";
constexpr size_t kBlock = 1 << 20;
// Lines the indexer hands over at a time (each hand-over holds the lock).
constexpr size_t kIndexBatch = 1024;
// Index lines a page examines before it lets writers in.
constexpr size_t kScanBudget = 65536;
// How many saves back the reconciliation at open looks at most.
constexpr int kReconcileSaves = 8;
constexpr std::string_view kNotAtStartup = "not in the inventory at start-up";

std::string envValue(const char* k) {
  const char* v = std::getenv(k);
  return v ? std::string(v) : std::string();
}

// Nanoseconds since the epoch, clamped to what 64 bits hold.
int64_t toNanos(const Timestamp& t) {
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (t.unixSeconds > kMaxSeconds) return std::numeric_limits<int64_t>::max();
  if (t.unixSeconds < -kMaxSeconds) return std::numeric_limits<int64_t>::min();
  return t.unixSeconds * 1'000'000'000 + t.nanos;
}

}  // namespace

Result<std::optional<HistoryOptions>> historyOptionsFromEnv(std::string_view inventoryPath) {
  if (inventoryPath.empty()) return std::optional<HistoryOptions>();
  HistoryOptions o;
  const std::string file = envValue("KORVANE_ACTIVITY");
  if (file == "off") return std::optional<HistoryOptions>();
  if (file.empty()) {
    // Beside the inventory and named after it, so that two inventories in
    // one folder never share a history: "inventory.json" (the default) has
    // "activity.jsonl", "lab.json" has "lab.activity.jsonl".
    const std::string dir = lib::dirName(inventoryPath);
    std::string_view name = inventoryPath.substr(inventoryPath.rfind('/') + 1);
    if (name.ends_with(".json")) name.remove_suffix(5);
    const std::string base =
        name == "inventory" ? std::string(kFileName) : std::string(name) + "." + kFileName;
    if (dir == ".")
      o.path = base;
    else
      o.path = dir + (dir.back() == '/' ? "" : "/") + base;
  } else {
    o.path = file;
  }
  const std::string max = envValue("KORVANE_ACTIVITY_MAX_BYTES");
  if (!max.empty()) {
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(max.data(), max.data() + max.size(), n);
    if (ec != std::errc() || p != max.data() + max.size() || n == 0)
      return lib::fail("KORVANE_ACTIVITY_MAX_BYTES: want a whole number of bytes above 0, got \"" + max +
                       "\"");
    o.maxBytes = n;
  }
  return std::optional<HistoryOptions>(std::move(o));
}

// --- Files -----------------------------------------------------------------

struct History::File {
  const std::string path;
  const int fd;
  uint64_t size = 0;      // the bytes of its complete lines
  uint64_t firstSeq = 0;  // the seq of its first line; 0 when unknown
  File(std::string p, int f) : path(std::move(p)), fd(f) {}
  ~File() {
    if (fd >= 0) ::close(fd);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

namespace {

// Reads exactly [off, off + n) of `fd` into `out`.
Result<void> readAt(int fd, const std::string& path, uint64_t off, size_t n, char* out) {
  while (n > 0) {
    ssize_t got = ::pread(fd, out, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      return lib::fail(lib::pathError("read", path, errno));
    }
    if (got == 0) return lib::fail("read " + path + ": file ended early");
    out += got;
    off += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return {};
}

// The complete lines among the first `end` bytes of a file (which end with a
// newline), last first, read a block at a time from the end.
class BackLines {
 public:
  BackLines(int fd, const std::string& path, uint64_t end)
      : fd_(fd), path_(path), bufStart_(end), cur_(end) {}

  // The next line, without its newline, valid until the next call, and the
  // offset it starts at; false once the start of the file is passed.
  Result<bool> next(std::string_view& line, uint64_t& offset) {
    if (cur_ == 0) return false;
    if (bufStart_ >= cur_) {
      if (auto r = readMore(); !r) return lib::fail(r.error());
    }
    // buf_ holds [bufStart_, cur_); its last byte is the line's newline.
    size_t end = static_cast<size_t>(cur_ - bufStart_) - 1;
    size_t searched = end;  // bytes of buf_ before `end` not yet searched: [0, searched)
    for (;;) {
      const void* nl = searched ? ::memrchr(buf_.data(), '\n', searched) : nullptr;
      if (nl != nullptr) {
        size_t k = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        line = std::string_view(buf_.data() + k + 1, end - k - 1);
        offset = bufStart_ + k + 1;
        cur_ = offset;
        return true;
      }
      if (bufStart_ == 0) {
        line = std::string_view(buf_.data(), end);
        offset = 0;
        cur_ = 0;
        return true;
      }
      const uint64_t before = bufStart_;
      if (auto r = readMore(); !r) return lib::fail(r.error());
      const size_t added = static_cast<size_t>(before - bufStart_);
      end += added;
      searched = added;
    }
  }

 private:
  // Puts one more block before what buf_ holds, keeping only [bufStart_, cur_).
  Result<void> readMore() {
    const uint64_t start = bufStart_ > kBlock ? bufStart_ - kBlock : 0;
    const size_t n = static_cast<size_t>(bufStart_ - start);
    const size_t keep = static_cast<size_t>(cur_ - bufStart_);
    std::string next(n + keep, '\0');
    if (auto r = readAt(fd_, path_, start, n, next.data()); !r) return r;
    std::memcpy(next.data() + n, buf_.data(), keep);
    buf_ = std::move(next);
    bufStart_ = start;
    return {};
  }

  int fd_;
  const std::string& path_;
  uint64_t bufStart_;  // the file offset of buf_[0]
  uint64_t cur_;       // lines before this offset are still to come
  std::string buf_;
};

// Where the complete lines of a file of `size` bytes end: just after its last
// newline (0 when it has none).
Result<uint64_t> endOfLastLine(int fd, const std::string& path, uint64_t size) {
  std::string buf;
  uint64_t end = size;
  while (end > 0) {
    const uint64_t start = end > kBlock ? end - kBlock : 0;
    buf.resize(static_cast<size_t>(end - start));
    if (auto r = readAt(fd, path, start, buf.size(), buf.data()); !r) return lib::fail(r.error());
    if (const void* nl = ::memrchr(buf.data(), '\n', buf.size()))
      return start + static_cast<uint64_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    end = start;
  }
  return uint64_t{0};
}

// The seq of the first line that reads as an entry within the first block
// of the file; 0 when there is none.
uint64_t firstSeqOf(int fd, const std::string& path, uint64_t end) {
  std::string buf(static_cast<size_t>(std::min<uint64_t>(end, kBlock)), '\0');
  if (!readAt(fd, path, 0, buf.size(), buf.data())) return 0;
  std::string_view rest(buf);
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    if (auto e = decodeEntry(rest.substr(0, nl), false)) return e->seq;
  }
  return 0;
}

// Opens an existing history file; null when there is none.
Result<std::shared_ptr<History::File>> openExisting(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::shared_ptr<History::File>();
    return lib::fail(lib::pathError("open", path, errno));
  }
  auto f = std::make_shared<History::File>(path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lib::fail(lib::pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return lib::fail("open " + path + ": not a regular file");
  f->size = static_cast<uint64_t>(st.st_size);
  return f;
}

std::string dirOf(const std::string& path) { return lib::dirName(path); }

}  // namespace

// --- The index -------------------------------------------------------------

struct History::Slot {
  uint64_t seq;
  int64_t atNs;
  uint64_t offset : 48;  // where the line starts in its file
  uint64_t gen : 16;     // which file: the low bits of its generation
  uint32_t len;          // the line's bytes, newline not counted
  uint32_t serial;       // ids in serials_, bys_, actions_
  uint32_t by;
  uint32_t action;
};

// One serial's lines by seq: those appended since open, oldest first, and
// those the indexer read, newest first.
struct History::SerialLines {
  std::vector<uint64_t> live;
  std::vector<uint64_t> built;
};

struct History::Indexed {
  uint64_t seq;
  int64_t atNs;
  uint64_t offset;
  uint32_t len;
  uint64_t ref;
  std::string serial, by, action;
};

uint32_t History::Names::intern(std::string_view s) {
  std::string key(s);
  auto it = ids.find(key);
  if (it != ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(ids.size());
  ids.emplace(std::move(key), id);
  return id;
}

std::optional<uint32_t> History::Names::find(std::string_view s) const {
  auto it = ids.find(std::string(s));
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

// --- Opening ---------------------------------------------------------------

// The one thread that flushes appends beside the store's work. It holds one
// request at a time: an append waits for the one before it to settle.
struct History::Flusher {
  std::function<int(int)> flush;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<File> file;  // the file to flush; null when none is asked for
  uint64_t asked = 0;          // requests made
  uint64_t done = 0;           // requests flushed
  int error = 0;               // the last flush's errno; 0 when it worked
  bool stop = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stop || file; });
      if (!file) return;
      std::shared_ptr<File> f = std::move(file);
      const uint64_t ticket = asked;
      lock.unlock();
      const int err = flush(f->fd);
      f.reset();
      lock.lock();
      error = err;
      done = ticket;
      cv.notify_all();
    }
  }
  uint64_t ask(std::shared_ptr<File> f) {
    std::lock_guard lock(mu);
    file = std::move(f);
    cv.notify_all();
    return ++asked;
  }
  // The errno of request `ticket`'s flush, once it is done.
  int wait(uint64_t ticket) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= ticket; });
    return error;
  }
};

// An append written to the file and waiting for its flush.
struct History::Written {
  uint64_t ticket = 0;  // the flusher's request
  uint64_t at = 0;      // where it begins in the current file
  size_t bytes = 0;
  uint64_t nextSeq = 0;  // the seq after its last line
  std::vector<Slot> slots;
  std::vector<uint64_t> markedRefs;  // what its markers say did not take effect
  std::chrono::steady_clock::time_point started;
};

History::History(HistoryOptions o) : opts_(std::move(o)) {}

History::~History() {
  {
    std::lock_guard lock(mu_);
    if (auto r = settleLocked(); !r) lib::logf("WARNING: activity: %s", r.error().message().c_str());
  }
  if (flusher_ && flusher_->thread.joinable()) {
    {
      std::lock_guard lock(flusher_->mu);
      flusher_->stop = true;
    }
    flusher_->cv.notify_all();
    flusher_->thread.join();
  }
  stop_ = true;
  if (indexer_.joinable()) indexer_.join();
}

Result<std::shared_ptr<History>> History::open(HistoryOptions o, Store& store) {
  std::shared_ptr<History> h(new History(std::move(o)));
  if (auto r = h->load(store); !r) return lib::fail(r.error());
  h->startIndexer();
  {
    // Started now, so that serving starts no thread of the history's.
    std::lock_guard lock(h->mu_);
    h->startFlusherLocked();
  }
  return h;
}

Result<void> History::load(Store& store) {
  auto cur = openExisting(opts_.path, O_RDWR | O_APPEND);
  if (!cur) return lib::fail(cur.error());
  auto old = openExisting(opts_.path + ".1", O_RDONLY);
  if (!old) return lib::fail(old.error());
  cur_ = std::move(*cur);
  old_ = std::move(*old);

  // A write cut off by a crash leaves a line without its newline: it was
  // never acknowledged, so it goes.
  if (cur_) {
    auto end = endOfLastLine(cur_->fd, cur_->path, cur_->size);
    if (!end) return lib::fail(end.error());
    if (*end < cur_->size) {
      if (::ftruncate(cur_->fd, static_cast<off_t>(*end)) != 0 || ::fdatasync(cur_->fd) != 0)
        return lib::fail(lib::pathError("truncate", cur_->path, errno));
      lib::logf("activity: %s: cut off %llu byte(s) of an unfinished line", cur_->path.c_str(),
                static_cast<unsigned long long>(cur_->size - *end));
      cur_->size = *end;
    }
    cur_->firstSeq = firstSeqOf(cur_->fd, cur_->path, cur_->size);
  }
  if (old_) {
    auto end = endOfLastLine(old_->fd, old_->path, old_->size);
    if (!end) return lib::fail(end.error());
    old_->size = *end;
    old_->firstSeq = firstSeqOf(old_->fd, old_->path, old_->size);
  }

  // The seq goes on from the last line.
  uint64_t last = 0;
  for (const auto& f : {cur_, old_}) {
    if (!f || last != 0) continue;
    BackLines lines(f->fd, f->path, f->size);
    std::string_view line;
    uint64_t off = 0;
    for (;;) {
      auto more = lines.next(line, off);
      if (!more) return lib::fail(more.error());
      if (!*more) break;
      if (auto e = decodeEntry(line, false)) {
        last = e->seq;
        break;
      }
    }
  }
  nextSeq_ = last + 1;
  if (cur_ && cur_->firstSeq == 0) cur_->firstSeq = nextSeq_;

  // What the indexer is to read, newest first: the files as they are now.
  if (cur_) toIndex_.push_back(Pending{curGen_, cur_, cur_->size});
  if (old_) toIndex_.push_back(Pending{curGen_ - 1, old_, old_->size});
  indexedFrom_ = nextSeq_;
  markerAction_ = actions_.intern(kActionNotApplied);

  if (auto r = reconcile(store); !r) return r;
  visibleUpTo_ = nextSeq_ - 1;
  return {};
}

// Entries become durable before the inventory is written, so a crash can
// leave the last saves' entries without their changes. Walking back from the
// end one save at a time: a save whose entries the inventory holds (the
// host's desired state is the entry's `after`) ends the walk, since every
// save before it settled; so does one whose entries are all marked already;
// the entries of any other are marked as not applied.
Result<void> History::reconcile(Store& store) {
  std::unordered_set<uint64_t> marked;
  std::vector<ActivityEntry> group;    // one save's entries, newest first
  std::vector<ActivityEntry> markers;  // newest first, like the walk
  int saves = 0;
  const Timestamp now = Timestamp::now();

  // Settles `group`; true when the walk ends here.
  auto settle = [&]() -> bool {
    if (group.empty()) return false;
    bool open = false, held = false;
    for (const auto& e : group) {
      if (!marked.contains(e.seq)) open = true;
    }
    if (!open) return true;
    for (const auto& e : group) {
      if (!e.after) continue;
      Lookup l = store.Get(e.serial);
      if (l.host && l.host->Desired == *e.after) held = true;
    }
    if (held) return true;
    for (auto it = group.begin(); it != group.end(); ++it) {
      if (marked.contains(it->seq)) continue;
      ActivityEntry m;
      m.at = now;
      m.by = it->by;
      m.action = std::string(kActionNotApplied);
      m.serial = it->serial;
      m.peer = it->peer;
      m.ref = it->seq;
      m.reason = std::string(kNotAtStartup);
      markers.push_back(std::move(m));
    }
    return ++saves >= kReconcileSaves;
  };

  bool done = false;
  for (const auto& f : {cur_, old_}) {
    if (!f || done) continue;
    BackLines lines(f->fd, f->path, f->size);
    std::string_view line;
    uint64_t off = 0;
    while (!done) {
      auto more = lines.next(line, off);
      if (!more) return lib::fail(more.error());
      if (!*more) break;
      auto e = decodeEntry(line, true);
      if (!e) continue;
      if (e->isMarker()) {
        marked.insert(e->ref);
        continue;
      }
      const uint64_t save = e->save ? e->save : e->seq;
      const uint64_t groupSave =
          group.empty() ? 0 : (group.front().save ? group.front().save : group.front().seq);
      if (!group.empty() && save != groupSave) {
        done = settle();
        group.clear();
        if (done) break;
      }
      group.push_back(std::move(*e));
    }
  }
  if (!done) settle();
  if (markers.empty()) return {};

  std::lock_guard lock(mu_);
  std::reverse(markers.begin(), markers.end());  // oldest first, as the entries stand
  if (auto r = appendLocked(markers); !r) {
    // Owed: they go out before the next entries, and a start-up before that
    // finds the same entries again.
    lib::logf("WARNING: activity: %s", r.error().message().c_str());
    for (auto& m : markers) {
      notApplied_.insert(m.ref);
      owedMarkers_.push_back(std::move(m));
    }
    return {};
  }
  lib::logf("activity: %s: %zu entr%s not in the inventory, marked %s", opts_.path.c_str(), markers.size(),
            markers.size() == 1 ? "y" : "ies", std::string(kActionNotApplied).c_str());
  return {};
}

// --- Appending -------------------------------------------------------------

Result<void> History::openCurrentLocked() {
  const std::string dir = dirOf(opts_.path);
  if (dir != ".") {
    if (auto r = lib::mkdirAll(dir, kDirMode); !r) return r;
  }
  bool created = true;
  int fd = ::open(opts_.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(opts_.path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) return lib::fail(lib::pathError("open", opts_.path, errno));
  auto f = std::make_shared<File>(opts_.path, fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return lib::fail(lib::pathError("stat", opts_.path, errno));
  f->size = static_cast<uint64_t>(st.st_size);
  f->firstSeq = nextSeq_;
  if (created) {
    if (auto r = lib::syncDir(dir); !r) return r;
  }
  cur_ = std::move(f);
  return {};
}

Result<void> History::rotateLocked() {
  const std::string dir = dirOf(opts_.path);
  const std::string older = opts_.path + ".1";
  if (auto r = lib::renameFile(opts_.path, older); !r) return r;
  int fd = ::open(opts_.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    const int err = errno;
    (void)lib::renameFile(older, opts_.path);  // back as it was but for the older file
    return lib::fail(lib::pathError("open", opts_.path, err));
  }
  auto f = std::make_shared<File>(opts_.path, fd);
  f->firstSeq = nextSeq_;
  dropGenerationLocked(curGen_ - 1);
  // The file goes on under its new name; readers that hold it keep theirs.
  if (int again = ::dup(cur_->fd); again >= 0) {
    auto renamed = std::make_shared<File>(older, again);
    renamed->size = cur_->size;
    renamed->firstSeq = cur_->firstSeq;
    old_ = std::move(renamed);
  } else {
    old_ = std::move(cur_);
  }
  cur_ = std::move(f);
  ++curGen_;
  counters_.rotations++;
  return lib::syncDir(dir);
}

void History::dropGenerationLocked(uint32_t gen) {
  const uint64_t g = gen & 0xFFFF;
  while (!built_.empty() && built_.back().gen == g) built_.pop_back();
  while (!live_.empty() && live_.front().gen == g) live_.pop_front();
  // Everything below the first line of the file that stays is gone.
  const uint64_t bound = cur_ ? cur_->firstSeq : nextSeq_;
  for (auto& s : bySerial_) {
    while (!s.built.empty() && s.built.back() < bound) s.built.pop_back();
    auto keep = std::lower_bound(s.live.begin(), s.live.end(), bound);
    s.live.erase(s.live.begin(), keep);
  }
  std::erase_if(notApplied_, [bound](uint64_t seq) { return seq < bound; });
  old_.reset();
}

History::Slot History::slotLocked(const ActivityEntry& e, uint32_t gen, uint64_t offset, uint32_t len) {
  Slot s{};
  s.seq = e.seq;
  s.atNs = toNanos(e.at);
  s.offset = offset;
  s.gen = gen & 0xFFFF;
  s.len = len;
  s.serial = serials_.intern(e.serial);
  s.by = bys_.intern(e.by);
  s.action = actions_.intern(e.action);
  // Every serial a filter can name has its list, empty until its lines are in.
  if (s.serial >= bySerial_.size()) bySerial_.resize(s.serial + 1);
  return s;
}

void History::addSlotLocked(const Slot& s) {
  live_.push_back(s);
  bySerial_[s.serial].live.push_back(s.seq);
}

int History::flushNow(int fd) const {
  if (opts_.flush) return opts_.flush(fd);
  return ::fdatasync(fd) == 0 ? 0 : errno;
}

bool History::startFlusherLocked() {
  if (!flusher_) {
    flusher_ = std::make_unique<Flusher>();
    flusher_->flush = [this](int fd) { return flushNow(fd); };
    try {
      flusher_->thread = std::thread([f = flusher_.get()] { f->run(); });
    } catch (const std::system_error&) {
      lib::logf("WARNING: activity: no thread to flush on; flushing in line");
    }
  }
  return flusher_->thread.joinable();
}

Result<void> History::appendLocked(std::vector<ActivityEntry>& entries, bool inBackground) {
  // One append at a time: the one before, if left unflushed, settles first
  // (whoever wrote it was not waiting for it; its failure was counted).
  (void)settleLocked();
  if (entries.empty() && owedMarkers_.empty()) return {};
  if (broken_)
    return lib::fail("write " + opts_.path + ": an earlier write could not be undone; restart the service");
  const auto started = std::chrono::steady_clock::now();

  // Markers still owed go first; then the entries, those of one save sharing
  // the seq of the first of them.
  std::vector<ActivityEntry*> all;
  all.reserve(owedMarkers_.size() + entries.size());
  for (auto& m : owedMarkers_) all.push_back(&m);
  for (auto& e : entries) all.push_back(&e);
  uint64_t seq = nextSeq_, save = 0;
  std::string text;
  std::vector<uint32_t> lens;
  lens.reserve(all.size());
  for (ActivityEntry* e : all) {
    e->seq = seq++;
    if (e->isMarker()) {
      e->save = 0;
    } else {
      if (save == 0) save = e->seq;
      e->save = save;
    }
    auto line = encodeEntryLine(*e);
    if (!line) return lib::fail(line.error());
    lens.push_back(static_cast<uint32_t>(line->size() - 1));
    text += *line;
  }

  auto fail = [&](Error err) -> Result<void> {
    counters_.failedAppends++;
    if (hook_) hook_(all.size(), text.size(), std::chrono::steady_clock::now() - started, false);
    return lib::fail(std::move(err));
  };
  if (!cur_) {
    if (auto r = openCurrentLocked(); !r) return fail(r.error());
  }
  if (cur_->size > 0 && cur_->size + text.size() > opts_.maxBytes) {
    if (auto r = rotateLocked(); !r) return fail(r.error());
  }

  const uint64_t at = cur_->size;
  const char* p = text.data();
  size_t left = text.size();
  std::optional<Error> err;
  while (left > 0) {
    ssize_t n = ::write(cur_->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = lib::pathError("write", cur_->path, errno);
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (err) {
    // Nothing of this write may stay: it claims changes that will not be made.
    if (::ftruncate(cur_->fd, static_cast<off_t>(at)) != 0 || ::fdatasync(cur_->fd) != 0) {
      broken_ = true;
      lib::logf("WARNING: activity: %s; cutting it back failed too (%s): refusing every change until restart",
                err->message().c_str(), lib::errnoText(errno).c_str());
    }
    return fail(std::move(*err));
  }

  auto w = std::make_unique<Written>();
  w->at = at;
  w->bytes = text.size();
  w->nextSeq = seq;
  w->started = started;
  w->slots.reserve(all.size());
  uint64_t off = at;
  for (size_t i = 0; i < all.size(); ++i) {
    w->slots.push_back(slotLocked(*all[i], curGen_, off, lens[i]));
    if (all[i]->isMarker()) w->markedRefs.push_back(all[i]->ref);
    off += lens[i] + 1;
  }
  if (inBackground && startFlusherLocked()) {
    w->ticket = flusher_->ask(cur_);
    unflushed_ = std::move(w);
    return {};
  }
  return finishLocked(*w, flushNow(cur_->fd));
}

Result<void> History::finishLocked(Written& w, int flushError) {
  const size_t lines = w.slots.size();
  if (flushError != 0) {
    Error err = lib::pathError("sync", cur_->path, flushError);
    counters_.failedAppends++;
    // As for a failed write: the lines go, and the seqs are given again.
    if (::ftruncate(cur_->fd, static_cast<off_t>(w.at)) != 0 || ::fdatasync(cur_->fd) != 0) {
      broken_ = true;
      lib::logf("WARNING: activity: %s; cutting it back failed too (%s): refusing every change until restart",
                err.message().c_str(), lib::errnoText(errno).c_str());
    }
    if (hook_) hook_(lines, w.bytes, std::chrono::steady_clock::now() - w.started, false);
    return lib::fail(std::move(err));
  }
  for (const Slot& s : w.slots) addSlotLocked(s);
  for (uint64_t ref : w.markedRefs) notApplied_.insert(ref);
  cur_->size += w.bytes;
  nextSeq_ = w.nextSeq;
  counters_.appends++;
  counters_.entries += lines;
  counters_.bytes += w.bytes;
  counters_.markers += w.markedRefs.size();
  owedMarkers_.clear();
  if (hook_) hook_(lines, w.bytes, std::chrono::steady_clock::now() - w.started, true);
  return {};
}

Result<void> History::settleLocked() {
  if (!unflushed_) return {};
  std::unique_ptr<Written> w = std::move(unflushed_);
  auto r = finishLocked(*w, flusher_->wait(w->ticket));
  if (!r) inflight_.clear();  // the entries are not in the file: nothing to mark
  return r;
}

Result<void> History::prepare(std::span<const Change> changes) {
  std::vector<ActivityEntry> entries;
  entries.reserve(changes.size());
  for (const Change& c : changes) {
    ActivityEntry e;
    e.at = c.at;
    e.by = c.by;
    e.action = c.action;
    e.serial = c.serial;
    e.peer = c.meta.peer;
    e.batch = c.meta.batch;
    e.retried = c.retried;
    e.before = c.before;
    e.after = c.after;
    entries.push_back(std::move(e));
  }
  std::lock_guard lock(mu_);
  if (auto r = appendLocked(entries, /*inBackground=*/true); !r) return r;
  inflight_ = std::move(entries);
  return {};
}

Result<void> History::beforeRename() {
  uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    if (!unflushed_) return {};
    ticket = unflushed_->ticket;
  }
  // Readers go on while the flush ends; only the store's thread appends.
  flusher_->wait(ticket);
  std::lock_guard lock(mu_);
  return settleLocked();
}

void History::committed(std::span<const Change>, const Result<void>& saved) {
  std::lock_guard lock(mu_);
  // Settled here when the save failed before beforeRename(), or the store
  // never asks (an inventory in memory).
  if (auto r = settleLocked(); !r && saved) {
    lib::logf("WARNING: activity: a saved change has no entry: %s", r.error().message().c_str());
  }
  if (!saved && !inflight_.empty()) {
    // The store kept the changes in memory or undid them; either way the
    // file does not hold them. A later save that writes one passes it again
    // (retried), which gives it an entry of its own.
    const Timestamp now = Timestamp::now();
    std::vector<ActivityEntry> markers;
    markers.reserve(inflight_.size());
    for (const auto& e : inflight_) {
      ActivityEntry m;
      m.at = now;
      m.by = e.by;
      m.action = std::string(kActionNotApplied);
      m.serial = e.serial;
      m.peer = e.peer;
      m.ref = e.seq;
      m.reason = "persist failed: " + saved.error().message();
      notApplied_.insert(e.seq);
      markers.push_back(std::move(m));
    }
    if (auto r = appendLocked(markers); !r) {
      for (auto& m : markers) owedMarkers_.push_back(std::move(m));
    }
  }
  inflight_.clear();
  visibleUpTo_ = nextSeq_ - 1;
}

// --- Indexing --------------------------------------------------------------

void History::startIndexer() {
  if (toIndex_.empty()) {
    std::lock_guard lock(mu_);
    indexDone_ = true;
    indexedFrom_ = 0;
    return;
  }
  indexer_ = std::thread([this] { indexLoop(); });
}

void History::indexLoop() {
  std::vector<Indexed> batch;
  batch.reserve(kIndexBatch);
  bool alive = true;
  for (const Pending& p : toIndex_) {
    if (!alive || stop_) break;
    BackLines lines(p.file->fd, p.file->path, p.end);
    std::string_view line;
    uint64_t off = 0;
    while (alive && !stop_) {
      auto more = lines.next(line, off);
      if (!more) {
        lib::logf("WARNING: activity: indexing stopped: %s", more.error().message().c_str());
        alive = false;
        break;
      }
      if (!*more) break;
      auto e = decodeEntry(line, false);
      if (!e) continue;
      batch.push_back(Indexed{e->seq, toNanos(e->at), off, static_cast<uint32_t>(line.size()),
                              e->isMarker() ? e->ref : 0, std::move(e->serial), std::move(e->by),
                              std::move(e->action)});
      if (batch.size() >= kIndexBatch) {
        alive = publishIndexed(p.gen, batch);
        batch.clear();
        if (opts_.indexPause.count() > 0) std::this_thread::sleep_for(opts_.indexPause);
      }
    }
    if (alive && !batch.empty()) alive = publishIndexed(p.gen, batch);
    batch.clear();
  }
  std::lock_guard lock(mu_);
  indexDone_ = true;
  indexedFrom_ = 0;
  indexedMore_.notify_all();
}

bool History::publishIndexed(uint32_t gen, std::vector<Indexed>& batch) {
  std::lock_guard lock(mu_);
  if (gen + 1 < curGen_) return false;  // rotated away meanwhile
  for (Indexed& x : batch) {
    Slot s{};
    s.seq = x.seq;
    s.atNs = x.atNs;
    s.offset = x.offset;
    s.gen = gen & 0xFFFF;
    s.len = x.len;
    s.serial = serials_.intern(x.serial);
    s.by = bys_.intern(x.by);
    s.action = actions_.intern(x.action);
    if (s.serial >= bySerial_.size()) bySerial_.resize(s.serial + 1);
    built_.push_back(s);
    bySerial_[s.serial].built.push_back(s.seq);
    if (s.action == markerAction_) notApplied_.insert(x.ref);
    indexedFrom_ = s.seq;
  }
  indexedMore_.notify_all();
  return true;
}

bool History::waitIndexed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return indexedMore_.wait_for(lock, timeout, [this] { return indexDone_; });
}

HistoryStats History::stats() const {
  return HistoryStats{counters_.appends,       counters_.entries,   counters_.bytes,
                      counters_.failedAppends, counters_.rotations, counters_.markers};
}

void History::setAppendHook(AppendHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::shared_ptr<History::File> History::fileOf(uint32_t gen) const {
  if (cur_ && (curGen_ & 0xFFFF) == gen) return cur_;
  if (old_ && ((curGen_ - 1) & 0xFFFF) == gen) return old_;
  return nullptr;
}

// --- Reading ---------------------------------------------------------------

Result<ActivityPage> History::query(const ActivityQuery& q) {
  struct Hit {
    uint64_t seq;
    uint64_t offset;
    uint32_t len;
    std::optional<bool> applied;
    std::shared_ptr<File> file;
  };
  const size_t limit = std::max<size_t>(q.limit, 1);
  const size_t want = limit + 1;
  std::vector<Hit> hits;
  hits.reserve(std::min<size_t>(want, 1024));
  const int64_t since = q.since ? toNanos(*q.since) : std::numeric_limits<int64_t>::min();
  const int64_t until = q.until ? toNanos(*q.until) : std::numeric_limits<int64_t>::max();
  const bool untilSet = q.until.has_value();
  const auto deadline = std::chrono::steady_clock::now() + opts_.indexWait;

  std::unique_lock lock(mu_);
  uint64_t pos = std::min(q.before, visibleUpTo_ + 1);  // lines below pos are still to examine
  bool partial = false;

  std::optional<uint32_t> sid, bid, aid;
  bool impossible = false;  // a filter names something no indexed line holds
  auto resolve = [&] {
    impossible = false;
    auto one = [&](const std::optional<std::string>& text, const Names& names, std::optional<uint32_t>& id) {
      if (!text) return;
      id = names.find(*text);
      if (!id) impossible = true;
    };
    one(q.serial, serials_, sid);
    one(q.by, bys_, bid);
    one(q.action, actions_, aid);
  };
  auto take = [&](const Slot& s) {
    if (bid && s.by != *bid) return;
    if (aid && s.action != *aid) return;
    if (sid && s.serial != *sid) return;
    if (s.atNs < since || (untilSet && s.atNs >= until)) return;
    std::optional<bool> applied;
    if (s.action != markerAction_) applied = !notApplied_.contains(s.seq);
    hits.push_back(Hit{s.seq, s.offset, s.len, applied, fileOf(static_cast<uint32_t>(s.gen))});
  };
  auto findSlot = [&](uint64_t seq) -> const Slot* {
    if (!live_.empty() && seq >= live_.front().seq) {
      auto it = std::lower_bound(live_.begin(), live_.end(), seq,
                                 [](const Slot& s, uint64_t v) { return s.seq < v; });
      return it != live_.end() && it->seq == seq ? &*it : nullptr;
    }
    auto it =
        std::partition_point(built_.begin(), built_.end(), [seq](const Slot& s) { return s.seq > seq; });
    return it != built_.end() && it->seq == seq ? &*it : nullptr;
  };

  // Examines up to kScanBudget lines below pos, newest first; true when the
  // index holds no more of them for now.
  auto scan = [&]() -> bool {
    size_t budget = kScanBudget;
    if (sid) {
      const SerialLines& lines = bySerial_[*sid];
      auto it = std::lower_bound(lines.live.begin(), lines.live.end(), pos);
      while (it != lines.live.begin() && budget > 0 && hits.size() < want) {
        --it;
        --budget;
        pos = *it;
        if (const Slot* s = findSlot(*it)) take(*s);
      }
      if (it != lines.live.begin()) return false;
      auto jt = std::partition_point(lines.built.begin(), lines.built.end(),
                                     [&pos](uint64_t v) { return v >= pos; });
      for (; jt != lines.built.end() && budget > 0 && hits.size() < want; ++jt, --budget) {
        pos = *jt;
        if (const Slot* s = findSlot(*jt)) take(*s);
      }
      return jt == lines.built.end();
    }
    auto it = std::lower_bound(live_.begin(), live_.end(), pos,
                               [](const Slot& s, uint64_t v) { return s.seq < v; });
    while (it != live_.begin() && budget > 0 && hits.size() < want) {
      --it;
      --budget;
      pos = it->seq;
      take(*it);
    }
    if (it != live_.begin()) return false;
    auto jt =
        std::partition_point(built_.begin(), built_.end(), [&pos](const Slot& s) { return s.seq >= pos; });
    for (; jt != built_.end() && budget > 0 && hits.size() < want; ++jt, --budget) {
      pos = jt->seq;
      take(*jt);
    }
    return jt == built_.end();
  };

  while (hits.size() < want && pos > 1) {
    resolve();
    const bool exhausted = impossible || scan();
    if (hits.size() >= want) break;
    if (!exhausted) {
      // Let writers in between budgets.
      lock.unlock();
      lock.lock();
      continue;
    }
    if (indexDone_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      partial = true;
      break;
    }
    // Lines below indexedFrom_ are yet to be read; examined up to there.
    pos = std::min(pos, indexedFrom_);
    indexedMore_.wait_until(lock, deadline);
  }

  ActivityPage page;
  if (hits.size() > limit) {
    hits.resize(limit);
    page.next = hits.back().seq;
  } else if (partial) {
    page.next = std::min(pos, indexedFrom_ == 0 ? pos : indexedFrom_);
    if (*page.next <= 1) page.next.reset();
  }
  lock.unlock();

  // Read the lines, a run of neighbours in one read.
  std::vector<size_t> order(hits.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (hits[a].file != hits[b].file) return hits[a].file < hits[b].file;
    return hits[a].offset < hits[b].offset;
  });
  std::vector<std::optional<ActivityEntry>> read(hits.size());
  std::string buf;
  for (size_t i = 0; i < order.size();) {
    const Hit& first = hits[order[i]];
    size_t j = i + 1;
    uint64_t end = first.offset + first.len + 1;
    while (j < order.size() && hits[order[j]].file == first.file && hits[order[j]].offset == end) {
      end += hits[order[j]].len + 1;
      ++j;
    }
    if (first.file) {
      buf.resize(static_cast<size_t>(end - first.offset));
      if (auto r = readAt(first.file->fd, first.file->path, first.offset, buf.size(), buf.data()); !r)
        return lib::fail(r.error());
      for (size_t k = i; k < j; ++k) {
        const Hit& h = hits[order[k]];
        auto e =
            decodeEntry(std::string_view(buf).substr(static_cast<size_t>(h.offset - first.offset), h.len));
        if (e) read[order[k]] = std::move(*e);
      }
    }
    i = j;
  }
  page.items.reserve(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    if (read[i]) page.items.push_back(ActivityItem{std::move(*read[i]), hits[i].applied});
  }
  return page;
}

// --- Start-up --------------------------------------------------------------

Result<std::shared_ptr<History>> startHistory(Store& store, std::string_view inventoryPath) {
  auto opts = historyOptionsFromEnv(inventoryPath);
  if (!opts) return lib::fail(opts.error());
  if (!*opts) return std::shared_ptr<History>();
  return History::open(std::move(**opts), store);
}

}  // namespace korvane
