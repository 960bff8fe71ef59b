// The observer chain on a real store: the order of the calls around a
// save, a refusal's way back through the observers already asked, and the
// store writing nothing once one refuses, before the file is written or
// just before it takes the inventory's place.
#include "korvane/observers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvane/store.h"
#include "lib/fs.h"
#include "support/tempdir.h"

namespace korvane {
namespace {

// Writes "name.prepare" and "name.committed:ok|error" into a shared log.
class Recorder final : public ChangeObserver {
 public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  bool refuse = false;

  Result<void> prepare(std::span<const Change> changes) override {
    log_.push_back(name_ + ".prepare:" + std::to_string(changes.size()));
    if (refuse) return lib::fail(name_ + " refuses");
    return {};
  }
  void committed(std::span<const Change>, const Result<void>& saved) override {
    log_.push_back(name_ + ".committed:" + (saved ? std::string("ok") : saved.error().message()));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

Host host(const std::string& serial) {
  Host h;
  h.Identity.CertSerial = serial;
  return h;
}

TEST(ObserverChain, NestsTheCallsAroundEachSaveAndUnwindsARefusal) {
  testsupport::TempDir dir;
  const std::string path = dir.file("inventory.json");
  auto opened = newJSONStore(path);
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Store> store = std::move(*opened);

  std::vector<std::string> log;
  auto chain = std::make_shared<ObserverChain>();
  auto a = std::make_shared<Recorder>("a", log);
  auto b = std::make_shared<Recorder>("b", log);
  auto c = std::make_shared<Recorder>("c", log);
  chain->add(a);
  chain->add(b);
  chain->add(c);
  store->setObserver(chain);

  Host h = host("s1");
  ASSERT_TRUE(store->Upsert(&h));
  EXPECT_EQ(log, (std::vector<std::string>{"a.prepare:1", "b.prepare:1", "c.prepare:1", "c.committed:ok",
                                           "b.committed:ok", "a.committed:ok"}));
  const std::string saved = lib::readFile(path).value_or("");

  log.clear();
  b->refuse = true;
  Desired d;
  d.Drain = true;
  auto r = store->SetDesired("s1", d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "b refuses");
  // a was asked and learns the save did not happen; c was never asked.
  EXPECT_EQ(log, (std::vector<std::string>{"a.prepare:1", "b.prepare:1", "a.committed:b refuses"}));
  EXPECT_EQ(lib::readFile(path).value_or(""), saved);
  EXPECT_FALSE(store->Get("s1").host->Desired.Drain);

  // A failed write reaches every observer, innermost first.
  log.clear();
  b->refuse = false;
  ASSERT_TRUE(std::filesystem::create_directory(path + ".tmp"));
  ASSERT_FALSE(store->SetDesired("s1", d));
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[3].substr(0, 12), "c.committed:");
  EXPECT_NE(log[3], "c.committed:ok");
  EXPECT_EQ(log[5].substr(0, 12), "a.committed:");
}

// Logs its calls like Recorder, beforeRename() too, which runs `onRename`
// (refusing when it gives an error).
class RenameWatcher final : public ChangeObserver {
 public:
  RenameWatcher(std::string name, std::vector<std::string>& log, std::mutex& mu)
      : name_(std::move(name)), log_(log), mu_(mu) {}
  std::function<Result<void>()> onRename;

  Result<void> prepare(std::span<const Change> changes) override {
    note(".prepare:" + std::to_string(changes.size()));
    return {};
  }
  Result<void> beforeRename() override {
    note(".beforeRename");
    return onRename ? onRename() : Result<void>();
  }
  void committed(std::span<const Change>, const Result<void>& saved) override {
    note(".committed:" + (saved ? std::string("ok") : saved.error().message()));
  }

