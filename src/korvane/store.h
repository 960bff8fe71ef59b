// The inventory store: every known Host, keyed by cert serial, in memory and
// in the inventory file.
//
// The rest of the service sees the inventory only through Store. Its one
// implementation, jsonStore, keeps the whole inventory as one JSON object in
// one file and rewrites that file after every change, before the change is
// acknowledged. Changes that arrive while a save runs are applied together
// and written by the next save (group commit); each is acknowledged only once
// the save that holds it is on disk. Readers wait while a change is being
// written and never see a change before it is. Records and their JSON texts
// are shared between the store and what it hands out, and never change once
// made: a change makes a new record; the operations of the Store interface
// hand out copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/change.h"
#include "korvane/inventory.h"

namespace korvane {

// What a lookup found: `found` says whether the serial is in the inventory;
// `host` is a copy of its record (absent for an entry that holds none).
struct Lookup {
  std::optional<Host> host;
  bool found = false;
};

// One entry as the store holds it: the record, the text GetText gives for
// it, and its ETag. Never changes once made; a change to the host makes a
// new one.
struct HostEntry {
  // Unique to the entry among all the store makes in the process, counting
  // up as they are made; 0 for an entry made elsewhere, which has no id.
  uint64_t id = 0;
  std::string serial;                       // the inventory key
  std::optional<Host> host;                 // absent for an entry that holds no record
  std::shared_ptr<const std::string> text;  // as GetText; null when it cannot be encoded
  std::string etag;                         // etagOf(*text); empty when text is null
};

// What GetText found: `found` as for Get; `text` the record's JSON text (as
// encodeHost writes it, or null for an entry that holds no record) with a
// final newline. The text is shared and never changes: a change to the host
// makes a new one. `text` is null when the record cannot be written as JSON.
// `entry` is the whole entry `text` belongs to (null when not found).
struct TextLookup {
  std::shared_ptr<const std::string> text;
  bool found = false;
  std::shared_ptr<const HostEntry> entry;
};

// The whole inventory at one moment, shared and never changing: the hosts
// in List() order (entries without a record left out, as List() leaves them
// out). `version` differs between any two snapshots whose content differs.
struct Snapshot {
  std::vector<std::shared_ptr<const HostEntry>> hosts;
  uint64_t version = 0;
  size_t unwritable = 0;  // hosts whose text is null
  size_t textBytes = 0;   // the sum of the hosts' text sizes
};

// What SetDesiredAs did. `lookup` is as SetDesired's; `preconditionFailed`
// says the host's ETag was not the one asked for, so nothing changed.
// `entry` is the changed host's entry (null when nothing changed).
struct DesiredOutcome {
  Lookup lookup;
  bool preconditionFailed = false;
  std::shared_ptr<const HostEntry> entry;
};

// Which hosts a bulk change selects: the listed serials, or (when `where` is
// set) every host with a record that `where` accepts, decided under the
// store's lock. `ifMatch` maps serials to the ETag each must still have.
struct BulkSelection {
  std::vector<std::string> serials;
  std::function<bool(const Host&)> where;
  std::map<std::string, std::string, std::less<>> ifMatch;
};

// What SetDesiredMany did: the serials changed and those not in the
// inventory (or holding no record), each in selection order; when any
// `ifMatch` failed, those serials are in preconditionFailed and nothing
// changed.
struct BulkOutcome {
  std::vector<std::string> updated;
  std::vector<std::string> notFound;
  std::vector<std::string> preconditionFailed;
};

// A strong ETag for a host's text: a quoted 64-bit hash of the exact bytes,
// the same across builds and restarts.
std::string etagOf(std::string_view text);

// Whether an If-Match or If-None-Match field value names `etag`, a current
// entity tag (empty: the host has none). "*" names any current tag; otherwise
// the value is a comma-separated list of entity tags, compared strongly
// (W/ tags never match) unless `weak`, which compares only the opaque
// tags, as If-None-Match does. A value equal to `etag` itself always names it.
bool etagListMatches(std::string_view field, std::string_view etag, bool weak);

class Store {
 public:
  virtual ~Store() = default;

