// What running unattended as a system service adds to start-up: the
// program's version, the lock that keeps a second instance off the same
// inventory, the check that the inventory's folder can be written, and the
// readiness message for the service manager.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/file_lock.h"
#include "lib/result.h"

namespace korvane {

// The program's version ("0.1.0"), set in one place by the build.
std::string_view version();

// The lock file that guards `inventoryPath`: the same name with ".lock".
std::string lockPathFor(const std::string& inventoryPath);

// Held for the life of the process so that no second instance serves the
// same inventory file: two would each save their own copy over the other's
// and lose changes.
struct InventoryLock {
  std::optional<lib::FileLock> held;  // empty: no lock was needed or possible
};

// Takes the lock beside `inventoryPath` before the inventory is read; makes
// the inventory's folder first if it is missing. An in-memory inventory
// (empty path) takes none. Nor does a folder this process may not make or
// write: then no save of this process can succeed either, so it cannot
// overwrite another's file (checkInventoryFolder says so at start-up).
// Fails when another process holds the lock ("<path> is in use by another
// korvane instance (pid N, lock file <path>.lock)") or the lock file cannot
// be used.
lib::Result<InventoryLock> lockInventory(const std::string& inventoryPath);

// Whether the folder of `inventoryPath` can be written now: a missing folder
// counts as writable when its nearest existing parent is (a save makes it).
// Creates nothing that stays. An in-memory inventory always can. The error
// reads "inventory folder <dir> cannot be written: <cause>".
lib::Result<void> checkInventoryFolder(const std::string& inventoryPath);

// Tells the service manager the service is ready, with `status` as its
// status text. Does nothing when not started by one (no NOTIFY_SOCKET).
void notifyReady(std::string_view status);

}  // namespace korvane