 private:
  void note(const std::string& what) {
    std::lock_guard lock(mu_);
    log_.push_back(name_ + what);
  }
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

// beforeRename() comes once the new file is complete on disk and before it
// replaces the inventory; a refusal there leaves the inventory file as it
// was, removes the new one, undoes the changes and gives every caller of the
// save the error, and every observer hears of it in committed().
TEST(ObserverChain, ARefusalJustBeforeTheRenameLeavesTheInventoryAsItWas) {
  testsupport::TempDir dir;
  const std::string path = dir.file("inventory.json");
  auto opened = newJSONStore(path);
  ASSERT_TRUE(opened) << opened.error().message();
  std::unique_ptr<jsonStore> store = std::move(*opened);
  for (const char* s : {"s0", "s1", "s2", "s3"}) {
    Host h = host(s);
    ASSERT_TRUE(store->Upsert(&h));
  }

  std::mutex mu;
  std::vector<std::string> log;
  auto chain = std::make_shared<ObserverChain>();
  auto a = std::make_shared<RenameWatcher>("a", log, mu);
  auto b = std::make_shared<RenameWatcher>("b", log, mu);
  auto c = std::make_shared<RenameWatcher>("c", log, mu);
  chain->add(a);
  chain->add(b);
  chain->add(c);
  store->setObserver(chain);
  const std::string before = lib::readFile(path).value_or("");

  // What the files hold when b is asked.
  std::string tmpText, fileText;
  b->onRename = [&]() -> Result<void> {
    tmpText = lib::readFile(path + ".tmp").value_or("(none)");
    fileText = lib::readFile(path).value_or("(none)");
    return lib::fail("b refuses late");
  };
  Desired d;
  d.TargetVersion = "refused";
  auto r = store->SetDesired("s1", d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "b refuses late");
  EXPECT_EQ(log, (std::vector<std::string>{"a.prepare:1", "b.prepare:1", "c.prepare:1", "a.beforeRename",
                                           "b.beforeRename", "c.committed:b refuses late",
                                           "b.committed:b refuses late", "a.committed:b refuses late"}));
  EXPECT_EQ(fileText, before);
  auto pending = decodeInventory(tmpText);
  ASSERT_TRUE(pending) << tmpText;
  EXPECT_EQ(pending->at("s1")->Desired.TargetVersion, "refused");
  EXPECT_EQ(lib::readFile(path).value_or(""), before);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(store->Get("s1").host->Desired.TargetVersion, "");

  // Several callers in one save: the first save lets the next three queue up
  // behind it and passes; the one that holds the three is refused, and each
  // of them gets the error.
  log.clear();
  std::atomic<int> renames{0};
  b->onRename = [&]() -> Result<void> {
    if (renames++ > 0) return lib::fail("b refuses the group");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (store->pendingChanges() < 3 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  };
  std::vector<Result<Lookup>> results(4);
  std::vector<std::thread> callers;
  auto setTo = [&](int i) {
    Desired x;
    x.TargetVersion = "v" + std::to_string(i);
    results[static_cast<size_t>(i)] = store->SetDesired("s" + std::to_string(i), x);
  };
  callers.emplace_back(setTo, 0);
  while (renames == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 1; i < 4; ++i) callers.emplace_back(setTo, i);
  for (auto& t : callers) t.join();
  ASSERT_EQ(renames, 2);
  EXPECT_TRUE(results[0]);
  for (int i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[static_cast<size_t>(i)]);
    EXPECT_EQ(results[static_cast<size_t>(i)].error().message(), "b refuses the group");
    EXPECT_EQ(store->Get("s" + std::to_string(i)).host->Desired.TargetVersion, "");
  }
  EXPECT_EQ(store->Get("s0").host->Desired.TargetVersion, "v0");
  auto saved = decodeInventory(lib::readFile(path).value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("s0")->Desired.TargetVersion, "v0");
  for (const char* s : {"s1", "s2", "s3"}) EXPECT_EQ(saved->at(s)->Desired.TargetVersion, "");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(log.back(), "a.committed:b refuses the group");

  // Nothing was kept to be written later: the next save holds its own change only.
  log.clear();
  b->onRename = nullptr;
  Host s9 = host("s9");
  ASSERT_TRUE(store->Upsert(&s9));
  EXPECT_EQ(log.front(), "a.prepare:1");
}

}  // namespace
}  // namespace korvane
