// What the store tells the rest of the service about the changes it makes:
// who made a change and from where (ChangeMeta), one host's change as a save
// writes it (Change), and the observer that sees every change before and
// after the save that writes it (ChangeObserver). The change history is one
// such observer.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "korvane/inventory.h"
#include "lib/result.h"

namespace korvane {

// Who made a change and from where, beyond the name the record keeps.
struct ChangeMeta {
  std::string peer;   // the client's address ("ip:port"); empty when none (seeding)
  std::string batch;  // shared by the changes of one bulk request; empty otherwise
};

// One host's change, in the order the store applied it.
struct Change {
  std::string action;             // "set_desired", "seed", "upsert", ...
  std::string serial;             // the inventory key
  std::optional<Desired> before;  // the desired state before; absent for a host that was added
  Desired after;                  // the desired state after
  Timestamp at;                   // when it was made: after.UpdatedAt for set_desired
  std::string by;                 // who made it: after.UpdatedBy for set_desired
  ChangeMeta meta;
  // An earlier save of this change failed (the store kept it in memory, as
  // it does after every failed save); this save writes it at last.
  bool retried = false;
};

// The code of a save's error when an observer's beforeRename() refused it:
// the store undoes that save's changes, as after a refused prepare().
inline constexpr int kErrRefusedBeforeRename = 101;

// Sees every change the store makes. Every call runs under the store's lock,
// in the order the saves happen, and must not call back into the store.
class ChangeObserver {
 public:
  virtual ~ChangeObserver() = default;
  // Before the inventory file is written, with every change that save
  // writes. An error fails the save and every change in it: nothing is
  // written, the changes are undone in memory, and each caller gets the
  // error (as a failed save's).
  virtual Result<void> prepare(std::span<const Change> changes) = 0;
  // Between the two: the save's new file is on disk and about to take the
  // inventory's place. Work prepare() left running beside the file's write
  // is finished here. An error fails the save as prepare()'s does (the file
  // is not put in place, the changes are undone, each caller gets the
  // error), and committed() follows with it. Not called when the save failed
  // before, nor for an inventory kept in memory only.
  virtual Result<void> beforeRename() { return {}; }
  // After the inventory file was written (`saved` holds no error) or failed
  // to be, with the same changes as prepare().
  virtual void committed(std::span<const Change> changes, const Result<void>& saved) = 0;
};

}  // namespace korvane
