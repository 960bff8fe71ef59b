// Tests of jsonStore: opening the inventory file, the file it writes after
// each change, failed saves, the operations' rules, copies handed out, and
// many threads at once. Every test works on real files in a fresh temporary
// directory.
#include "korvane/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs.h"

namespace korvane {

// Failure messages show a host in its JSON form.
void PrintTo(const Host& h, std::ostream* os) {
  auto text = encodeHost(h);
  *os << (text ? *text : std::string("<host that cannot be written>"));
}

namespace {

namespace fs = std::filesystem;

// 2026-03-01T00:00:00Z plus the given hours and minutes, in UTC.
Timestamp at(int hours, int minutes = 0) {
  Timestamp t;
  t.unixSeconds = 1772323200 + hours * 3600 + minutes * 60;
  return t;
}

// A host with every field filled, as a real enrolled host reports it.
Host fullHost(const std::string& serial) {
  Host h;
  h.Identity = {serial, "nqn.2014-08.org.example:uuid:" + serial, "de:ad:be:ef:00:01",
                "sha256:9f86d081884c7d65", "comet-beacon-54"};
  h.Binding = {"KIOSK-0001", "sw1/12", "Foyer"};
  h.Enrolled = {"seed", at(-72), "amber-castle-river-delta-orbit-nova"};
  h.Version = {"0.5.0", "sha256:2c26b46b68ffc68f", "5.14.0-687.10.1.el9_8.0.1.x86_64"};
  h.Health = {0.42, 7, 44, 31, 58, "ok", "up", "enforcing", "synced", true};
  h.Usage = {"http://boot.lab.example/kiosk/?a=1&b=2", "3h 12m", 2, "1920x1080"};
  h.Desired = {"0.5.1", "http://boot.lab.example/kiosk/", at(30), false, "alice", at(-1)};
  h.FirstSeen = at(-72);
  h.LastSeen = at(0, 5);
  h.Online = true;
  return h;
}

std::string slurp(const std::string& path) {
  auto r = lib::readFile(path);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::string();
}

void put(const std::string& path, std::string_view text) {
  auto r = lib::writeFile(path, text, 0644, false);
  ASSERT_TRUE(r) << r.error().message();
}

// Every entry under `dir`, relative path -> content ("<dir>" for a directory),
// so a test can show that nothing on disk changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out[rel] = e.is_directory() ? "<dir>" : slurp(e.path().string());
  }
  return out;
}

std::unique_ptr<jsonStore> openStore(const std::string& path) {
  auto r = newJSONStore(path);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : nullptr;
}

unsigned permBits(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> serials(const std::vector<Host>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.Identity.CertSerial);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane_store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    file = dir + "/inventory.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  // A store on `file` holding the given hosts, saved.
  std::unique_ptr<jsonStore> storeWith(std::vector<Host> hosts) {
    auto s = openStore(file);
    for (auto& h : hosts) {
      auto r = s->Upsert(&h);
      EXPECT_TRUE(r) << r.error().message();
    }
    return s;
  }

  // The file decodes completely, is in the codec's own form, and a store
  // opened on it lists what `s` lists.
  void expectFileMirrors(jsonStore& s) {
    auto text = slurp(file);
    auto decoded = decodeInventory(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(text, *encodeInventory(*decoded));
    auto reread = openStore(file);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->List(), s.List());
    EXPECT_FALSE(fs::exists(file + ".tmp"));
  }

  std::string dir;
  std::string file;
};

// --- Opening ---------------------------------------------------------------

TEST_F(StoreTest, OpensEmptyInventoriesWithoutTouchingDisk) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt}, {"zero bytes", ""},     {"empty object", "{}"},
      {"null", "null"},          {"padded", " \n{}\t\n"}, {"padded null", "\nnull "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    if (c.text) put(file, *c.text);
    auto before = snapshot(dir);
    auto s = openStore(file);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->List().empty());
    EXPECT_FALSE(s->Get("a").found);
    EXPECT_EQ(snapshot(dir), before);

    // The first change writes a file holding just the new host.
    Host h = fullHost("n");
    ASSERT_TRUE(s->Upsert(&h));
    EXPECT_EQ(openStore(file)->List(), std::vector<Host>{h});
  }
}

TEST_F(StoreTest, ParseFailuresNameThePathAndWrapTheReadersError) {
  const char* texts[] = {
      " \n\t ",                             // white space only
      "{",                                  // cut off
      "nul",                                // not a literal
      "{} x",                               // trailing text
      "{}{}",                               // a second value
      "[]",                                 // not an object
      "{\"a\": 5}",                         // entry not a host object
      "{\"a\": {\"online\": \"yes\"}}",     // wrong type for a field
      "{\"a\": {\"first_seen\": \"noon\"}}"  // not a timestamp
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    put(file, text);
    auto before = snapshot(dir);
    auto want = decodeInventory(text);
    ASSERT_FALSE(want) << "the reader accepted it";
    auto r = newJSONStore(file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse inventory " + file + ": " + want.error().message());
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), want.error().message());
    EXPECT_EQ(snapshot(dir), before);
  }
}

