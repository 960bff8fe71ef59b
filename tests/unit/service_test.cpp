// The inventory folder check and the instance lock, on real files: which
// folders count as writable, and the lock refusing a second holder and
// going with its owner.
#include "korvane/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/tempdir.h"

namespace korvane {
namespace {

using testsupport::TempDir;

// The check looks at the folder that would hold the inventory, and the error names that folder
// even when the obstacle is higher up: for "file/sub/inventory.json" it names "file/sub", although
// "file" is what blocks it. A missing folder passes if a save could create it.
TEST(InventoryFolder, WritableOrWhyNot) {
  TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("state")));
  ASSERT_TRUE(testsupport::writeTextFile(dir.file("file"), "x"));
  struct Row {
    const char* name;
    std::string inventory;
    std::string error;  // empty: writable
  };
  const Row rows[] = {
      {"in memory", "", ""},
      {"an existing folder", dir.file("state/inventory.json"), ""},
      {"a folder a save would make", dir.file("new/deeper/inventory.json"), ""},
      {"a file where the folder is", dir.file("file/inventory.json"),
       "inventory folder " + dir.file("file") + " cannot be written: not a directory"},
      {"a file further up", dir.file("file/sub/inventory.json"),
       "inventory folder " + dir.file("file/sub") + " cannot be written: not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = checkInventoryFolder(row.inventory);
    // Success is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().message(), row.error);
  }
  // Nothing was made on the way.
  EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
  // Would catch a probe file left behind by the check.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("state")));
}

TEST(InventoryLock, OneHolderAtATime) {
  TempDir dir;
  const std::string inv = dir.file("state/inventory.json");
  {
    // The lock lives as long as this result, so the end of the block releases it.
    auto first = lockInventory(inv);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->held.has_value());
    // The folder was made for the lock; the inventory was not.
    EXPECT_TRUE(std::filesystem::exists(inv + ".lock"));
    EXPECT_FALSE(std::filesystem::exists(inv));

    // Refused within the same process too, which is why the pid in the message is the test's own.
    auto second = lockInventory(inv);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), inv + " is in use by another korvane instance (pid " +
                                            std::to_string(::getpid()) + ", lock file " + inv + ".lock)");
    // The lock belongs to one inventory, not to its folder.
    auto neighbour = lockInventory(dir.file("state/other.json"));
    EXPECT_TRUE(neighbour && neighbour->held);
  }
  auto again = lockInventory(inv);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->held.has_value());

  // An in-memory inventory has nothing to lock: the call succeeds, but held stays empty.
  auto none = lockInventory("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->held.has_value());
  ASSERT_TRUE(testsupport::writeTextFile(dir.file("file"), "x"));
  // Success here does not mean a lock is held; callers must look at held.
  auto noFolder = lockInventory(dir.file("file/inventory.json"));
  ASSERT_TRUE(noFolder) << "the store's own open reports that path";
  EXPECT_FALSE(noFolder->held.has_value());
}

}  // namespace
}  // namespace korvane
