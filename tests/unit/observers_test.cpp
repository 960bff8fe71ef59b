// The observer chain on a real store: the order of the calls around a
// save, a refusal's way back through the observers already asked, and the
// store writing nothing once one refuses.
#include "korvane/observers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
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

}  // namespace
}  // namespace korvane