TEST_F(StoreTest, ReadFailuresNameThePathAndWrapTheCause) {
  // A directory where the file should be.
  fs::create_directory(file);
  auto before = snapshot(dir);
  auto r = newJSONStore(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read inventory " + file + ": read " + file + ": is a directory");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "read " + file + ": is a directory");
  EXPECT_EQ(snapshot(dir), before);

  // A regular file where a directory of the path should be: not "missing".
  const std::string blocked = dir + "/plain/inventory.json";
  put(dir + "/plain", "x");
  before = snapshot(dir);
  r = newJSONStore(blocked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "read inventory " + blocked + ": open " + blocked + ": not a directory");
  EXPECT_EQ(snapshot(dir), before);
}

TEST_F(StoreTest, OpensTheHostsOfAFile) {
  Host a = fullHost("a");
  Inventory items{{"a", a}, {"b", std::nullopt}};
  auto text = encodeInventory(items);
  ASSERT_TRUE(text);
  put(file, *text);
  auto s = openStore(file);
  EXPECT_EQ(s->Get("a").host, a);
  EXPECT_EQ(s->List(), std::vector<Host>{a});
}

// --- The file written after a change ----------------------------------------

TEST_F(StoreTest, WritesSortedIndentedFileWithoutTrailingNewline) {
  Host h;
  h.Identity.CertSerial = "s1";
  h.FirstSeen.unixSeconds = 1767323045;  // 2026-01-02T03:04:05Z
  auto s = storeWith({h});
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"s1\": {\n"
            "    \"identity\": {\n"
            "      \"cert_serial\": \"s1\"\n"
            "    },\n"
            "    \"binding\": {},\n"
            "    \"enrolled\": {\n"
            "      \"at\": \"0001-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"version\": {},\n"
            "    \"health\": {\n"
            "      \"kiosk_active\": false\n"
            "    },\n"
            "    \"usage\": {},\n"
            "    \"desired\": {\n"
            "      \"updated_at\": \"0001-01-01T00:00:00Z\"\n"
            "    },\n"
            "    \"first_seen\": \"2026-01-02T03:04:05Z\",\n"
            "    \"last_seen\": \"0001-01-01T00:00:00Z\",\n"
            "    \"online\": false\n"
            "  }\n"
            "}");

  // Members follow byte order of the serials, whatever the order of arrival.
  for (const char* serial : {"b", "B", "a", "a0"}) {
    Host more = fullHost(serial);
    ASSERT_TRUE(s->Upsert(&more));
  }
  std::string text = slurp(file);
  std::vector<size_t> pos;
  for (const char* key : {"\n  \"B\": {", "\n  \"a\": {", "\n  \"a0\": {", "\n  \"b\": {",
                          "\n  \"s1\": {"}) {
    pos.push_back(text.find(key));
    EXPECT_NE(pos.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(pos.begin(), pos.end()));
  EXPECT_EQ(text.back(), '}');
  expectFileMirrors(*s);
}

TEST_F(StoreTest, FileIsCompleteAfterEachChange) {
  auto s = openStore(file);
  Host a = fullHost("a");
  Host b = fullHost("b");
  b.Online = false;
  ASSERT_TRUE(s->Upsert(&a));
  expectFileMirrors(*s);
  ASSERT_TRUE(s->Upsert(&b));
  expectFileMirrors(*s);
  Desired d;
  d.KioskURL = "http://boot.lab.example/kiosk/<new>&";
  ASSERT_TRUE(s->SetDesired("b", d));
  expectFileMirrors(*s);
  ASSERT_TRUE(s->ReportState("a", Version{"0.6.0", "", ""}, Health{}, Usage{}, at(2)));
  expectFileMirrors(*s);
  s->SetOnline("b", true, at(3));
  expectFileMirrors(*s);
  a.Binding.Location = "Lab B";
  ASSERT_TRUE(s->Upsert(&a));
  expectFileMirrors(*s);
  EXPECT_EQ(openStore(file)->Get("b").host->Desired.KioskURL, d.KioskURL);
}

TEST_F(StoreTest, CreatesDirectories0750AndFile0640) {
  mode_t old = ::umask(022);
  const std::string nested = dir + "/var/lib/korvane/inventory.json";
  auto s = openStore(nested);
  Host h = fullHost("a");
  auto r = s->Upsert(&h);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(permBits(dir + "/var"), 0750u);
  EXPECT_EQ(permBits(dir + "/var/lib"), 0750u);
  EXPECT_EQ(permBits(dir + "/var/lib/korvane"), 0750u);
  EXPECT_EQ(permBits(nested), 0640u);
  EXPECT_FALSE(fs::exists(nested + ".tmp"));
}

// Restores the working directory when the test leaves it.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST_F(StoreTest, BareFileNameWritesBesideItInTheWorkingDirectory) {
  CwdGuard cwd(dir);
  auto s = openStore("inventory.json");
  Host h = fullHost("a");

  // The temporary file is inventory.json.tmp in the working directory: a
  // directory in its place makes the save fail on exactly that name.
  fs::create_directory("inventory.json.tmp");
  auto r = s->Upsert(&h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open inventory.json.tmp: is a directory");
  fs::remove("inventory.json.tmp");

  ASSERT_TRUE(s->Upsert(&h));
  std::map<std::string, std::string> want{{"inventory.json", slurp("inventory.json")}};
  EXPECT_EQ(snapshot("."), want);  // no directory made, no .tmp left
  EXPECT_EQ(openStore("inventory.json")->Get("a").host, h);
}

TEST_F(StoreTest, InMemoryStoreWritesNothing) {
  CwdGuard cwd(dir);
  auto s = openStore("");
  Host h = fullHost("a");
  ASSERT_TRUE(s->Upsert(&h));
  ASSERT_TRUE(s->SetDesired("a", Desired{}));
  s->SetOnline("a", false, at(1));
  EXPECT_EQ(s->List().size(), 1u);
  EXPECT_TRUE(snapshot(".").empty());
}

// --- Failed saves ------------------------------------------------------------

TEST_F(StoreTest, FailedSaveReturnsTheCauseAndKeepsMemoryAndOldFile) {
  auto s = storeWith({fullHost("a")});
  const std::string old = slurp(file);
  Desired d;
  d.TargetVersion = "9.9.9";

  fs::create_directory(file + ".tmp");
  auto r = s->SetDesired("a", d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + file + ".tmp: is a directory");
  EXPECT_EQ(r.error().cause(), nullptr);  // not wrapped
  EXPECT_EQ(s->Get("a").host->Desired.TargetVersion, "9.9.9");
  EXPECT_EQ(slurp(file), old);

  // The next successful save writes the change kept in memory.
  fs::remove(file + ".tmp");
  Host b = fullHost("b");
  ASSERT_TRUE(s->Upsert(&b));
  auto reread = openStore(file);
  EXPECT_EQ(reread->Get("a").host->Desired.TargetVersion, "9.9.9");
  EXPECT_TRUE(reread->Get("b").found);
}

TEST_F(StoreTest, EachStepOfASaveReportsItsOwnFailure) {
  // Directory creation: a regular file where the directory must be.
  {
    const std::string nested = dir + "/sub/inventory.json";
    auto s = openStore(nested);
    put(dir + "/sub", "x");
    Host h = fullHost("a");
    auto r = s->Upsert(&h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "mkdir " + dir + "/sub: not a directory");
    EXPECT_TRUE(s->Get("a").found);
    fs::remove(dir + "/sub");
  }
  // Rename: a directory, not empty, appeared at the inventory's path.
  {
    auto s = openStore(file);
    fs::create_directories(file + "/keep");
    Host h = fullHost("a");
    auto r = s->Upsert(&h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "rename " + file + ".tmp " + file + ": is a directory");
    EXPECT_TRUE(fs::is_regular_file(file + ".tmp"));  // left for the next save to overwrite
    fs::remove_all(file);
    ASSERT_TRUE(s->Upsert(&h));
    EXPECT_FALSE(fs::exists(file + ".tmp"));
  }
  // Encoding: a value the writer cannot write fails before any file is touched.
  {
    auto s = storeWith({fullHost("a")});
    const auto before = snapshot(dir);
    Host bad = fullHost("b");
    bad.Health.CPUPct = std::nan("");
    Inventory alone{{"b", bad}};
    auto want = encodeInventory(alone);
    ASSERT_FALSE(want);
    auto r = s->Upsert(&bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want.error().message());
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_TRUE(s->Get("b").found);

    bad.Health.CPUPct = 12.5;
    ASSERT_TRUE(s->Upsert(&bad));
    expectFileMirrors(*s);
  }
}

// --- Upsert --------------------------------------------------------------------

TEST_F(StoreTest, UpsertKeepsTheStoredFirstSeen) {
  Host first = fullHost("a");
  first.FirstSeen = at(-100);
  auto s = storeWith({first});

  for (Timestamp given : {at(5), Timestamp::zero()}) {
    Host again = fullHost("a");
    again.FirstSeen = given;
    again.Binding.Location = "Lab B";
    ASSERT_TRUE(s->Upsert(&again));
    EXPECT_EQ(again.FirstSeen, at(-100));  // the caller's record too
    Host stored = *s->Get("a").host;
    EXPECT_EQ(stored.FirstSeen, at(-100));
    EXPECT_EQ(stored.Binding.Location, "Lab B");
    EXPECT_EQ(stored, again);
  }
  EXPECT_EQ(openStore(file)->Get("a").host->FirstSeen, at(-100));
}

TEST_F(StoreTest, UpsertOfANewHostKeepsOrSetsFirstSeen) {
  auto s = openStore(file);
  Host given = fullHost("given");
  given.FirstSeen = at(-5);
  ASSERT_TRUE(s->Upsert(&given));
  EXPECT_EQ(given.FirstSeen, at(-5));
  EXPECT_EQ(s->Get("given").host->FirstSeen, at(-5));

  Host fresh = fullHost("fresh");
  fresh.FirstSeen = Timestamp::zero();
  const Timestamp before = Timestamp::now();
  ASSERT_TRUE(s->Upsert(&fresh));
  const Timestamp after = Timestamp::now();
  EXPECT_FALSE(fresh.FirstSeen.before(before));
  EXPECT_FALSE(fresh.FirstSeen.after(after));
  EXPECT_EQ(fresh.FirstSeen.offsetSeconds, 0);
  EXPECT_EQ(s->Get("fresh").host->FirstSeen, fresh.FirstSeen);
}

TEST_F(StoreTest, UpsertWithoutASerialFailsAndTouchesNothing) {
  auto s = storeWith({fullHost("a")});
  const auto before = snapshot(dir);
  Host blank = fullHost("");
  for (Host* h : {static_cast<Host*>(nullptr), &blank}) {
    auto r = s->Upsert(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "upsert: host needs a cert serial");
  }
  EXPECT_EQ(blank, fullHost(""));  // the caller's record is left alone
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_EQ(s->List().size(), 1u);
}

// --- List ----------------------------------------------------------------------

TEST_F(StoreTest, ListPutsOnlineFirstThenLatestThenSerial) {
  auto host = [](const char* serial, bool online, Timestamp seen) {
    Host h = fullHost(serial);
    h.Online = online;
    h.LastSeen = seen;
    return h;
  };
  Timestamp nineInParis = at(9);  // the same instant as 09:00Z, another offset
  nineInParis.offsetSeconds = 3600;
  auto s = openStore("");
  for (Host h : {host("C", true, nineInParis), host("A", false, at(10)), host("D", true, at(11)),
                 host("B", true, at(9))}) {
    ASSERT_TRUE(s->Upsert(&h));
  }
  EXPECT_EQ(serials(s->List()), (std::vector<std::string>{"D", "B", "C", "A"}));

  EXPECT_TRUE(openStore("")->List().empty());
}

TEST_F(StoreTest, ListBreaksTiesByTheRecordsSerialNotTheKey) {
  // The file's keys need not match the records' serials; the order follows
  // the records.
  Inventory items{{"k1", fullHost("z")}, {"k2", fullHost("m")}, {"k3", fullHost("a")}};
  put(file, *encodeInventory(items));
  EXPECT_EQ(serials(openStore(file)->List()), (std::vector<std::string>{"a", "m", "z"}));
}

// --- SetDesired -------------------------------------------------------------------

TEST_F(StoreTest, SetDesiredReplacesTheWholeDesiredAndStampsIt) {
  Host h = fullHost("a");  // target version, URL, reboot time, updated by: all set
  auto s = storeWith({h});
  Desired d;
  d.Drain = true;
  d.UpdatedAt = at(-1000);  // ignored: the store stamps its own time
  d.UpdatedAt.offsetSeconds = 7200;

  const Timestamp before = Timestamp::now();
  auto r = s->SetDesired("a", d);
  const Timestamp after = Timestamp::now();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->found);
  ASSERT_TRUE(r->host);
  const Desired& got = r->host->Desired;
  EXPECT_EQ(got.TargetVersion, "");
  EXPECT_EQ(got.KioskURL, "");
  EXPECT_FALSE(got.RebootAt);
  EXPECT_TRUE(got.Drain);
  EXPECT_EQ(got.UpdatedBy, "");
  EXPECT_FALSE(got.UpdatedAt.before(before));
  EXPECT_FALSE(got.UpdatedAt.after(after));
  EXPECT_EQ(got.UpdatedAt.offsetSeconds, 0);

  Host want = h;
  want.Desired = got;
  EXPECT_EQ(*r->host, want);  // nothing else changed
  EXPECT_EQ(s->Get("a").host, want);
  EXPECT_EQ(openStore(file)->Get("a").host, want);
}