  virtual Lookup Get(std::string_view serial) = 0;
  virtual TextLookup GetText(std::string_view serial) = 0;
  // Every host, online ones first, then most recently seen, then by serial.
  virtual std::vector<Host> List() = 0;
  // Replaces what the host reported about itself and sets its LastSeen.
  virtual Result<Lookup> ReportState(std::string_view serial, const Version& v, const Health& h,
                                     const Usage& u, Timestamp at) = 0;
  // Replaces the host's whole desired state with `d`, stamping UpdatedAt.
  // A serial not in the inventory gives found == false and saves nothing.
  virtual Result<Lookup> SetDesired(std::string_view serial, Desired d) = 0;
  virtual void SetOnline(std::string_view serial, bool online, Timestamp at) = 0;
  // Stores a copy of *h under its serial, keeping the stored FirstSeen (which
  // is also written back into *h).
  virtual Result<void> Upsert(Host* h) = 0;

  // --- Beyond the operations above ---

  // SetDesired, told who and from where for the observer, and refused
  // (preconditionFailed, nothing changed) when `ifMatch` is given and does
  // not name the host's current ETag (an If-Match field value, see
  // etagListMatches).
  virtual Result<DesiredOutcome> SetDesiredAs(std::string_view serial, Desired d, const ChangeMeta& meta,
                                              std::optional<std::string_view> ifMatch = std::nullopt) = 0;
  // Replaces the desired state of every selected host with `d` (one
  // UpdatedAt for all), in one save, all or nothing: a failed save or a
  // refusing observer leaves every host as it was.
  virtual Result<BulkOutcome> SetDesiredMany(const BulkSelection& sel, const Desired& d,
                                             const ChangeMeta& meta) = 0;
  // Upsert, told which action it is ("seed", ...) and by whom, for the
  // observer.
  virtual Result<void> UpsertAs(Host* h, std::string_view action, std::string_view by,
                                const ChangeMeta& meta) = 0;
  // The inventory now; free to take when nothing changed since the last,
  // and made from the last one when little did.
  virtual std::shared_ptr<const Snapshot> Snap() = 0;
  // Every change from now on is shown to `o` (null: to none).
  virtual void setObserver(std::shared_ptr<ChangeObserver> o) = 0;
};

class jsonStore final : public Store {
 public:
  explicit jsonStore(std::string path);
  ~jsonStore() override;
  jsonStore(const jsonStore&) = delete;
  jsonStore& operator=(const jsonStore&) = delete;

  Lookup Get(std::string_view serial) override;
  TextLookup GetText(std::string_view serial) override;
  std::vector<Host> List() override;
  Result<Lookup> ReportState(std::string_view serial, const Version& v, const Health& h,
                             const Usage& u, Timestamp at) override;
  Result<Lookup> SetDesired(std::string_view serial, Desired d) override;
  void SetOnline(std::string_view serial, bool online, Timestamp at) override;
  Result<void> Upsert(Host* h) override;
  Result<DesiredOutcome> SetDesiredAs(std::string_view serial, Desired d, const ChangeMeta& meta,
                                      std::optional<std::string_view> ifMatch = std::nullopt) override;
  Result<BulkOutcome> SetDesiredMany(const BulkSelection& sel, const Desired& d, const ChangeMeta& meta) override;
  Result<void> UpsertAs(Host* h, std::string_view action, std::string_view by, const ChangeMeta& meta) override;
  std::shared_ptr<const Snapshot> Snap() override;
  void setObserver(std::shared_ptr<ChangeObserver> o) override;

  // Changes waiting for a save that has not begun yet.
  size_t pendingChanges();

 private:
  friend Result<std::unique_ptr<jsonStore>> newJSONStore(std::string path);
  using Entry = std::shared_ptr<const HostEntry>;
  using Items = std::map<std::string, Entry, std::less<>>;
  struct Op;
  class Group;

  // Queues `op` for the next save and returns once the save that holds it
  // is done; the caller whose op heads the queue when no save runs applies
  // and saves the ops queued by then (itself included), under mu.
  Result<void> commit(Op& op);
  // Applies the ops of the list that starts at `first`, in order, through
  // `g`, and saves them once; called with mu held.
  void apply(Group& g, Op* first);
  // Writes the whole inventory to the file; called only with mu held.
  Result<void> save();
  // The snapshot of items, rebuilt whole; called only with mu held.
  std::shared_ptr<Snapshot> rebuildSnapshot() const;
  // Puts `e` (not null) in place of the entry of `it` and notes the change;
  // called only with mu held.
  void putAt(Items::iterator it, Entry e);
  // Takes the key of `it` out of the inventory and notes the change; called
  // only with mu held.
  void eraseAt(Items::iterator it);
  // Counts a change of one key's entry from `old` to `now` (null: none; not
  // both) and keeps both for patching the next snapshot; called only with mu
  // held.
  void noteChanged(Entry old, Entry now);
  // The entry under `serial`, or null; called only with mu held.
  Entry findEntry(std::string_view serial) const;
  // Marks the image's chunk that holds `key` for making again; called only
  // with mu held.
  void staleChunk(std::string_view key);
  // Makes the image's stale chunks again (the whole image when there is
  // none); called only with mu held, when every entry has a text.
  void refreshImage();
  // Whether the record of `e` names another cert serial than its key.
  static bool isForeign(const HostEntry& e);

