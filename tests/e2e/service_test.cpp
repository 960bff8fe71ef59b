// The real binary as a system service runs it: its command line, the
// start-up line, the warning for an inventory folder it cannot write, one
// instance per inventory file, and the readiness message to the service
// manager.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Shared by two checks: --help has to print this at the start of standard output, and a refused
// command line has to end standard error with it.
constexpr const char* kUsage = "usage: korvane [--help | --version]\n";

// Cuts the first 20 characters off each line without checking that they are a timestamp. With
// "2026/01/02 03:04:05 hi\n" the newline is at 22, so substr(20, 2) gives "hi". A line shorter
// than 20 characters comes out as an empty string, because min(pos + 20, nl) keeps the start from
// passing the line's end.
std::vector<std::string> lines(const std::string& log) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    // A last line without a newline is still returned; pos then becomes size + 1, which ends the
    // loop.
    if (nl == std::string::npos) nl = log.size();
    // Past the "YYYY/MM/DD HH:MM:SS " prefix.
    out.push_back(log.substr(std::min(pos + 20, nl), nl - std::min(pos + 20, nl)));
    pos = nl + 1;
  }
  return out;
}

Captured run(const std::vector<std::string>& args, const Env& env = {}) {
  return capture(ProcessOptions{.exe = korvaneBin(), .args = args, .env = env}, kStartTimeout);
}

// Asks the binary itself, so the start-up line can be compared without a version number written
// into the tests. Output of another form gives a marker text holding that output, which makes the
// caller's comparison fail and show the cause.
std::string version() {
  Captured c = run({"--version"});
  std::smatch m;
  static const std::regex form(R"(korvane (\d+\.\d+\.\d+)\n)");
  if (!std::regex_match(c.out, m, form)) return "<no version in '" + c.out + "'>";
  return m[1];
}

// Counts the CPUs in this process's affinity mask, which a child process inherits, so it matches
// what the service may use even when the tests are pinned to fewer CPUs than the machine has. On
// failure the -1 ends up in the expected text and the comparison fails.
int cpusAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

TEST(Service, CommandLine) {
  Captured v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(std::regex_match(v.out, std::regex(R"(korvane \d+\.\d+\.\d+\n)"))) << v.out;
  EXPECT_EQ(v.err, "");

  Captured h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_TRUE(h.out.starts_with(kUsage)) << h.out;
  for (const char* word : {"KORVANE_ADMIN_ADDR", "127.0.0.1:9500", "KORVANE_ADMIN_CERT", "KORVANE_ADMIN_KEY",
                           "KORVANE_ADMIN_CLIENT_CA", "KORVANE_ADMIN_INSECURE", "KORVANE_INVENTORY",
                           "/var/lib/korvane/inventory.json", "KORVANE_SEED", "HOSTNQN_BASE",
                           "nqn.2026-06.internal.lab:host-", "KORVANE_OPS_ADDR"}) {
    EXPECT_NE(h.out.find(word), std::string::npos) << word;
  }

  // Refused before anything starts: no lock file beside the inventory.
  TempDir dir;
  // A complete working configuration, so that a bad argument wrongly ignored would let the service
  // start and leave its lock file for the last check to find.
  const Env env{{"KORVANE_ADMIN_INSECURE", "true"},
                {"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(freePort())},
                {"KORVANE_INVENTORY", dir.file("inventory.json")}};
  // Covers an unknown option, wrong letter case, a bare word, an empty argument, and a known
  // option followed by a second argument, which is refused even if that one is valid too.
  const std::vector<std::vector<std::string>> refused{
      {"-x"}, {"--HELP"}, {"help"}, {""}, {"--version", "extra"}, {"--help", "--version"}};
  for (const auto& args : refused) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    Captured r = run(args, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(kUsage)) << r.err;
    // One line with the reason and one with the usage; kUsage brings its own newline, so two
    // newlines mean exactly one line before it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
  // The six runs share one inventory path, so a single check after the loop covers them all.
  EXPECT_FALSE(std::filesystem::exists(dir.file("inventory.json.lock")));
}

TEST(Service, StartupLineNamesVersionInventoryHostsAndThreads) {
  TempDir dir;
  const std::string inv = dir.file("inventory.json");
  const std::string startup = "korvane " + version() + " starting: inventory " + inv;
  const int cpus = cpusAllowed();
  // The singular is used for exactly one thread: 1 gives ", 1 I/O thread" and 4 gives ", 4 I/O
  // threads".
  const std::string threads = ", " + std::to_string(cpus) + (cpus == 1 ? " I/O thread" : " I/O threads");
  {
    auto svc = LabService::start(inv, {{"KORVANE_SEED", "true"}});
    ASSERT_TRUE(svc) << svc.error().message();
    auto got = lines((*svc)->process().log());
    // Seeding, start-up, the insecure warning and the listening line. Seeding comes before the
    // start-up line, which is why that line already counts 2 hosts.
    ASSERT_EQ(got.size(), 4u) << (*svc)->process().log();
    EXPECT_TRUE(got[0].starts_with("seeded 2 demo host(s)")) << got[0];
    EXPECT_EQ(got[1], startup + " (2 hosts)" + threads);
  }
  auto empty = LabService::start(dir.file("other.json"));
  ASSERT_TRUE(empty) << empty.error().message();
  auto got = lines((*empty)->process().log());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "korvane " + version() + " starting: inventory " + dir.file("other.json") + " (0 hosts)" + threads);
}