TEST_F(StoreTest, SetDesiredOnAnUnknownSerialSavesNothing) {
  auto s = storeWith({fullHost("a")});
  const auto before = snapshot(dir);
  fs::create_directory(file + ".tmp");  // any save would fail
  auto r = s->SetDesired("nope", Desired{});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->found);
  EXPECT_FALSE(r->host);
  fs::remove(file + ".tmp");
  EXPECT_EQ(snapshot(dir), before);
}

// --- Copies ---------------------------------------------------------------------

TEST_F(StoreTest, HandsOutCopies) {
  Host mine = fullHost("a");
  auto s = storeWith({mine});
  const Host stored = *s->Get("a").host;

  mine.Identity.StarshipName = "changed by caller";
  Lookup got = s->Get("a");
  got.host->Health.CPUPct = 99;
  std::vector<Host> listed = s->List();
  listed[0].Usage.KioskURL = "changed";
  auto set = s->SetDesired("a", stored.Desired);
  ASSERT_TRUE(set);
  set->host->Online = false;

  Host now = *s->Get("a").host;
  EXPECT_EQ(now.Identity, stored.Identity);
  EXPECT_EQ(now.Health, stored.Health);
  EXPECT_EQ(now.Usage, stored.Usage);
  EXPECT_TRUE(now.Online);
}

// GetText gives the record's text as encodeHost writes it, and after every
// kind of change the new record's text, while a text handed out before stays
// as it was.
TEST_F(StoreTest, TextFollowsEveryChange) {
  auto s = storeWith({fullHost("a"), fullHost("b")});
  auto textOf = [&](std::string_view serial) { return *encodeHost(*s->Get(serial).host) + "\n"; };
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"SetDesired", [&] {
         Desired d;
         d.TargetVersion = "0.9.0";
         ASSERT_TRUE(s->SetDesired("a", d));
       }},
      {"ReportState", [&] { ASSERT_TRUE(s->ReportState("a", Version{"0.9.0", "", ""}, {}, {}, at(2))); }},
      {"SetOnline", [&] { s->SetOnline("a", false, at(3)); }},
      {"Upsert", [&] {
         Host h = fullHost("a");
         h.Binding.Location = "Hall";
         ASSERT_TRUE(s->Upsert(&h));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextLookup before = s->GetText("a");
    ASSERT_TRUE(before.found && before.text);
    const std::string old = *before.text;
    EXPECT_EQ(old, textOf("a"));
    const std::string other = *s->GetText("b").text;
    c.change();
    TextLookup after = s->GetText("a");
    ASSERT_TRUE(after.found && after.text);
    EXPECT_EQ(*after.text, textOf("a"));
    EXPECT_NE(*after.text, old);
    EXPECT_EQ(*before.text, old);
    EXPECT_EQ(*s->GetText("b").text, other);
  }

  EXPECT_FALSE(s->GetText("zz").found);
  Host bad = fullHost("c");
  bad.Health.CPUPct = std::nan("");
  auto mem = openStore("");
  ASSERT_TRUE(mem->Upsert(&bad));
  TextLookup unwritable = mem->GetText("c");
  EXPECT_TRUE(unwritable.found);
  EXPECT_FALSE(unwritable.text);
}

// --- Record-less entries --------------------------------------------------------

