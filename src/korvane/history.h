// The change history: every change the store makes, one JSON object per line
// in the activity file, and the pages of it that the activity routes serve.
//
// History is a ChangeObserver. prepare() appends the save's entries and
// hands their flush to disk to a thread of its own, which runs it while the
// store writes and flushes the inventory's new file; beforeRename() waits
// for it, so the entries are on disk before the inventory holds their
// changes, and an acknowledged change always has its entry. A flush that
// fails cuts the entries off again and refuses the save. committed() makes
// the entries visible to readers, or, when the save failed, appends a
// `not_applied` marker for each. A crash between the two leaves entries that
// claim changes the inventory never got: opening the history reconciles the
// last saves' entries against the inventory and marks those that did not
// take effect.
//
// Entries carry a sequence number (`seq`) that grows by one per line, across
// restarts and rotations; the entries one save wrote share `save`, the seq of
// the first of them. Past the size limit the file is renamed to "<path>.1"
// (replacing an older one) and a new one begun.
//
// Reading: an index in memory (every line's seq, time, who, action, serial
// and place in the files, and each serial's lines) answers a page without
// scanning the files. It is built from the files by a thread of its own,
// newest line first, after open() returns, so start-up does not wait for it;
// a page that reaches the part not yet indexed waits a little, then ends
// early with a cursor to go on from.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvane/change.h"
#include "korvane/inventory.h"
#include "korvane/store.h"
#include "lib/json/writer.h"
#include "lib/result.h"

namespace korvane {

// The action of the line that says an earlier entry did not take effect.
inline constexpr std::string_view kActionNotApplied = "not_applied";

// One line of the activity file.
struct ActivityEntry {
  uint64_t seq = 0;
  uint64_t save = 0;  // the seq of the first entry its save wrote; 0 on markers
  Timestamp at;       // the change's instant (its updated_at); a marker's own
  std::string by;
  std::string action;  // "set_desired", "seed", "upsert", kActionNotApplied, ...
  std::string serial;
  std::string peer;   // the client's address; empty when none
  std::string batch;  // the bulk request's id; empty when none
  bool retried = false;
  std::optional<Desired> before;  // absent for a host that was added (null)
  std::optional<Desired> after;   // absent on markers
  uint64_t ref = 0;               // markers: the seq of the entry that did not take effect
  std::string reason;             // markers: why
  bool isMarker() const { return action == kActionNotApplied; }
};

// Writes `e` as one JSON object. `applied` (when given) is written as the
// member "applied": the answers carry it on change entries, the file never.
void writeEntry(lib::json::Writer& w, const ActivityEntry& e, std::optional<bool> applied = std::nullopt);
// The line the file holds for `e`: compact JSON and a newline.
Result<std::string> encodeEntryLine(const ActivityEntry& e);
// Reads one line (without its newline). With `full` unset the states
// (`before`, `after`) and the texts no index needs are skipped, not decoded.
Result<ActivityEntry> decodeEntry(std::string_view line, bool full = true);

struct HistoryOptions {
  std::string path;                 // the activity file
  uint64_t maxBytes = 64ull << 20;  // rotate before a file grows past this
  // How long a page waits for the index to reach further back before it
  // ends early.
  std::chrono::milliseconds indexWait{200};
  // A pause the indexer takes after each batch of lines it hands over; only
  // tests set it, to watch pages end early while the index is built.
  std::chrono::microseconds indexPause{0};
  // Flushes the lines appended to the file open as `fd` to disk, giving 0 or
  // the errno it failed with; unset: fdatasync. Only tests set it, to have a
  // flush fail or take its time.
  std::function<int(int fd)> flush;
};

// The history the environment asks for, beside the inventory at
// `inventoryPath`: KORVANE_ACTIVITY names the file ("off": none; unset:
// activity.jsonl in the folder of an inventory named inventory.json,
// NAME.activity.jsonl beside any other NAME.json or NAME), and
// KORVANE_ACTIVITY_MAX_BYTES its limit. nullopt when there is to be none
// (also for an inventory in memory, an empty path). A limit that is not a
// positive whole number is an error.
Result<std::optional<HistoryOptions>> historyOptionsFromEnv(std::string_view inventoryPath);

// What a page asks for. Text filters match exactly; `since` <= at < `until`.
struct ActivityQuery {
  std::optional<std::string> serial, by, action;
  std::optional<Timestamp> since, until;
  size_t limit = 100;
  uint64_t before = UINT64_MAX;  // only entries whose seq is below this (the cursor)
};

struct ActivityItem {
  ActivityEntry entry;
  std::optional<bool> applied;  // change entries: false once a marker says so
};

struct ActivityPage {
  std::vector<ActivityItem> items;  // newest first
  // Where the next page begins (ActivityQuery::before), when entries may remain.
  std::optional<uint64_t> next;
};

// Counters for monitoring; each only grows.
struct HistoryStats {
  uint64_t appends = 0;  // writes that reached the disk (one per save, plus marker writes)
  uint64_t entries = 0;  // lines they held
  uint64_t bytes = 0;
  uint64_t failedAppends = 0;  // writes refused (the change with them)
  uint64_t rotations = 0;
  uint64_t markers = 0;  // not_applied lines written
};

// Told of every append after it is done or failed: lines, bytes, how long the
// write and flush took (for a save's entries: until the store asked for the
// flush's end). Runs under the store's lock; keep it short.
using AppendHook = std::function<void(size_t lines, size_t bytes, std::chrono::nanoseconds took, bool ok)>;

class History final : public ChangeObserver {
 public:
  // Opens the history at o.path: mends a line cut off by a crash, reconciles
  // the last saves' entries against `store` (already open, before it shows
  // this history any change) and starts indexing. Creates no file unless it
  // has markers to write; the first append does. An existing file that
  // cannot be read is an error.
  static Result<std::shared_ptr<History>> open(HistoryOptions o, Store& store);
  ~History() override;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  Result<void> prepare(std::span<const Change> changes) override;
  Result<void> beforeRename() override;
  void committed(std::span<const Change> changes, const Result<void>& saved) override;