TEST(Service, SecondInstanceOnTheSameInventoryIsRefused) {
  TempDir dir;
  const std::string inv = dir.file("inventory.json");
  auto first = LabService::start(inv, {{"KORVANE_SEED", "true"}});
  ASSERT_TRUE(first) << first.error().message();

  // The second instance gets a free port of its own, so an address conflict with the first cannot
  // be what stops it.
  const Env second{{"KORVANE_ADMIN_INSECURE", "true"},
                   {"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(freePort())},
                   {"KORVANE_INVENTORY", inv}};
  Captured refused = run({}, second);
  EXPECT_EQ(refused.status, 1);
  // Comparing the whole vector also proves that the refusal is the only line: the second instance
  // stops before it logs a start-up line. The pid has to be that of the running first instance.
  EXPECT_EQ(lines(refused.err),
            std::vector<std::string>{"inventory: " + inv + " is in use by another korvane instance (pid " +
                                     std::to_string((*first)->process().pid()) + ", lock file " + inv + ".lock)"});
  EXPECT_EQ(httpGet((*first)->url("/api/hosts/a1b2c3d4e5f60001")).status, 200);

  // Another inventory in the same folder is another instance's to serve.
  auto neighbour = LabService::start(dir.file("lab.json"));
  EXPECT_TRUE(neighbour) << neighbour.error().message();

  // The lock goes with the process, however it ends.
  (*first)->process().kill();
  // Started without KORVANE_SEED, so the host that answers 200 below can come only from the file
  // the first instance saved.
  auto next = LabService::start(inv);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(httpGet((*next)->url("/api/hosts/a1b2c3d4e5f60001")).status, 200);
}

// Permission bits do not stop root, so as root the service runs as nobody.
class Unwritable : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the test never
    // runs with root's rights over the folder.
    if (::geteuid() == 0 && !std::filesystem::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "running as root without setpriv to drop to nobody";
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // The inventory is made beforehand because the service cannot create one once the folder is
    // read-only.
    ASSERT_TRUE(writeTextFile(folder + "/inventory.json", "{}"));
    ::chmod((folder + "/inventory.json").c_str(), 0644);
    if (::geteuid() == 0) {
      // The checkout or the temporary folder may lie where nobody cannot go.
      Captured reach = capture(
          ProcessOptions{.exe = "/usr/bin/setpriv",
                         .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
                                  "test -x \"$0\" && test -r \"$1\"", korvaneBin(), folder + "/inventory.json"}},
          kStartTimeout);
      // The probe runs as the same user the service will have. The shell takes the two arguments
      // after the script as $0 and $1, here the binary and the inventory. Failure means an
      // unsuitable machine, so the test is skipped.
      if (reach.status != 0) GTEST_SKIP() << "nobody cannot reach the binary or the temporary folder";
    }
  }

  // As root the service is launched through setpriv, which replaces itself with the command after
  // "--", so waiting for or killing the returned process acts on the service itself.
  lib::Result<std::unique_ptr<Process>> start(uint16_t port) {
    Env env{{"KORVANE_ADMIN_INSECURE", "true"},
            {"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"KORVANE_INVENTORY", folder + "/inventory.json"}};
    if (::geteuid() != 0) return startKorvane(env);
    return Process::start(ProcessOptions{.exe = "/usr/bin/setpriv",
                                         .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                                  korvaneBin()},
                                         .env = env});
  }

  TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  const std::string folder = dir.file("state");
};