TEST_F(StoreTest, EntriesWithoutARecord) {
  Host b = fullHost("b");
  put(file, "{\"a\": null, \"b\": " + *encodeHost(b) + "}");
  auto s = openStore(file);
  const auto before = snapshot(dir);

  Lookup got = s->Get("a");
  EXPECT_TRUE(got.found);
  EXPECT_FALSE(got.host);
  EXPECT_EQ(*s->GetText("a").text, "null\n");
  EXPECT_EQ(serials(s->List()), std::vector<std::string>{"b"});

  auto d = s->SetDesired("a", Desired{});
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->found);
  auto rep = s->ReportState("a", Version{}, Health{}, Usage{}, at(1));
  ASSERT_TRUE(rep);
  EXPECT_FALSE(rep->found);
  s->SetOnline("a", true, at(1));
  EXPECT_EQ(snapshot(dir), before);
  EXPECT_FALSE(s->Get("a").host);

  // Another change keeps the entry as null in the file.
  Host c = fullHost("c");
  ASSERT_TRUE(s->Upsert(&c));
  EXPECT_NE(slurp(file).find("\n  \"a\": null,\n"), std::string::npos);
  EXPECT_TRUE(openStore(file)->Get("a").found);

  // Upsert fills the entry like a new host.
  Host a = fullHost("a");
  a.FirstSeen = Timestamp::zero();
  ASSERT_TRUE(s->Upsert(&a));
  EXPECT_FALSE(a.FirstSeen.isZero());
  EXPECT_EQ(openStore(file)->Get("a").host, a);
}

// --- ReportState and SetOnline ----------------------------------------------------

TEST_F(StoreTest, ReportStateReplacesReportedFiguresAndLastSeen) {
  Host h = fullHost("a");
  auto s = storeWith({h});
  Version v{"0.6.0", "sha256:ffff", "6.1.0"};
  Health he;
  he.TempC = 61.5;
  he.Auth = "down";
  Usage u;
  u.Display = "1280x720";

  auto r = s->ReportState("a", v, he, u, at(4));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->found);
  Host want = h;
  want.Version = v;
  want.Health = he;
  want.Usage = u;
  want.LastSeen = at(4);
  EXPECT_EQ(r->host, want);
  EXPECT_EQ(openStore(file)->Get("a").host, want);

  auto none = s->ReportState("zz", v, he, u, at(4));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_FALSE(none->host);
}

TEST_F(StoreTest, SetOnlineSetsOnlineAndLastSeen) {
  Host h = fullHost("a");
  auto s = storeWith({h});
  s->SetOnline("a", false, at(6));
  Host want = h;
  want.Online = false;
  want.LastSeen = at(6);
  EXPECT_EQ(s->Get("a").host, want);
  EXPECT_EQ(openStore(file)->Get("a").host, want);

  const auto before = snapshot(dir);
  s->SetOnline("zz", true, at(7));
  EXPECT_FALSE(s->Get("zz").found);
  EXPECT_EQ(snapshot(dir), before);

  // A failed save is dropped; memory keeps the change.
  fs::create_directory(file + ".tmp");
  s->SetOnline("a", true, at(8));
  EXPECT_TRUE(s->Get("a").host->Online);
}

// --- Many threads ----------------------------------------------------------------

// Threads add hosts of their own, set the desired state of one shared host
// and read at the same time. Each SetDesired writes the same token into two
// fields, so a reader seeing a half-applied change finds them different.
void hammer(jsonStore& s, int threads, int rounds) {
  Host shared = fullHost("shared");
  ASSERT_TRUE(s.Upsert(&shared));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&s, t, rounds] {
      for (int i = 0; i < rounds; ++i) {
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        Host h = fullHost("h" + tag);
        EXPECT_TRUE(s.Upsert(&h));
        Desired d;
        d.TargetVersion = tag;
        d.KioskURL = tag;
        auto r = s.SetDesired("shared", d);
        EXPECT_TRUE(r && r->found);
        Lookup g = s.Get("shared");
        EXPECT_TRUE(g.host && g.host->Desired.TargetVersion == g.host->Desired.KioskURL);
        std::vector<Host> all = s.List();
        EXPECT_GE(all.size(), static_cast<size_t>(i + 2));
        for (const Host& x : all) {
          if (x.Identity.CertSerial == "shared") {
            EXPECT_EQ(x.Desired.TargetVersion, x.Desired.KioskURL);
          }
        }
      }
    });
  }
  for (auto& th : pool) th.join();

  EXPECT_EQ(s.List().size(), static_cast<size_t>(threads * rounds + 1));
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < rounds; ++i)
      EXPECT_TRUE(s.Get("h" + std::to_string(t) + "-" + std::to_string(i)).found);
  const Desired last = s.Get("shared").host->Desired;
  EXPECT_EQ(last.TargetVersion, last.KioskURL);
  EXPECT_NE(last.TargetVersion, "");
}

TEST_F(StoreTest, ManyThreadsInMemory) {
  auto s = openStore("");
  hammer(*s, 8, 60);
}

TEST_F(StoreTest, ManyThreadsOnAFile) {
  auto s = openStore(file);
  hammer(*s, 8, 15);
  expectFileMirrors(*s);
}

// --- Saves in pieces, large files ------------------------------------------------

// A file far larger than one of the pieces a save writes is the codec's
// text of the inventory, byte for byte.
TEST_F(StoreTest, FileWrittenInPiecesIsTheCodecsText) {
  Inventory items;
  for (int i = 0; i < 500; ++i) {
    Host h = fullHost("host" + std::to_string(1000 + i));
    h.Usage.KioskURL += "/<" + std::to_string(i) + ">&";
    items.emplace(h.Identity.CertSerial, h);
  }
  items.emplace("null-entry", std::nullopt);
  put(file, *encodeInventory(items));
  auto s = openStore(file);
  Host extra = fullHost("host0999");
  ASSERT_TRUE(s->Upsert(&extra));
  items.emplace(extra.Identity.CertSerial, extra);
  const std::string text = slurp(file);
  EXPECT_GT(text.size(), 2u * 256 * 1024);
  EXPECT_EQ(text, *encodeInventory(items));
}

