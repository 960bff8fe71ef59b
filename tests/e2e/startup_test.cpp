// Start-up of the real binary: configuration from the environment, the log
// lines and their order, the failures that stop it with status 1, demo
// seeding across restarts, and the header time limit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// The address follows this text and then " — dev/lab only"; in the listening line the address ends
// the message.
const std::string kWarning = "WARNING: admin plane INSECURE (plaintext, no client-cert auth) on ";
const std::string kListening = "korvane admin (insecure) listening on ";
const std::string kSeeded = "seeded 2 demo host(s) (KORVANE_SEED=true — dev only)";
const std::string kCertKeyRequired =
    "admin TLS: KORVANE_ADMIN_CERT and KORVANE_ADMIN_KEY are required (or set KORVANE_ADMIN_INSECURE=true for dev)";
// The path the service uses when KORVANE_INVENTORY is not set.
constexpr const char* kDefaultInventory = "/var/lib/korvane/inventory.json";

// The start-up line that follows the store's opening (and the seeding).
bool isStartupLine(const std::string& message, const std::string& inventory, int hosts) {
  // The version and the thread count differ between builds and machines, so just their form is
  // checked, while the path and the host count are captured and compared. "korvane 1.2.3 starting:
  // inventory /tmp/x.json (1 host), 4 I/O threads" captures "/tmp/x.json" and "1".
  static const std::regex form(R"(korvane \d+\.\d+\.\d+ starting: inventory (.*) \((\d+) hosts?\), \d+ I/O threads?)");
  std::smatch m;
  return std::regex_match(message, m, form) && m[1] == inventory && m[2] == std::to_string(hosts);
}

// The messages of a log, each line checked for the "YYYY/MM/DD HH:MM:SS "
// prefix; a line without it is kept whole so the comparison shows it.
std::vector<std::string> messages(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    // For "a\nb" the first pass takes "a" and moves pos to 2; the second finds no newline, takes
    // the rest, "b", and sets pos to the size, which ends the loop.
    std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? log.size() : nl + 1;
    std::smatch m;
    out.push_back(std::regex_match(line, m, prefix) ? m[1].str() : "<no prefix> " + line);
  }
  return out;
}

// Runs the binary to its end and returns its exit status and messages.
struct Ended {
  // Empty when the binary could not be started at all, which never equals the status a test
  // expects.
  std::optional<int> status;
  std::vector<std::string> lines;
  // The raw log, or the reason the start failed; tests print it when a check fails.
  std::string log;
};
Ended runToEnd(const Env& env) {
  auto p = startKorvane(env);
  // A failed start is not reported here. The caller's check of the status fails instead and prints
  // the reason from log.
  if (!p) return {std::nullopt, {}, p.error().message()};
  Ended e;
  // Waiting comes first, so that the log read next holds what the process wrote up to its end.
  e.status = (*p)->waitExit(kStartTimeout);
  e.log = (*p)->log();
  e.lines = messages(e.log);
  return e;
}

