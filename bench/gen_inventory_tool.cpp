// Writes an inventory file of N fully populated hosts for load tests:
//   gen_inventory_tool <path> <count>
// Serials are "bench" followed by a zero-padded index; half the hosts are
// online. Prints the serial of the first host.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvane/inventory.h"
#include "lib/fs.h"

using namespace korvane;

namespace {

Host benchHost(int i, Timestamp now) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "bench%011d", i);
  Host h;
  h.Identity.CertSerial = serial;
  h.Identity.Hostnqn = std::string("nqn.2026-06.internal.lab:host-") + serial;
  h.Identity.MAC = "de:ad:be:ef:00:01";
  h.Identity.StarshipName = "comet-beacon-54";
  h.Binding = {"KIOSK-0001", "sw1/12", "Foyer"};
  h.Enrolled = {"seed", now.plusSeconds(-72 * 3600), "amber-castle-river-delta-orbit-nova"};
  h.Version = {"0.5.0", "sha256:4f1c0a", "5.14.0-687.10.1.el9_8.0.1.x86_64"};
  h.Health = {0.42, 7, 44, 31, 58, "ok", "up", "enforcing", "synced", true};
  h.Usage = {"http://boot.lab.internal/kiosk/", "3h 12m", 2, "1920x1080"};
  h.Desired.TargetVersion = "0.5.0";
  h.Desired.KioskURL = "http://boot.lab.internal/kiosk/";
  h.FirstSeen = now.plusSeconds(-72 * 3600);
  h.LastSeen = now.plusSeconds(-(i % 600));
  h.Online = i % 2 == 0;
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <path> <count>\n", argv[0]);
    return 2;
  }
  int count = std::atoi(argv[2]);
  Timestamp now = Timestamp::now();
  Inventory items;
  for (int i = 0; i < count; ++i) {
    Host h = benchHost(i, now);
    items.emplace(h.Identity.CertSerial, h);
  }
  auto text = encodeInventory(items);
  if (!text) {
    std::fprintf(stderr, "encode: %s\n", text.error().message().c_str());
    return 1;
  }
  if (auto w = lib::writeFile(argv[1], *text, 0640, false); !w) {
    std::fprintf(stderr, "%s\n", w.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", items.begin()->first.c_str());
  return 0;
}