// Start-up gives the file's text back as it decodes it; a file of several
// such steps reads in whole, a repeated serial replaces the earlier one, and
// an error at the very end is reported as the decoder reports it.
TEST_F(StoreTest, OpensLargeFilesWhole) {
  Inventory items;
  for (int i = 0; i < 7000; ++i) {
    Host h = fullHost("s" + std::to_string(100000 + i));
    h.LastSeen = at(0, i % 600);
    h.Online = i % 3 != 0;
    items.emplace(h.Identity.CertSerial, h);
  }
  std::string text = *encodeInventory(items);
  ASSERT_GT(text.size(), 9u * 1024 * 1024);
  put(file, text);
  auto s = openStore(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->List().size(), items.size());
  for (const char* serial : {"s100000", "s103500", "s106999"}) {
    EXPECT_EQ(s->Get(serial).host, items.at(serial)) << serial;
    EXPECT_EQ(*s->GetText(serial).text, *encodeHost(*items.at(serial)) + "\n") << serial;
  }

  // The same serial again at the end, and one out of order.
  Host again = fullHost("s100000");
  again.Binding.Location = "Moved";
  std::string more = text.substr(0, text.size() - 2) + ",\n  \"s100000\": " + *encodeHost(again) +
                     ",\n  \"a0\": null\n}";
  put(file, more);
  s = openStore(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Get("s100000").host->Binding.Location, "Moved");
  EXPECT_TRUE(s->Get("a0").found);

  const std::string broken = text.substr(0, text.size() - 1) + "x";
  put(file, broken);
  auto r = newJSONStore(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parse inventory " + file + ": " + decodeInventory(broken).error().message());

  // A layout of its own, where a line break, two spaces and a quotation
  // mark also occur inside the hosts: read as the decoder reads it.
  std::string odd = "{";
  for (const auto& [serial, h] : items) {
    std::string host = *encodeHost(*h);
    for (size_t at = host.find("\n"); at != std::string::npos; at = host.find("\n", at + 1)) {
      size_t spaces = host.find_first_not_of(' ', at + 1) - at - 1;
      host.replace(at + 1, spaces, spaces > 2 ? "  " : "");
    }
    odd += (odd.size() > 1 ? ",\n  \"" : "\n  \"") + serial + "\": " + host;
  }
  odd += "}";
  ASSERT_NE(odd.find("\"identity\": {\n  \"cert_serial\""), std::string::npos);
  put(file, odd);
  s = openStore(file);
  ASSERT_TRUE(s);
  auto want = decodeInventory(odd);
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(s->List().size(), want->size());
  for (const char* serial : {"s100000", "s103500", "s106999"}) EXPECT_EQ(s->Get(serial).host, want->at(serial));
}

// --- Group commit ------------------------------------------------------------------

// Records what each save shows it; can hold a save inside prepare() until
// released, and refuses a save that holds a change to `refuse`.
class Recorder final : public ChangeObserver {
 public:
  Result<void> prepare(std::span<const Change> changes) override {
    std::unique_lock l(mu_);
    prepared.emplace_back(changes.begin(), changes.end());
    cv_.notify_all();
    cv_.wait(l, [&] { return !holding_; });
    for (const Change& c : changes) {
      if (c.serial == refuse) return lib::fail("history: disk full");
    }
    return {};
  }
  void committed(std::span<const Change> changes, const Result<void>& saved) override {
    std::lock_guard l(mu_);
    commits.emplace_back(changes.size(), saved ? std::string() : saved.error().message());
  }

  void hold() {
    std::lock_guard l(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard l(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  // Waits until `n` saves have reached prepare().
  void waitPrepared(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return prepared.size() >= n; });
  }
  std::vector<std::vector<Change>> preparedNow() {
    std::lock_guard l(mu_);
    return prepared;
  }

  std::string refuse;
  std::vector<std::vector<Change>> prepared;
  std::vector<std::pair<size_t, std::string>> commits;  // changes shown, error ("" for none)

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
};

// Waits (bounded) until `n` changes are queued behind the running save.
void waitQueued(jsonStore& s, size_t n) {
  for (int i = 0; i < 5000 && s.pendingChanges() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(s.pendingChanges(), n);
}

Desired wants(const std::string& target) {
  Desired d;
  d.TargetVersion = target;
  return d;
}

// The target version the file on disk holds for `serial` now.
std::string fileTarget(const std::string& file, const std::string& serial) {
  auto items = decodeInventory(slurp(file));
  if (!items || !items->count(serial) || !items->at(serial)) return "<none>";
  return items->at(serial)->Desired.TargetVersion;
}

class GroupCommitTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    std::vector<Host> hosts;
    for (int i = 0; i < 10; ++i) hosts.push_back(fullHost("h" + std::to_string(i)));
    s = storeWith(hosts);
    s->setObserver(rec);
  }

  // Runs `first` on a thread of its own and holds its save in prepare();
  // then starts `rest`, each on a thread of its own, and waits until all of
  // them are queued behind that save.
  void holdFirstThenQueue(std::function<void()> first, std::vector<std::function<void()>> rest) {
    rec->hold();
    const size_t before = rec->preparedNow().size();
    threads.emplace_back(std::move(first));
    rec->waitPrepared(before + 1);
    for (auto& f : rest) threads.emplace_back(std::move(f));
    waitQueued(*s, rest.size());
  }
  void releaseAndJoin() {
    rec->release();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  std::unique_ptr<jsonStore> s;
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::vector<std::thread> threads;
};

TEST_F(GroupCommitTest, ChangesArrivingDuringASaveShareTheNextSaveAndAreOnDiskWhenAnswered) {
  const size_t kQueued = 8;
  std::vector<std::optional<Result<Lookup>>> results(kQueued + 1);
  std::vector<std::string> onDiskWhenAnswered(kQueued + 1);
  auto change = [&](size_t i) {
    return [&, i] {
      const std::string serial = "h" + std::to_string(i);
      results[i] = s->SetDesired(serial, wants("v" + std::to_string(i)));
      onDiskWhenAnswered[i] = fileTarget(file, serial);
    };
  };
  std::vector<std::function<void()>> rest;
  for (size_t i = 1; i <= kQueued; ++i) rest.push_back(change(i));
  holdFirstThenQueue(change(0), std::move(rest));

  // A reader waits while a save holds the lock.
  auto reader = std::async(std::launch::async, [&] { return s->Get("h1"); });
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  releaseAndJoin();
  // What it then sees is on disk.
  const Lookup seen = reader.get();
  if (seen.host->Desired.TargetVersion == "v1") {
    EXPECT_EQ(fileTarget(file, "h1"), "v1");
  }

  for (size_t i = 0; i <= kQueued; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i] && *results[i]) << results[i]->error().message();
    EXPECT_EQ((*results[i])->host->Desired.TargetVersion, "v" + std::to_string(i));
    EXPECT_EQ(onDiskWhenAnswered[i], "v" + std::to_string(i));
  }
  // One save for the first change, one for all that arrived during it.
  auto prepared = rec->preparedNow();
  ASSERT_EQ(prepared.size(), 2u);
  EXPECT_EQ(prepared[0].size(), 1u);
  EXPECT_EQ(prepared[1].size(), kQueued);
  expectFileMirrors(*s);
}

TEST_F(GroupCommitTest, FailedSaveFailsEachChangeItHeldAndTheNextSaveWritesThemRetried) {
  const std::string old = slurp(file);
  std::vector<std::optional<Result<Lookup>>> results(6);
  auto change = [&](size_t i) {
    return [&, i] { results[i] = s->SetDesired("h" + std::to_string(i), wants("f" + std::to_string(i))); };
  };
  // An op that changes nothing shares the group and keeps its own outcome.
  std::optional<Result<Lookup>> unknown;
  std::vector<std::function<void()>> rest{[&] { unknown = s->SetDesired("nope", wants("x")); }};
  for (size_t i = 1; i < 6; ++i) rest.push_back(change(i));
  holdFirstThenQueue(change(0), std::move(rest));
  fs::create_directory(file + ".tmp");  // every save fails from now on
  releaseAndJoin();

  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]);
    ASSERT_FALSE(*results[i]);
    EXPECT_EQ(results[i]->error().message(), "open " + file + ".tmp: is a directory");
    // Memory keeps the change and serves it; the file keeps what it had.
    EXPECT_EQ(s->Get("h" + std::to_string(i)).host->Desired.TargetVersion, "f" + std::to_string(i));
  }
  ASSERT_TRUE(unknown && *unknown);
  EXPECT_FALSE((*unknown)->found);
  EXPECT_EQ(slurp(file), old);

  // The next successful save writes them all and shows them again, retried.
  fs::remove(file + ".tmp");
  ASSERT_TRUE(s->SetDesired("h9", wants("after")));
  auto prepared = rec->preparedNow();
  ASSERT_EQ(prepared.size(), 3u);
  EXPECT_EQ(prepared[0].size(), 1u);
  ASSERT_EQ(prepared[1].size(), 6u);  // h0 again, retried, and the five new ones
  EXPECT_TRUE(prepared[1][0].retried);
  EXPECT_EQ(prepared[1][0].serial, "h0");
  for (size_t i = 1; i < 6; ++i) EXPECT_FALSE(prepared[1][i].retried);
  ASSERT_EQ(prepared[2].size(), 7u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(prepared[2][i].retried) << i;
    EXPECT_EQ(prepared[2][i].after.TargetVersion, "f" + std::to_string(prepared[2][i].serial[1] - '0'));
  }
  EXPECT_FALSE(prepared[2][6].retried);
  EXPECT_EQ(prepared[2][6].serial, "h9");
  ASSERT_EQ(rec->commits.size(), 3u);
  EXPECT_EQ(rec->commits[0].second, "open " + file + ".tmp: is a directory");
  EXPECT_EQ(rec->commits[2].second, "");
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(fileTarget(file, "h" + std::to_string(i)), "f" + std::to_string(i));
  expectFileMirrors(*s);

  // Once written they are not shown again.
  ASSERT_TRUE(s->SetDesired("h9", wants("later")));
  EXPECT_EQ(rec->preparedNow().back().size(), 1u);
}