std::string addrOf(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

TEST(Startup, InsecureSeededLinesInOrder) {
  TempDir dir;
  auto svc = LabService::start(dir.file("inventory.json"), {{"KORVANE_SEED", "true"}});
  ASSERT_TRUE(svc) << svc.error().message();
  std::string addr = addrOf((*svc)->port());
  std::vector<std::string> got = messages((*svc)->process().log());
  // Has to stop the test on a mismatch, since got[1] is read and erased below.
  ASSERT_EQ(got.size(), 4u) << (*svc)->process().log();
  EXPECT_TRUE(isStartupLine(got[1], dir.file("inventory.json"), 2)) << got[1];
  // The start-up line holds a version and a thread count that vary, so it is checked by form and
  // taken out; the other three can then be compared exactly and in order.
  got.erase(got.begin() + 1);
  std::vector<std::string> want{kSeeded, kWarning + addr + " — dev/lab only", kListening + addr};
  EXPECT_EQ(got, want);
}

TEST(Startup, InventoryThatCannotBeOpenedStopsTheService) {
  TempDir dir;
  const std::string inv = dir.file("inventory.json");
  struct Row {
    const char* name;
    std::string path;
    std::string prefix;  // the whole line starts with it
  };
  // The first three files can be read but are not one complete JSON value, so they fail as "parse
  // inventory". The directory and the path below a plain file cannot be read as files, so they
  // fail as "read inventory".
  ASSERT_TRUE(writeTextFile(dir.file("bad.json"), "{\"a\": "));
  ASSERT_TRUE(writeTextFile(dir.file("blank.json"), " \n"));
  ASSERT_TRUE(writeTextFile(dir.file("trailing.json"), "{} x"));
  ASSERT_TRUE(std::filesystem::create_directory(dir.file("adir.json")));
  ASSERT_TRUE(writeTextFile(dir.file("plainfile"), "x"));
  // Just the start of the line is fixed here; what follows is the detail of the particular parse
  // or read error.
  const Row rows[] = {
      {"invalid JSON", dir.file("bad.json"), "inventory: parse inventory " + dir.file("bad.json") + ": "},
      {"white space only", dir.file("blank.json"), "inventory: parse inventory " + dir.file("blank.json") + ": "},
      {"trailing text", dir.file("trailing.json"), "inventory: parse inventory " + dir.file("trailing.json") + ": "},
      {"a directory", dir.file("adir.json"), "inventory: read inventory " + dir.file("adir.json") + ": "},
      {"parent is a file", dir.file("plainfile/inventory.json"),
       "inventory: read inventory " + dir.file("plainfile/inventory.json") + ": "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Seeding is switched on so that the single line expected below also proves that a failed open
    // stops the service before it seeds or logs the start-up line.
    Ended e = runToEnd({{"KORVANE_ADMIN_INSECURE", "true"},
                        {"KORVANE_ADMIN_ADDR", addrOf(freePort())},
                        {"KORVANE_INVENTORY", row.path},
                        {"KORVANE_SEED", "true"}});
    EXPECT_EQ(e.status, 1) << e.log;
    ASSERT_EQ(e.lines.size(), 1u) << e.log;
    EXPECT_TRUE(e.lines[0].starts_with(row.prefix)) << e.lines[0];
  }
}

TEST(Startup, ListenFailureIsLoggedAfterBothInsecureLines) {
  TempDir dir;
  uint16_t port = freePort();
  // Keeps the port taken for the whole loop, so the first row fails because the address is in use.
  PortHolder holder(port);
  ASSERT_TRUE(holder.ok());
  struct Row {
    std::string addr;
    std::string within;  // in the failure line
  };
  // One address that is valid but taken, and one that is no address at all. Both get as far as
  // listening, so both show the same three lines before the failure.
  const Row rows[] = {{addrOf(port), "address already in use"}, {"not-an-address", "not-an-address"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.addr);
    Ended e = runToEnd({{"KORVANE_ADMIN_INSECURE", "true"},
                        {"KORVANE_ADMIN_ADDR", row.addr},
                        {"KORVANE_INVENTORY", dir.file("inventory.json")}});
    EXPECT_EQ(e.status, 1) << e.log;
    ASSERT_EQ(e.lines.size(), 4u) << e.log;
    EXPECT_TRUE(isStartupLine(e.lines[0], dir.file("inventory.json"), 0)) << e.lines[0];
    EXPECT_EQ(e.lines[1], kWarning + row.addr + " — dev/lab only");
    // The listening line is logged before the attempt to listen, so it appears even though
    // listening then fails. A test that needs the port has to wait for the port as well as for
    // this line.
    EXPECT_EQ(e.lines[2], kListening + row.addr);
    EXPECT_NE(e.lines[3].find(row.within), std::string::npos) << e.lines[3];
  }
}

TEST(Startup, NoVariablesAtAllMeansTLSWithTheDefaultInventory) {
  if (std::filesystem::exists(kDefaultInventory))
    GTEST_SKIP() << kDefaultInventory << " exists; the default path cannot be tried safely";
  // Noted before the run, so that the clean-up at the end removes nothing that was there already.
  const bool dirExisted = std::filesystem::exists("/var/lib/korvane");
  Ended e = runToEnd({});
  EXPECT_EQ(e.status, 1) << e.log;
  ASSERT_FALSE(e.lines.empty());
  EXPECT_TRUE(isStartupLine(e.lines.front(), kDefaultInventory, 0)) << e.log;
  EXPECT_EQ(e.lines.back(), kCertKeyRequired);
  // Only a warning about the folder may come between, where this user may
  // not make it.
  EXPECT_LE(e.lines.size(), 3u) << e.log;
  if (e.lines.size() == 3) {
    EXPECT_TRUE(e.lines[1].starts_with("WARNING: inventory folder /var/lib/korvane ")) << e.log;
  }
  // Opening a missing inventory creates no inventory file; what the
  // instance lock made (the folder and the lock file) goes again.
  EXPECT_FALSE(std::filesystem::exists(kDefaultInventory));
  if (!dirExisted) {
    std::error_code ec;
    // The lock file goes first because remove deletes a folder only when it is empty. The error
    // code overload keeps a missing file or a lack of permission from throwing.
    std::filesystem::remove(std::string(kDefaultInventory) + ".lock", ec);
    std::filesystem::remove("/var/lib/korvane", ec);
  }
}

TEST(Startup, OnlyTheExactTextTrueSwitchesToPlaintext) {
  TempDir dir;
  // Differences in letter case, other common words for yes, and a space on either side.
  for (const char* value : {"True", "TRUE", "1", "yes", " true", "true "}) {
    SCOPED_TRACE(std::string("'") + value + "'");
    // Both flags get the same value, so one run checks both. With plaintext off and no certificate
    // configured, the service has to stop on the missing certificate and key.
    Ended e = runToEnd({{"KORVANE_ADMIN_INSECURE", value},
                        {"KORVANE_ADMIN_ADDR", addrOf(freePort())},
                        {"KORVANE_INVENTORY", dir.file("inventory.json")},
                        {"KORVANE_SEED", value}});
    EXPECT_EQ(e.status, 1) << e.log;
    // Neither flag is on: no seeding line, no insecure lines.
    ASSERT_EQ(e.lines.size(), 2u) << e.log;
    EXPECT_TRUE(isStartupLine(e.lines[0], dir.file("inventory.json"), 0)) << e.lines[0];
    EXPECT_EQ(e.lines[1], kCertKeyRequired);
  }
  // Seeding would have saved the inventory. The runs share the folder, so one check after the loop
  // covers them all.
  EXPECT_FALSE(std::filesystem::exists(dir.file("inventory.json")));
}

TEST(Startup, EmptyAddressMeansTheDefault) {
  // The default port is fixed, so this test cannot pick a free one and is skipped when another
  // program holds it.
  if (!portFree(9500)) GTEST_SKIP() << "127.0.0.1:9500 is in use";
  TempDir dir;
  auto p = startKorvane({{"KORVANE_ADMIN_INSECURE", "true"},
                         {"KORVANE_ADMIN_ADDR", ""},
                         {"KORVANE_INVENTORY", dir.file("inventory.json")}});
  ASSERT_TRUE(p) << p.error().message();
  // The newline in the searched text ends the match right after the port, so a longer address
  // would not pass.
  EXPECT_TRUE((*p)->waitForLog(kListening + "127.0.0.1:9500\n", kStartTimeout)) << (*p)->log();
}

TEST(Startup, SeedingAddsTheDemoHostsOnceAndKeepsLaterChanges) {
  TempDir dir;
  // The lab folder is not created here; the service has to make it in order to save the inventory.
  const std::string inv = dir.file("lab/inventory.json");
  // A host's NQN is this base followed by its certificate serial, so the second demo host gets
  // "nqn.2026-06.test.example:h-a1b2c3d4e5f60002".
  const Env seed{{"KORVANE_SEED", "true"}, {"HOSTNQN_BASE", "nqn.2026-06.test.example:h-"}};
  {
    auto svc = LabService::start(inv, seed);
    ASSERT_TRUE(svc) << svc.error().message();
    EXPECT_NE((*svc)->process().log().find(kSeeded), std::string::npos);
    std::string file = readTextFile(inv);
    EXPECT_NE(file.find("\"a1b2c3d4e5f60001\": {"), std::string::npos) << file;
    EXPECT_NE(file.find("\"a1b2c3d4e5f60002\": {"), std::string::npos) << file;

    HttpResponse list = httpGet((*svc)->url("/api/hosts"));
    ASSERT_EQ(list.status, 200);
    size_t host1 = list.body.find("\"cert_serial\": \"a1b2c3d4e5f60001\"");
    size_t host2 = list.body.find("\"cert_serial\": \"a1b2c3d4e5f60002\"");
    ASSERT_NE(host1, std::string::npos);
    ASSERT_NE(host2, std::string::npos);
    // Comparing where the two serials stand in the body checks the order of the list.
    EXPECT_LT(host1, host2) << "the online host leads";
    EXPECT_NE(list.body.find("\"hostnqn\": \"nqn.2026-06.test.example:h-a1b2c3d4e5f60002\""),
              std::string::npos);

    // Changes a seeded host, so that a second seeding that overwrote it would lose these values.
    HttpResponse put = httpPut((*svc)->url("/api/hosts/a1b2c3d4e5f60002/desired"),
                               R"({"target_version": "0.4.2", "drain": true})");
    ASSERT_EQ(put.status, 200) << put.body;
  }
  // Seeding is still switched on for the restart. As the hosts are already in the file, nothing is
  // added, no seeding line is logged, and the change made above is still served.
  auto again = LabService::start(inv, seed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->process().log().find("seeded"), std::string::npos) << (*again)->process().log();
  HttpResponse host2 = httpGet((*again)->url("/api/hosts/a1b2c3d4e5f60002"));
  EXPECT_NE(host2.body.find("\"drain\": true"), std::string::npos) << host2.body;
  EXPECT_NE(host2.body.find("\"target_version\": \"0.4.2\""), std::string::npos) << host2.body;
}

TEST(Startup, SeedingThatCannotSaveLogsNothingYetServesBothHosts) {
  TempDir dir;
  const std::string inv = dir.file("inventory.json");
  // A directory where the save writes its temporary file makes every save fail.
  ASSERT_TRUE(std::filesystem::create_directory(inv + ".tmp"));
  auto svc = LabService::start(inv, {{"KORVANE_SEED", "true"}});
  ASSERT_TRUE(svc) << svc.error().message();
  // The seeding line depends on a successful save, so its absence does not mean that the hosts are
  // absent; the list below shows them served from memory.
  EXPECT_EQ((*svc)->process().log().find("seeded"), std::string::npos) << (*svc)->process().log();
  HttpResponse list = httpGet((*svc)->url("/api/hosts"));
  EXPECT_NE(list.body.find("a1b2c3d4e5f60001"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("a1b2c3d4e5f60002"), std::string::npos) << list.body;
  EXPECT_FALSE(std::filesystem::exists(inv));
}

// Headers that never finish arriving: after 5 s the connection closes with
// no answer, and the handler the request was for never runs.
TEST(Startup, SlowHeadersAreDroppedWithoutAnAnswer) {
  TempDir dir;
  auto svc = LabService::start(dir.file("inventory.json"), {{"KORVANE_SEED", "true"}});
  ASSERT_TRUE(svc) << svc.error().message();
  auto conn = RawConn::dial((*svc)->port(), 2s);
  ASSERT_TRUE(conn) << conn.error().message();
  // Taken after the connection is made, so the service's own 5 s may have begun slightly earlier;
  // the lower bound of 4500 ms leaves room for that.
  auto t0 = std::chrono::steady_clock::now();
  // The blank line that would end the headers is left out. The announced 15 bytes are exactly the
  // length of {"drain": true}, so the later send would complete a valid request if the connection
  // were still being read.
  ASSERT_TRUE(conn->send("PUT /api/hosts/a1b2c3d4e5f60001/desired HTTP/1.1\r\nHost: a\r\n"
                         "Content-Length: 15\r\n",
                         2s));
  // The 10 s limit lies above the 8 s bound checked below, so a late close is measured and
  // reported as late.
  ReadResult got = conn->readUntilClose(10s);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.data, "");
  EXPECT_GE(waited, 4500ms);
  EXPECT_LT(waited, 8s);
  // Sending the rest now changes nothing.
  (void)conn->send("\r\n{\"drain\": true}", 1s);
  // Asked over a new connection. Neither field is in the seeded host until a change is made, so
  // finding one would mean the handler had run.
  HttpResponse host = httpGet((*svc)->url("/api/hosts/a1b2c3d4e5f60001"));
  EXPECT_EQ(host.body.find("\"drain\""), std::string::npos) << host.body;
  EXPECT_EQ(host.body.find("\"updated_by\""), std::string::npos) << host.body;
}

}  // namespace
