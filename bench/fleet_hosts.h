// The hosts of the generated inventories that the load tools and the store
// benchmark share: fully populated records that differ in serial, online
// state and last-seen time, about 1.3 KB of file text each.
#pragma once

#include <cstdio>
#include <string>

#include "korvane/inventory.h"

namespace bench {

// Host `i` of a generated fleet, its times counted back from `now`. Serials
// are "bench" and a zero-padded index; half the hosts are online.
inline korvane::Host fleetHost(int i, korvane::Timestamp now) {
  char serial[32];
  std::snprintf(serial, sizeof serial, "bench%011d", i);
  korvane::Host h;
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

}  // namespace bench