TEST_F(GroupCommitTest, ObserverRefusalFailsTheWholeGroupAndUndoesIt) {
  rec->refuse = "h3";
  std::vector<Host> before;
  for (int i = 0; i < 10; ++i) before.push_back(*s->Get("h" + std::to_string(i)).host);
  const std::string etag6 = s->GetText("h6").entry->etag;

  std::optional<Result<Lookup>> first;
  std::vector<std::optional<Result<Lookup>>> results(6);
  std::optional<Result<DesiredOutcome>> stale;
  std::vector<std::function<void()>> rest;
  for (size_t i = 1; i < 6; ++i) {
    rest.push_back([&, i] { results[i] = s->SetDesired("h" + std::to_string(i), wants("r")); });
  }
  rest.push_back([&] { stale = s->SetDesiredAs("h6", wants("r"), ChangeMeta{}, "\"stale\""); });
  holdFirstThenQueue([&] { first = s->SetDesired("h0", wants("ok")); }, std::move(rest));
  releaseAndJoin();

  ASSERT_TRUE(first && *first);
  for (size_t i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]);
    ASSERT_FALSE(*results[i]);
    EXPECT_EQ(results[i]->error().message(), "history: disk full");
    EXPECT_EQ(s->Get("h" + std::to_string(i)).host, before[i]);  // undone in memory
    EXPECT_EQ(fileTarget(file, "h" + std::to_string(i)), before[i].Desired.TargetVersion);
  }
  ASSERT_TRUE(stale && *stale);
  EXPECT_TRUE((*stale)->preconditionFailed);
  EXPECT_EQ(s->GetText("h6").entry->etag, etag6);
  EXPECT_EQ(fileTarget(file, "h0"), "ok");
  // Refused changes are gone, not retried.
  ASSERT_TRUE(s->SetDesired("h9", wants("next")));
  EXPECT_EQ(rec->preparedNow().back().size(), 1u);
  EXPECT_FALSE(rec->preparedNow().back()[0].retried);
  expectFileMirrors(*s);
}

// The file stays the codec's text of what memory holds through changes in
// every part of the key order, changes undone after a failed save or a
// refusal, hosts added before and after all others and many at one place,
// and across the size past which the store stops keeping the file's text
// between saves.
TEST_F(StoreTest, FileFollowsMemoryThroughUndoneChangesAndAcrossSizes) {
  Inventory items;
  for (int i = 0; i < 300; ++i) {
    Host h = fullHost("m" + std::to_string(1000 + i));
    items.emplace(h.Identity.CertSerial, h);
  }
  items.emplace("m1150-null", std::nullopt);
  put(file, *encodeInventory(items));
  auto s = openStore(file);
  auto rec = std::make_shared<Recorder>();
  s->setObserver(rec);
  auto upsert = [&](Host h) {
    auto r = s->Upsert(&h);
    ASSERT_TRUE(r) << r.error().message();
  };
  auto expectMirrored = [&](const char* step) {
    SCOPED_TRACE(step);
    expectFileMirrors(*s);
    auto onDisk = decodeInventory(slurp(file));
    ASSERT_TRUE(onDisk);
    EXPECT_TRUE(onDisk->count("m1150-null") == 1 && !onDisk->at("m1150-null"));
  };

  ASSERT_TRUE(s->SetDesired("m1150", wants("middle")));
  expectMirrored("a change in the middle");
  upsert(fullHost("a000"));
  upsert(fullHost("z999"));
  expectMirrored("hosts before and after all others");
  for (int i = 0; i < 60; ++i) upsert(fullHost("m1150-" + std::to_string(100 + i)));
  expectMirrored("many hosts at one place");

  BulkSelection sel;
  for (int i = 0; i < 300; i += 7) sel.serials.push_back("m" + std::to_string(1000 + i));
  fs::create_directory(file + ".tmp");
  ASSERT_FALSE(s->SetDesiredMany(sel, wants("lost"), ChangeMeta{}));
  fs::remove(file + ".tmp");
  ASSERT_TRUE(s->SetDesired("m1001", wants("after the failed bulk")));
  expectMirrored("a bulk change undone");

  rec->refuse = "0000";
  Host first = fullHost("0000");
  ASSERT_FALSE(s->Upsert(&first));
  rec->refuse.clear();
  ASSERT_TRUE(s->SetDesired("m1299", wants("after the refusal")));
  expectMirrored("a new first host refused");

  // Past the size and back below it.
  for (int i = 0; i < 9; ++i) {
    Host big = fullHost("big" + std::to_string(i));
    big.Usage.KioskURL = std::string(1 << 20, 'k');
    upsert(big);
  }
  ASSERT_TRUE(s->SetDesired("m1002", wants("large")));
  expectMirrored("a large inventory");
  for (int i = 0; i < 9; ++i) upsert(fullHost("big" + std::to_string(i)));
  expectMirrored("small again");
  ASSERT_TRUE(s->SetDesired("big3", wants("small")));
  expectMirrored("a change once small again");
}

