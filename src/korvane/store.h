// The inventory store: every known Host, keyed by cert serial, in memory and
// in the inventory file.
//
// The rest of the service sees the inventory only through Store. Its one
// implementation, jsonStore, keeps the whole inventory as one JSON object in
// one file and rewrites that file after every change, before the change is
// acknowledged. Every operation holds the store's single mutex for its whole
// duration, file write included, and hands out copies, never the records it
// holds; the JSON text of a record it hands out is shared, but never changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// What GetText found: `found` as for Get; `text` the record's JSON text (as
// encodeHost writes it, or null for an entry that holds no record) with a
// final newline. The text is shared and never changes: a change to the host
// makes a new one. `text` is null when the record cannot be written as JSON.
struct TextLookup {
  std::shared_ptr<const std::string> text;
  bool found = false;
};

// One entry as a snapshot holds it: the record, the text GetText gives for
// it, and its ETag. Never changes once made.
struct HostEntry {
  std::string serial;                       // the inventory key
  std::optional<Host> host;                 // absent for an entry that holds no record
  std::shared_ptr<const std::string> text;  // as GetText; null when it cannot be encoded
  std::string etag;                         // etagOf(*text); empty when text is null
};

// The whole inventory at one moment, shared and never changing: the hosts
// in List() order (entries without a record left out, as List() leaves them
// out). `version` differs between any two snapshots whose content differs.
struct Snapshot {
  std::vector<std::shared_ptr<const HostEntry>> hosts;
  uint64_t version = 0;
};

// What SetDesiredAs did. `lookup` is as SetDesired's; `preconditionFailed`
// says the host's ETag was not the one asked for, so nothing changed.
struct DesiredOutcome {
  Lookup lookup;
  bool preconditionFailed = false;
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

// A strong ETag for a host's text: a quoted hash of the exact bytes.
std::string etagOf(std::string_view text);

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
  // (preconditionFailed, nothing changed) when `ifMatch` is given and is not
  // the host's current ETag.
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
  // The inventory now; cheap to take when nothing changed since the last.
  virtual std::shared_ptr<const Snapshot> Snap() = 0;
  // Every change from now on is shown to `o` (null: to none).
  virtual void setObserver(std::shared_ptr<ChangeObserver> o) = 0;
};

class jsonStore final : public Store {
 public:
  explicit jsonStore(std::string path) : path(std::move(path)) {}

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

 private:
  friend Result<std::unique_ptr<jsonStore>> newJSONStore(std::string path);
  // Writes the whole inventory to the file; called only with mu held.
  Result<void> save();
  // The inventory file's text, encoding only the entries whose text is not
  // kept in memberText; called only with mu held.
  Result<std::string> fileText();
  // The stored record under `serial`, about to be changed (its kept text is
  // dropped), or nullptr when the serial is unknown or its entry holds no
  // record; called only with mu held.
  Host* edit(std::string_view serial);
  // Forgets the texts kept for the entry under `serial` (memberText and
  // answerText), which a change to it makes stale; called only with mu held.
  void dropKeptText(std::string_view serial);
  // GetText's text for the entry `it`, made and kept if need be; called only
  // with mu held.
  std::shared_ptr<const std::string> keptText(Inventory::iterator it);

  std::mutex mu;
  const std::string path;  // empty: in memory only, never written
  Inventory items;
  // Each entry's member text as the file holds it, keyed like items, so a
  // save re-encodes only what changed since the previous one. An entry
  // missing here is encoded at the next save.
  std::map<std::string, std::string, std::less<>> memberText;
  // Each entry's GetText text, made by the first GetText after a change and
  // dropped, like memberText, whenever the entry changes; keyed like items.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> answerText;
  std::shared_ptr<ChangeObserver> observer;
  std::shared_ptr<const Snapshot> snapshot;  // the last one made; null after a change
  uint64_t version = 1;                      // counts changes
};

// Opens the store on `path`, reading the file if there is one. A missing or
// zero-byte file gives an empty inventory; nothing is created on disk.
Result<std::unique_ptr<jsonStore>> newJSONStore(std::string path);

}  // namespace korvane