TEST_F(Unwritable, FolderIsWarnedAboutAndTheServiceStillServes) {
  ::chmod(folder.c_str(), 0555);
  uint16_t port = freePort();
  auto p = start(port);
  ASSERT_TRUE(p) << p.error().message();
  // This line is the last of the four expected, so the log is complete when it is counted below.
  ASSERT_TRUE((*p)->waitForLog("korvane admin (insecure) listening on", kStartTimeout)) << (*p)->log();
  ASSERT_TRUE(waitForPort(port, kStartTimeout));
  auto got = lines((*p)->log());
  ASSERT_EQ(got.size(), 4u) << (*p)->log();
  EXPECT_TRUE(got[0].starts_with("korvane ")) << got[0];
  EXPECT_EQ(got[1], "WARNING: inventory folder " + folder +
                        " cannot be written: permission denied; changes will not be saved");
  EXPECT_EQ(httpGet("http://127.0.0.1:" + std::to_string(port) + "/api/hosts").status, 200);

  // A lock file someone else made, read-only to this user, still locks.
  (*p)->kill();
  ::chmod(folder.c_str(), 0755);
  // The folder is made writable just long enough to put an empty lock file in it, then closed
  // again, so neither instance below can create or replace that file.
  ASSERT_TRUE(writeTextFile(folder + "/inventory.json.lock", ""));
  ::chmod((folder + "/inventory.json.lock").c_str(), 0444);
  ::chmod(folder.c_str(), 0555);
  auto holder = start(freePort());
  ASSERT_TRUE(holder) << holder.error().message();
  // The holder must be up before the second instance starts; otherwise either of them could take
  // the lock first.
  ASSERT_TRUE((*holder)->waitForLog("korvane admin (insecure) listening on", kStartTimeout)) << (*holder)->log();
  auto second = start(freePort());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->waitExit(kStartTimeout), 1);
  auto refused = lines((*second)->log());
  ASSERT_EQ(refused.size(), 1u) << (*second)->log();
  // Unlike the refusal in SecondInstanceOnTheSameInventoryIsRefused, this one carries no pid: the
  // lock file is empty and read-only here.
  EXPECT_EQ(refused[0], "inventory: " + folder + "/inventory.json is in use by another korvane instance (lock file " +
                            folder + "/inventory.json.lock)");
}

// A datagram socket standing in for the service manager's.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    // A failed bind also leaves fd_ at -1, so ok() covers both failures and the destructor does
    // not close the descriptor twice.
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next message within `timeout`, or empty.
  std::string receive(std::chrono::milliseconds timeout) {
    // Splits the time into seconds and microseconds: 10250 ms becomes 10 s and 250000 us. A
    // timeout of zero would make recv wait without limit.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // A timeout, an error and an empty datagram all give an empty string. One recv takes one whole
    // datagram, cut at 4096 bytes.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Service, TellsTheServiceManagerOnceTheAdminPortAccepts) {
  TempDir dir;
  // Bound before the service starts, because a datagram sent to a path nobody has bound is lost.
  NotifySocket manager(dir.file("notify"));
  ASSERT_TRUE(manager.ok());
  uint16_t port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  auto p = startKorvane({{"KORVANE_ADMIN_INSECURE", "true"},
                         {"KORVANE_ADMIN_ADDR", addr},
                         {"KORVANE_INVENTORY", dir.file("inventory.json")},
                         {"NOTIFY_SOCKET", dir.file("notify")}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(manager.receive(kStartTimeout), "READY=1\nSTATUS=serving on " + addr);
  // Dialled straight after the message with a limit of 100 ms, so a message sent well before the
  // port opens shows up as a failed connection.
  auto conn = RawConn::dial(port, 100ms);
  EXPECT_TRUE(conn) << "ready before the port accepts";

  // A start that fails is never reported ready.
  auto failed = startKorvane({{"KORVANE_INVENTORY", dir.file("other.json")}, {"NOTIFY_SOCKET", dir.file("notify")}});
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ((*failed)->waitExit(kStartTimeout), 1);
  // Read after the process has ended: anything it had sent would already be queued on the socket,
  // so a short wait is enough.
  EXPECT_EQ(manager.receive(200ms), "");
}

}  // namespace
