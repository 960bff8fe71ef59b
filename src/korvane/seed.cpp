// The demo hosts: two fixed records that give a fresh lab inventory something
// to show. Host 1 is online and current; host 2 runs an older image than its
// target and is offline.
#include <string>

#include "korvane/admin.h"

namespace korvane {
namespace {

constexpr std::string_view kDemoKioskURL = "http://boot.lab.internal/kiosk/";
constexpr std::string_view kDemoKernel = "5.14.0-687.10.1.el9_8.0.1.x86_64";

// Offsets are in seconds, as plusSeconds takes them: kHour is 60 * 60 = 3600.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;

// Fields the two demo hosts share.
Host demoBase(std::string_view serial, std::string_view hostnqnBase) {
  Host h;
  h.Identity.CertSerial = serial;
  // Base and serial are joined with nothing between them, so any separator has to end hostnqnBase:
  // "x:" gives "x:a1b2c3d4e5f60001" for host 1.
  h.Identity.Hostnqn = std::string(hostnqnBase) + std::string(serial);
  h.Enrolled.Approver = "seed";
  h.Version.Kernel = kDemoKernel;
  h.Health.NVMeRoot = "ok";
  h.Health.Auth = "up";
  h.Health.SELinux = "enforcing";
  h.Health.Chrony = "synced";
  h.Health.KioskActive = true;
  h.Usage.KioskURL = kDemoKioskURL;
  h.Usage.Display = "1920x1080";
  // Shared by both hosts, so the ImageVersion each one sets later decides whether it matches:
  // 0.5.0 for host 1, 0.4.2 for host 2.
  h.Desired.TargetVersion = "0.5.0";
  h.Desired.KioskURL = kDemoKioskURL;
  return h;
}

Host demoHost1(std::string_view hostnqnBase, Timestamp now) {
  Host h = demoBase("a1b2c3d4e5f60001", hostnqnBase);
  h.Identity.MAC = "de:ad:be:ef:00:01";
  h.Identity.StarshipName = "comet-beacon-54";
  h.Binding = {.AssetTag = "KIOSK-0001", .SwitchPort = "sw1/12", .Location = "Foyer"};
  // 72 * 3600 = 259200 seconds back, the same moment as FirstSeen below.
  h.Enrolled.At = now.plusSeconds(-72 * kHour);
  h.Enrolled.Fingerprint = "amber-castle-river-delta-orbit-nova";
  h.Version.ImageVersion = "0.5.0";
  h.Health.LoadAvg = 0.42;
  h.Health.CPUPct = 7;
  h.Health.TempC = 44;
  h.Health.MemUsedPct = 31;
  h.Health.TmpfsUsedPct = 58;
  h.Usage.SessionUptime = "3h 12m";
  h.FirstSeen = now.plusSeconds(-72 * kHour);
  h.LastSeen = now.plusSeconds(-15);
  h.Online = true;
  return h;
}

Host demoHost2(std::string_view hostnqnBase, Timestamp now) {
  Host h = demoBase("a1b2c3d4e5f60002", hostnqnBase);
  h.Identity.MAC = "de:ad:be:ef:00:02";
  h.Identity.StarshipName = "orion-drifter-07";
  h.Binding = {.AssetTag = "KIOSK-0002", .SwitchPort = "sw1/13", .Location = "Lab B"};
  h.Enrolled.At = now.plusSeconds(-48 * kHour);
  h.Enrolled.Fingerprint = "violet-harbor-signal-quartz-piano-lunar";
  h.Version.ImageVersion = "0.4.2";
  h.Health.LoadAvg = 0.11;
  h.Health.CPUPct = 3;
  h.Health.TempC = 39;
  h.Health.MemUsedPct = 27;
  h.Health.TmpfsUsedPct = 41;
  h.Usage.SessionUptime = "1d 4h 9m";
  h.FirstSeen = now.plusSeconds(-48 * kHour);
  // 9 * 60 = 540 seconds back, against 15 for host 1. Online is set by hand beside it, not worked
  // out from this age.
  h.LastSeen = now.plusSeconds(-9 * kMinute);
  h.Online = false;
  return h;
}

}  // namespace

// Adds whichever demo hosts are missing, looked up by CertSerial, and returns how many were
// stored, from 0 to 2. A host already present is left as it is, so a second run does not reset it.
int seedHosts(Store& store, std::string_view hostnqnBase) {
  const Timestamp now = Timestamp::now();
  int added = 0;
  for (Host h : {demoHost1(hostnqnBase, now), demoHost2(hostnqnBase, now)}) {
    if (store.Get(h.Identity.CertSerial).found) continue;
    // A failed upsert is left out of the count, and the loop goes on.
    if (store.UpsertAs(&h, "seed", "seed", ChangeMeta{})) ++added;
  }
  return added;
}

}  // namespace korvane
