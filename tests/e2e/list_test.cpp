// The real binary answering GET /api/hosts of a large inventory to a client
// that reads slowly: the service's memory stays where it was (the list is
// sent as it is made, never held whole), it goes on answering others, and
// the slow client gets the same bytes as a fast one.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "korvane/inventory.h"
#include "lib/fs.h"
#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Resident memory figures of a process, in bytes: "VmRSS" or "VmHWM".
size_t memoryOf(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

std::string inventoryOf(int n) {
  using namespace korvane;
  const Timestamp now = Timestamp::now();
  Inventory items;
  for (int i = 0; i < n; ++i) {
    Host h;
    h.Identity.CertSerial = "big" + std::to_string(1000000 + i);
    h.Identity.Hostnqn = "nqn.2026-06.internal.lab:host-" + h.Identity.CertSerial;
    h.Identity.MAC = "de:ad:be:ef:00:01";
    h.Binding = {"KIOSK-" + std::to_string(i), "sw1/12", "Foyer"};
    h.Enrolled = {"seed", now.plusSeconds(-3600), "amber-castle-river"};
    h.Version = {"0.5.0", "sha256:4f1c0a", "5.14.0-687.10.1.el9_8.0.1.x86_64"};
    h.Health = {0.42, 7, 44, 31, 58, "ok", "up", "enforcing", "synced", true};
    h.Usage = {"http://boot.lab.internal/kiosk/", "3h 12m", 2, "1920x1080"};
    h.Desired.TargetVersion = "0.5.0";
    h.FirstSeen = now.plusSeconds(-3600);
    h.LastSeen = now.plusSeconds(-(i % 600));
    h.Online = i % 2 == 0;
    items.emplace(h.Identity.CertSerial, h);
  }
  auto text = encodeInventory(items);
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

TEST(LargeList, SlowReaderCostsTheServiceNoMemoryAndHoldsUpNothing) {
  TempDir dir;
  const std::string inventory = dir.file("inventory.json");
  ASSERT_TRUE(lib::writeFile(inventory, inventoryOf(20000), 0640, false));
  auto svc = LabService::start(inventory, {{"KORVANE_OPS_ADDR", "127.0.0.1:" + std::to_string(freePort())}});
  ASSERT_TRUE(svc) << svc.error().message();
  const pid_t pid = (*svc)->process().pid();

  // A first list makes the store's snapshot; what follows is the answers'.
  HttpResponse fast = perform(HttpRequest{.url = (*svc)->url("/api/hosts"), .timeout = 30000ms});
  ASSERT_EQ(fast.status, 200) << fast.error;
  // About 26 MB, its size moving with the digits of the timestamps: well
  // over what the answer may add below.
  ASSERT_GT(fast.body.size(), 20u << 20);
  {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";  // the peak starts again from what is resident now
  }
  const size_t before = memoryOf(pid, "VmRSS");

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rcv = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((*svc)->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /api/hosts HTTP/1.0\r\nHost: t\r\n\r\n";  // the close ends the body
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[16384];
  bool othersServed = false;
  for (int i = 0;; ++i) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (i % 64 == 0) std::this_thread::sleep_for(10ms);  // about 1.5 MB/s at the most
    if (!othersServed && got.size() > fast.body.size() / 2) {
      HttpResponse health = httpGet((*svc)->url("/healthz"));
      EXPECT_EQ(health.body, "ok\n");
      othersServed = true;
    }
  }
  ::close(fd);
  const size_t peak = memoryOf(pid, "VmHWM");

  EXPECT_TRUE(othersServed);
  const size_t head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(got.compare(head + 4, std::string::npos, fast.body) == 0) << "the slow client's list differs";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory aside and shadow what is in use: no
  // bound on what is resident holds there.
  (void)before;
  (void)peak;
#else
  // A few pieces of the list in flight, the socket's buffer and the
  // allocator's slack are all the answer may add.
  EXPECT_LT(peak - std::min(peak, before), 16u << 20)
      << "resident " << (before >> 20) << " MB before, peak " << (peak >> 20) << " MB";
#endif
}

}  // namespace