  std::mutex mu;
  const std::string path;  // empty: in memory only, never written
  Items items;
  // Serials whose record cannot be written as JSON: no save succeeds while
  // any is left.
  std::set<std::string, std::less<>> unwritable;
  size_t textBytes = 0;  // the sum of the entries' text sizes
  // Entries whose record's cert serial is not their key (a file can hold
  // them; the service makes none).
  size_t foreignKeys = 0;
  // The file's text as the last save wrote it, between its opening "{\n"
  // and closing "\n}", while the inventory is small (empty otherwise): the
  // members of consecutive keys, each after ",\n", in chunks; a save leaves
  // out the first ",\n" it comes to.
  struct FileChunk {
    std::string from;  // the least key the chunk may hold; "" for the first chunk
    std::string bytes;
    bool stale = true;  // holds a changed host: made again by the next save
  };
  std::vector<FileChunk> image;
  std::shared_ptr<ChangeObserver> observer;
  // Changes a failed save kept in memory and no save has written since,
  // shown again (retried) to the observer with the save that writes them.
  std::vector<Change> unsaved;
  std::shared_ptr<const Snapshot> snapshot;  // the last one made
  // One change of a key's entry since `snapshot` was made.
  struct Changed {
    Entry old;  // before the change (null: none)
    Entry now;  // after it (null: none)
    const std::string& key() const { return (old ? old : now)->serial; }
  };
  // The changes since `snapshot` was made, in order; empty when `snapshot`
  // is stale and must be rebuilt whole.
  std::vector<Changed> changedSince;
  bool snapshotStale = true;
  // What the snapshots made since the last save replaced: the snapshot
  // before and the changes they patched in, let go of by the next change's
  // caller after its save, outside the lock, rather than by a reader. At
  // most one snapshot's worth: a snapshot is made again only after a
  // change.
  struct Retired {
    std::shared_ptr<const Snapshot> snapshot;
    std::vector<Changed> changed;
  };
  std::vector<Retired> retired;
  uint64_t version = 1;  // counts changes
  std::string saveBuf;   // the pieces a save writes, one at a time

  std::mutex queueMu;  // guards the queue and `saving`
  // Ops waiting for their save, in arrival order: a list linked through
  // Op::next, from queueHead to queueTail.
  Op* queueHead = nullptr;
  Op* queueTail = nullptr;
  bool saving = false;  // an op's caller is applying and saving a group
};

// Opens the store on `path`, reading the file if there is one. A missing or
// zero-byte file gives an empty inventory; nothing is created on disk.
Result<std::unique_ptr<jsonStore>> newJSONStore(std::string path);

// The GET /api/hosts body ({"hosts": [...]}, byte for byte as writeJSON
// writes List()) of hosts [begin, end) of a snapshot, made piece by piece
// from the hosts' texts, re-indented on the way, so that the whole body is
// never in memory at once:
//
//   ListBody body(store.Snap());
//   if (!body.writable()) ...  // a host that cannot be written: no body
//   while (!body.done()) { buf.clear(); body.next(buf); send(buf); }
class ListBody {
 public:
  static constexpr size_t kPieceBytes = 64 * 1024;

  explicit ListBody(std::shared_ptr<const Snapshot> snap, size_t begin = 0, size_t end = SIZE_MAX);

  // Whether every host in the range has a text; writeJSON of such a list
  // writes no body at all.
  bool writable() const;
  // Whether the closing of the body has been handed out.
  bool done() const { return closed_; }
  // Appends the next piece to `out`: the opening before the first host, then
  // whole hosts until `out` holds at least `target` bytes, and the closing
  // (with the final newline) after the last. A host without a text is left
  // out, which is why writable() comes first.
  void next(std::string& out, size_t target = kPieceBytes);

  // Appends one host's text as an element of the list body's array (indented
  // four spaces deeper, without its final newline); for pages that hold
  // hosts in the list's form.
  static void appendElement(std::string& out, const HostEntry& e);

 private:
  std::shared_ptr<const Snapshot> snap_;
  size_t next_;
  size_t end_;
  bool opened_ = false;
  bool any_ = false;  // a host has been handed out
  bool closed_ = false;
};

}  // namespace korvane