  // One page, newest first. Fails only when the files cannot be read.
  Result<ActivityPage> query(const ActivityQuery& q);

  // Waits until the whole of the files is indexed; false on timeout.
  bool waitIndexed(std::chrono::milliseconds timeout);
  HistoryStats stats() const;
  void setAppendHook(AppendHook hook);
  const std::string& path() const { return opts_.path; }

  // One of the files, open; shared by the readers of it.
  struct File;

 private:
  struct Slot;
  struct SerialLines;
  // Texts (serials, names, actions) as small numbers, for the index.
  struct Names {
    std::unordered_map<std::string, uint32_t> ids;
    uint32_t intern(std::string_view s);
    std::optional<uint32_t> find(std::string_view s) const;
  };
  struct Indexed;  // what the indexer hands over for one line
  struct Written;  // an append written to the file, not yet flushed
  struct Flusher;  // the thread that flushes appends

  explicit History(HistoryOptions o);
  Result<void> load(Store& store);
  Result<void> reconcile(Store& store);
  void startIndexer();
  void indexLoop();
  // Publishes lines the indexer read (newest first) of file generation `gen`;
  // false when that generation was rotated away meanwhile.
  bool publishIndexed(uint32_t gen, std::vector<Indexed>& batch);

  // Appends `entries` (seqs given here) as one write flushed to disk, after
  // any markers still owed; called with mu_ held. With `inBackground` the
  // flush is left to the flusher and settleLocked() finishes the append. On
  // failure the file is cut back to where it was.
  Result<void> appendLocked(std::vector<ActivityEntry>& entries, bool inBackground = false);
  // Finishes the append left unflushed, if any, once its flush is done:
  // indexes its lines, or, when the flush failed, cuts the file back and
  // gives the error (its entries are then no longer in flight).
  Result<void> settleLocked();
  Result<void> finishLocked(Written& w, int flushError);
  // Starts the flusher if it is not running; false when no thread can be had.
  bool startFlusherLocked();
  int flushNow(int fd) const;
  Result<void> openCurrentLocked();
  Result<void> rotateLocked();
  // The index's slot for a line just appended to generation `gen`; called
  // with mu_ held.
  Slot slotLocked(const ActivityEntry& e, uint32_t gen, uint64_t offset, uint32_t len);
  void addSlotLocked(const Slot& s);
  void dropGenerationLocked(uint32_t gen);
  std::shared_ptr<File> fileOf(uint32_t gen) const;

  const HistoryOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable indexedMore_;

  // The files: cur_ is generation curGen_, old_ generation curGen_ - 1.
  std::shared_ptr<File> cur_, old_;
  uint32_t curGen_ = 1;
  bool broken_ = false;  // a failed write could not be undone: refuse until restart
  uint64_t nextSeq_ = 1;
  // The group prepare() wrote and committed() has not yet settled.
  std::vector<ActivityEntry> inflight_;
  // Markers whose write failed; written before the next entries.
  std::vector<ActivityEntry> owedMarkers_;
  // The append written but not yet flushed (prepare()'s, until
  // beforeRename() or committed()).
  std::unique_ptr<Written> unflushed_;
  std::unique_ptr<Flusher> flusher_;  // made by open()
  uint64_t visibleUpTo_ = 0;  // lines above this seq are not shown yet

  // The index. live_: lines appended since open, oldest first; built_: lines
  // the indexer read, newest first. Everything from indexedFrom_ up is in one
  // of them (0 once the indexer is done).
  std::deque<Slot> live_;
  std::deque<Slot> built_;
  uint64_t indexedFrom_ = 0;
  bool indexDone_ = false;
  Names serials_, bys_, actions_;
  std::vector<SerialLines> bySerial_;  // by serial id
  std::unordered_set<uint64_t> notApplied_;
  uint32_t markerAction_ = 0;

  // What the indexer reads: generation, file, length at open.
  struct Pending {
    uint32_t gen;
    std::shared_ptr<File> file;
    uint64_t end;
  };
  std::vector<Pending> toIndex_;
  std::atomic<bool> stop_{false};
  std::thread indexer_;

  AppendHook hook_;
  struct Counters {
    std::atomic<uint64_t> appends{0}, entries{0}, bytes{0}, failedAppends{0}, rotations{0}, markers{0};
  } counters_;
};

// Opens the history the environment asks for beside the inventory at
// `inventoryPath` (null when it is off) on `store`, which is then to show it
// every change (through the store's observer).
Result<std::shared_ptr<History>> startHistory(Store& store, std::string_view inventoryPath);

}  // namespace korvane