// Writers raise each host's target version step by step while readers check
// that whatever they see is already in the file.
TEST_F(GroupCommitTest, ReadersNeverSeeAChangeBeforeItIsOnDisk) {
  s->setObserver(nullptr);
  constexpr int kWriters = 4, kSteps = 40;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kSteps; ++i) {
        char v[16];
        std::snprintf(v, sizeof v, "%04d", i);
        EXPECT_TRUE(s->SetDesired("h" + std::to_string(w), wants(v)));
      }
    });
  }
  for (int r = 0; r < kWriters; ++r) {
    readers.emplace_back([&, r] {
      const std::string serial = "h" + std::to_string(r);
      while (!stop) {
        const std::string seen = s->Get(serial).host->Desired.TargetVersion;
        if (seen == "0.5.1") continue;  // the record as it was made
        EXPECT_GE(fileTarget(file, serial), seen) << serial;
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(fileTarget(file, "h" + std::to_string(w)), "0040");
}

TEST_F(GroupCommitTest, BulkChangeIsOneSaveAndAllOrNothing) {
  BulkSelection sel;
  sel.serials = {"h1", "h2", "nope", "h1", "h3"};
  Desired d = wants("bulk");
  d.UpdatedBy = "alice";
  auto r = s->SetDesiredMany(sel, d, ChangeMeta{"10.0.0.1:5000", "b1"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->updated, (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(r->notFound, std::vector<std::string>{"nope"});
  auto last = rec->preparedNow().back();
  ASSERT_EQ(last.size(), 3u);
  for (const Change& c : last) {
    EXPECT_EQ(c.at, last[0].at);
    EXPECT_EQ(c.meta.batch, "b1");
    EXPECT_EQ(fileTarget(file, c.serial), "bulk");
  }

  // A failed save undoes a bulk change in memory; a single one stays.
  fs::create_directory(file + ".tmp");
  ASSERT_FALSE(s->SetDesiredMany(sel, wants("lost"), ChangeMeta{}));
  for (const char* serial : {"h1", "h2", "h3"}) EXPECT_EQ(s->Get(serial).host->Desired.TargetVersion, "bulk");
  ASSERT_FALSE(s->SetDesired("h4", wants("kept")));
  EXPECT_EQ(s->Get("h4").host->Desired.TargetVersion, "kept");

  // A stale tag for any selected host changes none of them.
  fs::remove(file + ".tmp");
  sel.ifMatch = {{"h2", s->GetText("h2").entry->etag}, {"h3", "\"stale\""}};
  r = s->SetDesiredMany(sel, wants("never"), ChangeMeta{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->preconditionFailed, std::vector<std::string>{"h3"});
  EXPECT_TRUE(r->updated.empty());
  EXPECT_EQ(s->Get("h2").host->Desired.TargetVersion, "bulk");
}

// A bulk change of thousands of hosts (made on several threads): each host
// changed once, in selection order, its text and ETag those of its record,
// the observer shown every change; refused, it leaves every host and the
// snapshot as they were.
TEST_F(StoreTest, BulkChangeOfThousandsOfHosts) {
  auto s = openStore("");
  auto rec = std::make_shared<Recorder>();
  s->setObserver(rec);
  std::mt19937 rng(5);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    Host h = fullHost("b" + std::to_string(10000 + i));
    h.Online = rng() % 4 != 0;
    h.LastSeen = at(0, static_cast<int>(rng() % 60));
    h.Desired.TargetVersion = "0.5." + std::to_string(i % 3);
    keys.push_back(h.Identity.CertSerial);
    ASSERT_TRUE(s->Upsert(&h));
  }
  const auto before = s->Snap();
  BulkSelection sel;
  std::vector<std::string> want;
  std::set<std::string> taken;
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (int i = 0; i < 2400; ++i) {
    // Now and then a serial not in the inventory, or one given before.
    std::string k = i % 20 == 7 ? "missing" + std::to_string(i % 7)
                    : i % 20 == 13 ? shuffled[rng() % static_cast<size_t>(i)]
                                   : shuffled[static_cast<size_t>(i)];
    sel.serials.push_back(k);
    if (!k.starts_with("missing") && taken.insert(k).second) want.push_back(k);
  }
  ASSERT_GT(want.size(), 2048u);
  std::map<std::string, Desired> was;
  for (const auto& k : want) was[k] = s->Get(k).host->Desired;
  Desired d = wants("0.6.0");
  d.UpdatedBy = "alice";

  auto r = s->SetDesiredMany(sel, d, ChangeMeta{"10.0.0.1:5000", "batch"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->updated, want);
  EXPECT_EQ(r->notFound.size(), 7u);
  const auto shown = rec->preparedNow().back();
  ASSERT_EQ(shown.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    const Change& c = shown[i];
    EXPECT_EQ(c.serial, want[i]);
    EXPECT_EQ(c.before, was[want[i]]);
    EXPECT_EQ(c.after.UpdatedAt, shown[0].after.UpdatedAt);
    EXPECT_EQ(c.meta.batch, "batch");
    auto t = s->GetText(want[i]);
    ASSERT_TRUE(t.text);
    EXPECT_EQ(t.entry->host->Desired, c.after);
    EXPECT_EQ(*t.text, *encodeHost(*t.entry->host) + "\n");
    EXPECT_EQ(t.entry->etag, etagOf(*t.text));
  }
  const auto after = s->Snap();
  ASSERT_EQ(after->hosts.size(), before->hosts.size());
  for (size_t i = 0; i < after->hosts.size(); ++i) {
    EXPECT_EQ(after->hosts[i]->serial, before->hosts[i]->serial);  // the desired state moves no host
    EXPECT_EQ(after->hosts[i], s->GetText(after->hosts[i]->serial).entry);
  }

  rec->refuse = want[want.size() / 2];
  ASSERT_FALSE(s->SetDesiredMany(sel, wants("never"), ChangeMeta{}));
  const auto refused = s->Snap();
  ASSERT_EQ(refused->hosts.size(), after->hosts.size());
  for (size_t i = 0; i < after->hosts.size(); ++i) EXPECT_EQ(refused->hosts[i], after->hosts[i]);
}

// --- Snapshots and ETags -------------------------------------------------------------

// The order a snapshot must have, worked out from copies of every record.
std::vector<std::string> expectedOrder(jsonStore& s, const std::vector<std::string>& keys) {
  std::vector<Host> hosts;
  for (const auto& k : keys) {
    if (auto h = s.Get(k).host) hosts.push_back(*h);
  }
  std::sort(hosts.begin(), hosts.end(), [](const Host& a, const Host& b) {
    if (a.Online != b.Online) return a.Online;
    if (!(a.LastSeen == b.LastSeen)) return a.LastSeen.after(b.LastSeen);
    return a.Identity.CertSerial < b.Identity.CertSerial;
  });
  return serials(hosts);
}

TEST_F(StoreTest, SnapshotsAreSharedUntilAChangeThenPatchedInOrder) {
  auto s = openStore("");
  std::vector<std::string> keys;
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Host h = fullHost("k" + std::to_string(1000 + i));
    h.Online = rng() % 2;
    h.LastSeen = at(0, static_cast<int>(rng() % 30));
    keys.push_back(h.Identity.CertSerial);
    ASSERT_TRUE(s->Upsert(&h));
  }
  auto first = s->Snap();
  EXPECT_EQ(s->Snap(), first);  // nothing changed: the same one
  ASSERT_TRUE(s->SetDesired(keys[5], wants("x")));
  auto second = s->Snap();
  EXPECT_NE(second, first);
  EXPECT_NE(second->version, first->version);
  std::map<std::string, const HostEntry*> was;
  for (const auto& e : first->hosts) was[e->serial] = e.get();
  for (const auto& e : second->hosts) {
    if (e->serial == keys[5]) EXPECT_NE(was[e->serial], e.get());
    else EXPECT_EQ(was[e->serial], e.get()) << e->serial;  // shared, not copied
  }

  // Changes that move hosts, new hosts, a host that cannot be written, in
  // runs of different lengths between snapshots.
  for (int round = 0; round < 150; ++round) {
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::string& k = keys[rng() % keys.size()];
      switch (rng() % 4) {
        case 0: s->SetOnline(k, rng() % 2, at(0, static_cast<int>(rng() % 30))); break;
        case 1: ASSERT_TRUE(s->SetDesired(k, wants(std::to_string(round)))); break;
        case 2: {
          Host h = fullHost("n" + std::to_string(round) + "-" + std::to_string(c));
          h.Online = rng() % 2;
          h.LastSeen = at(0, static_cast<int>(rng() % 30));
          keys.push_back(h.Identity.CertSerial);
          ASSERT_TRUE(s->Upsert(&h));
          break;
        }
        case 3: {
          Host h = *s->Get(k).host;
          h.Health.TempC = rng() % 5 == 0 ? std::nan("") : 40;
          (void)s->Upsert(&h);
          break;
        }
      }
    }
    auto snap = s->Snap();
    std::vector<std::string> got;
    size_t bytes = 0, unwritable = 0;
    for (const auto& e : snap->hosts) {
      got.push_back(e->host->Identity.CertSerial);
      if (e->text) bytes += e->text->size();
      else ++unwritable;
    }
    ASSERT_EQ(got, expectedOrder(*s, keys)) << "round " << round;
    EXPECT_EQ(snap->textBytes, bytes);
    EXPECT_EQ(snap->unwritable, unwritable);
    EXPECT_EQ(serials(s->List()), got);
  }
}

// What a snapshot replaced (the snapshot before, the entries it held) is
// let go of by the next change at the latest, whether or not that change
// saves anything.
TEST_F(StoreTest, WhatASnapshotReplacedIsLetGoOfByTheNextChange) {
  auto s = openStore("");
  for (const char* k : {"r1", "r2", "r3"}) {
    Host h = fullHost(k);
    ASSERT_TRUE(s->Upsert(&h));
  }
  std::weak_ptr<const Snapshot> oldSnap = s->Snap();
  std::weak_ptr<const HostEntry> oldEntry = s->GetText("r2").entry;
  ASSERT_TRUE(s->SetDesired("r2", wants("x")));
  auto now = s->Snap();
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"a change that saves", [&] { ASSERT_TRUE(s->SetDesired("r1", wants("y"))); }},
      {"a change of a host not there", [&] { EXPECT_FALSE(s->SetDesired("missing", wants("y"))->found); }},
      {"a report", [&] { s->SetOnline("r3", false, at(0, 1)); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_TRUE(oldSnap.expired());
    EXPECT_TRUE(oldEntry.expired());
    // The next round: the snapshot just replaced, and an entry of it.
    oldSnap = now;
    oldEntry = now->hosts.front();
    ASSERT_TRUE(s->SetDesired(now->hosts.front()->serial, wants(step.what)));
    now = s->Snap();
  }
}

TEST_F(StoreTest, SnapshotsArePatchedAfterManyChangesAtOnce) {
  // Enough changes between two snapshots that the changed entries are found
  // by one pass over the last snapshot: hosts that move, hosts changed where
  // they stand, hosts added, some of each changed twice.
  auto s = openStore("");
  std::vector<std::string> keys;
  std::mt19937 rng(3);
  for (int i = 0; i < 600; ++i) {
    Host h = fullHost("p" + std::to_string(1000 + i));
    h.Online = rng() % 2;
    h.LastSeen = at(0, static_cast<int>(rng() % 40));
    keys.push_back(h.Identity.CertSerial);
    ASSERT_TRUE(s->Upsert(&h));
  }
  s->Snap();
  for (int round = 0; round < 12; ++round) {
    const int changes = 30 + static_cast<int>(rng() % 60);
    for (int c = 0; c < changes; ++c) {
      const std::string k = keys[rng() % keys.size()];
      switch (rng() % 3) {
        case 0: s->SetOnline(k, rng() % 2, at(0, static_cast<int>(rng() % 40))); break;
        case 1: ASSERT_TRUE(s->SetDesired(k, wants(std::to_string(c)))); break;
        case 2: {
          Host h = fullHost("q" + std::to_string(round) + "-" + std::to_string(c));
          h.LastSeen = at(0, static_cast<int>(rng() % 40));
          keys.push_back(h.Identity.CertSerial);
          ASSERT_TRUE(s->Upsert(&h));
          break;
        }
      }
    }
    auto snap = s->Snap();
    std::vector<std::string> got;
    size_t bytes = 0;
    for (const auto& e : snap->hosts) {
      got.push_back(e->host->Identity.CertSerial);
      bytes += e->text->size();
      EXPECT_EQ(e, s->GetText(e->serial).entry);
    }
    ASSERT_EQ(got, expectedOrder(*s, keys)) << "round " << round;
    EXPECT_EQ(snap->textBytes, bytes);
  }
}

TEST(ETag, ListsAndTags) {
  const std::string tag = etagOf("{}\n");
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  struct Case {
    std::string field;
    bool strong, weak;
  };
  const Case cases[] = {
      {tag, true, true},
      {"*", true, true},
      {" * ", true, true},
      {"\"other\"", false, false},
      {"\"other\", " + tag, true, true},
      {"\"a\",\"b\" ,\t" + tag + " ", true, true},
      {"W/" + tag, false, true},
      {"W/\"other\", W/" + tag, false, true},
      {tag.substr(1, 16), false, false},  // unquoted
      {"", false, false},
      {"\"unterminated, " + tag, false, false},
      {"garbage " + tag, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(etagListMatches(c.field, tag, false), c.strong) << c.field;
    EXPECT_EQ(etagListMatches(c.field, tag, true), c.weak) << c.field;
  }
  EXPECT_FALSE(etagListMatches("*", "", false));  // a host with no tag matches nothing

  // One byte changed anywhere changes the tag.
  std::set<std::string> tags;
  std::string text(100, 'a');
  for (size_t len = 0; len <= text.size(); ++len) {
    tags.insert(etagOf(std::string_view(text).substr(0, len)));
    for (size_t i = 0; i < len; ++i) {
      std::string t = text.substr(0, len);
      t[i] = 'b';
      tags.insert(etagOf(t));
    }
  }
  EXPECT_EQ(tags.size(), 101u + 100u * 101u / 2u);
}

TEST_F(StoreTest, IfMatchIsCheckedAgainstTheCurrentRecord) {
  auto s = storeWith({fullHost("a")});
  TextLookup t = s->GetText("a");
  ASSERT_TRUE(t.entry);
  EXPECT_EQ(t.entry->etag, etagOf(*t.text));
  const std::string current = t.entry->etag;

  struct Case {
    std::string ifMatch;
    bool applies;
  };
  const Case cases[] = {
      {"\"stale\"", false}, {"W/" + current, false}, {current, true}, {"*", true}, {"\"x\", " + current, true},
  };
  std::string tag = current;
  for (const auto& c : cases) {
    std::string field = c.ifMatch;
    if (field.find(current) != std::string::npos) field.replace(field.find(current), current.size(), tag);
    SCOPED_TRACE(field);
    const std::string fileBefore = slurp(file);
    auto r = s->SetDesiredAs("a", wants("t-" + field), ChangeMeta{}, field);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->lookup.found);
    EXPECT_EQ(r->preconditionFailed, !c.applies);
    if (c.applies) {
      ASSERT_TRUE(r->entry);
      EXPECT_NE(r->entry->etag, tag);
      EXPECT_EQ(s->GetText("a").entry->etag, r->entry->etag);
      tag = r->entry->etag;
    } else {
      EXPECT_FALSE(r->lookup.host);
      EXPECT_EQ(slurp(file), fileBefore);  // nothing saved
      EXPECT_EQ(s->GetText("a").entry->etag, tag);
    }
  }
  auto missing = s->SetDesiredAs("nope", Desired{}, ChangeMeta{}, "*");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->lookup.found);
}

}  // namespace
}  // namespace korvane
