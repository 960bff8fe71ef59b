// The host codec against a general-purpose JSON library on a 10,000-host
// inventory of fully populated records.
//
// Three pairs, each run side by side in this one process and followed by a
// ratio line:
//   encode: encodeInventory vs the library's pretty writer (two-space indent)
//           writing the same members of the same records in the same order;
//   decode: decodeInventory into records vs the library's parse of the same
//           text into its DOM;
//   host texts: each host's own text as the store keeps it (encodeHost, by
//           direct appends) vs the same text through the generic writer.
// Repetitions of all benchmarks are interleaved so that drift in machine speed
// hits both sides of a pair alike.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "korvane/inventory.h"

namespace {

using korvane::Host;
using korvane::Inventory;
using korvane::Timestamp;

// Other values depend on this bound. The products in fleetHost are computed in int, and i * 104729
// fits only up to i = 20505. The two MAC bytes taken from i repeat from i = 65536.
// BM_DecodeRapidJSON also compares its member count with this number.
constexpr int kHosts = 10000;

// A host with every field filled, in the manner of the demo hosts, varied by
// `i` the way a fleet varies.
Host fleetHost(int i) {
  char serial[24];
  // Multiplying by an odd constant in 32-bit unsigned arithmetic maps distinct indexes to distinct
  // values, so no two hosts share a serial. Index 0 gives a1b2c3d400000000 and index 1 gives
  // a1b2c3d49e3779b1. The cast makes the wrap-around well defined, where a signed product would
  // overflow.
  std::snprintf(serial, sizeof serial, "a1b2c3d4%08x", static_cast<unsigned>(i) * 2654435761u);
  const std::string s = serial;
  const int64_t now = 1783131897;  // 2026-07-04T02:24:57Z
  // Only the seconds are counted back. The nanos are added on top without a borrow, so ago(3600,
  // 123456789) lies slightly less than an hour before now.
  auto ago = [&](int64_t seconds, int32_t nanos = 0) { return Timestamp{now - seconds, nanos, 0}; };
  char mac[24];
  // The last two bytes are the high and low byte of the index, so host 258 ends in 01:02.
  std::snprintf(mac, sizeof mac, "de:ad:be:ef:%02x:%02x", (i >> 8) & 0xff, i & 0xff);

  Host h;
  // These brace lists fill members by position. Reordering string members in the record types
  // would still compile but put the texts under the wrong names.
  h.Identity = {s, "nqn.2014-08.org.example.boot:kiosk:" + s, mac,
                "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
                (i % 2 ? "comet-beacon-" : "orion-drifter-") + std::to_string(i % 100)};
  h.Binding = {"KIOSK-" + std::to_string(10000 + i), "sw" + std::to_string(1 + i % 40) + "/" + std::to_string(i % 48),
               i % 3 ? "Foyer" : "Lab B"};
  h.Enrolled = {"seed", ago(72 * 3600 + i, (i * 7919) % 1000000000),
                i % 2 ? "amber-castle-river-delta-orbit-nova" : "violet-harbor-signal-quartz-piano-lunar"};
  h.Version = {i % 5 ? "0.5.0" : "0.4.2", "sha256:2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae",
               "5.14.0-687.10.1.el9_8.0.1.x86_64"};
  // The first value is 0 whenever i is a multiple of 400, and rjNumber leaves out a zero, so a few
  // hosts have one member fewer. The other four numbers start above zero.
  h.Health = {0.01 * (i % 400), 1.0 + i % 97, 30 + 0.1 * (i % 250), 20 + 0.25 * (i % 300), 41.0 + i % 50,
              "ok", "up", "enforcing", "synced", i % 7 != 0};
  h.Usage = {"http://boot.lab.example/kiosk/?screen=" + std::to_string(i) + "&mode=full",
             std::to_string(i % 5) + "d " + std::to_string(i % 24) + "h " + std::to_string(i % 60) + "m",
             1 + i % 4, "1920x1080"};
  h.Desired.TargetVersion = "0.5.0";
  h.Desired.KioskURL = "http://boot.lab.example/kiosk/";
  h.Desired.RebootAt = Timestamp{now + 86400, 500000000, 7200};
  // True for one host in eleven (0, 11, 22 and so on), so rjHost writes the drain member for some
  // hosts and skips it for the rest.
  h.Desired.Drain = i % 11 == 0;
  h.Desired.UpdatedBy = "alice";
  h.Desired.UpdatedAt = ago(3600, 123456789);
  // Copied from the enrolment time, so it has to come after Enrolled is set.
  h.FirstSeen = h.Enrolled.At;
  // At i = 9999 the product is 1047185271, which the modulo brings down to 47185271, keeping the
  // nanos below one second.
  h.LastSeen = ago(15 + i % 900, (i * 104729) % 1000000000);
  h.Online = i % 7 != 0;
  return h;
}

// Built on the first call and then shared read-only by the benchmarks, so both sides of a pair
// work on the same records. Call it before a timing loop, or the build is counted in the first
// iteration.
const Inventory& fleet() {
  static const Inventory items = [] {
    Inventory m;
    for (int i = 0; i < kHosts; ++i) {
      Host h = fleetHost(i);
      // std::move only casts, so the serial is still intact when the arguments are evaluated, in
      // whichever order that happens.
      m.emplace(h.Identity.CertSerial, std::move(h));
    }
    return m;
  }();
  return items;
}

// Encodes the fleet once and keeps the text as the common input of both decoders. It aborts on
// failure because there is no benchmark state here to report an error to.
const std::string& fleetText() {
  static const std::string text = [] {
    auto t = korvane::encodeInventory(fleet());
    if (!t) std::abort();
    return *t;
  }();
  return text;
}

// --- The library's side of the encode pair -----------------------------------------

using PrettyWriter = rapidjson::PrettyWriter<rapidjson::StringBuffer>;

// Timestamps have no library form; both sides format them with the same code.
void rjTime(PrettyWriter& w, std::string& scratch, const Timestamp& t) {
  // The formatter appends, so without this each timestamp would follow the previous ones. Reusing
  // one string also spares an allocation per timestamp.
  scratch.clear();
  if (!lib::appendRFC3339(scratch, t)) std::abort();
  // The string buffer copies the characters during the call, so the scratch string can be
  // overwritten by the next timestamp.
  w.String(scratch.data(), static_cast<rapidjson::SizeType>(scratch.size()));
}

// Drops key and value together when the text is empty, so no key is left without a value.
void rjText(PrettyWriter& w, const char* key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}

void rjNumber(PrettyWriter& w, const char* key, double v) {
  if (v == 0) return;
  w.Key(key);
  w.Double(v);
}

// Writes one complete object, so inside the inventory the caller must have written the serial as
// its key first. Order and omission rules here decide whether both sides do the same work: a
// member added to the codec needs its counterpart here.
void rjHost(PrettyWriter& w, std::string& scratch, const Host& h) {
  w.StartObject();
  w.Key("identity");
  w.StartObject();
  // Written directly instead of through rjText, so the serial is present even when empty.
  w.Key("cert_serial");
  w.String(h.Identity.CertSerial.data(), static_cast<rapidjson::SizeType>(h.Identity.CertSerial.size()));
  rjText(w, "hostnqn", h.Identity.Hostnqn);
  rjText(w, "mac", h.Identity.MAC);
  rjText(w, "ek_hash", h.Identity.EKHash);
  rjText(w, "starship_name", h.Identity.StarshipName);
  w.EndObject();
  w.Key("binding");
  w.StartObject();
  rjText(w, "asset_tag", h.Binding.AssetTag);
  rjText(w, "switch_port", h.Binding.SwitchPort);
  rjText(w, "location", h.Binding.Location);
  w.EndObject();
  w.Key("enrolled");
  w.StartObject();
  rjText(w, "approver", h.Enrolled.Approver);
  w.Key("at");
  rjTime(w, scratch, h.Enrolled.At);
  rjText(w, "fingerprint", h.Enrolled.Fingerprint);
  w.EndObject();
  w.Key("version");
  w.StartObject();
  rjText(w, "image_version", h.Version.ImageVersion);
  rjText(w, "rootfs_digest", h.Version.RootfsDigest);
  rjText(w, "kernel", h.Version.Kernel);
  w.EndObject();
  w.Key("health");
  w.StartObject();
  rjNumber(w, "load_avg", h.Health.LoadAvg);
  rjNumber(w, "cpu_pct", h.Health.CPUPct);
  rjNumber(w, "temp_c", h.Health.TempC);
  rjNumber(w, "mem_used_pct", h.Health.MemUsedPct);
  rjNumber(w, "tmpfs_used_pct", h.Health.TmpfsUsedPct);
  rjText(w, "nvme_root", h.Health.NVMeRoot);
  rjText(w, "auth", h.Health.Auth);
  rjText(w, "selinux", h.Health.SELinux);
  rjText(w, "chrony", h.Health.Chrony);
  // Written for false as well, unlike drain below, which appears only when true.
  w.Key("kiosk_active");
  w.Bool(h.Health.KioskActive);
  w.EndObject();
  w.Key("usage");
  w.StartObject();
  rjText(w, "kiosk_url", h.Usage.KioskURL);
  rjText(w, "session_uptime", h.Usage.SessionUptime);
  if (h.Usage.ChromiumCrashes != 0) {
    w.Key("chromium_crashes");
    w.Int64(h.Usage.ChromiumCrashes);
  }
  rjText(w, "display", h.Usage.Display);
  w.EndObject();
  w.Key("desired");
  w.StartObject();
  rjText(w, "target_version", h.Desired.TargetVersion);
  rjText(w, "kiosk_url", h.Desired.KioskURL);
  if (h.Desired.RebootAt) {
    w.Key("reboot_at");
    rjTime(w, scratch, *h.Desired.RebootAt);
  }
  if (h.Desired.Drain) {
    w.Key("drain");
    w.Bool(true);
  }
  rjText(w, "updated_by", h.Desired.UpdatedBy);
  w.Key("updated_at");
  rjTime(w, scratch, h.Desired.UpdatedAt);
  w.EndObject();
  w.Key("first_seen");
  rjTime(w, scratch, h.FirstSeen);
  w.Key("last_seen");
  rjTime(w, scratch, h.LastSeen);
  w.Key("online");
  w.Bool(h.Online);
  w.EndObject();
}

// --- Benchmarks ----------------------------------------------------------------------

void BM_EncodeKorvane(benchmark::State& state) {
  const Inventory& items = fleet();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = korvane::encodeInventory(items);
    if (!text) state.SkipWithError("encode failed");
    // The input never changes, so the size from the last iteration times the iteration count gives
    // the total bytes for the throughput figure.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_EncodeRapidJSON(benchmark::State& state) {
  const Inventory& items = fleet();
  const size_t reserve = fleetText().size() + 16;  // what encodeInventory reserves, give or take
  std::string scratch;
  size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    // Room for the whole text is taken up front, so the timing doesn't include repeated growth and
    // copying. The buffer is new in each iteration, so its one large allocation is still counted.
    sb.Reserve(reserve);
    PrettyWriter w(sb);
    // The library indents by four spaces unless told otherwise, which would make its text longer
    // than the one it is compared with.
    w.SetIndent(' ', 2);
    w.StartObject();
    for (const auto& [serial, host] : items) {
      w.Key(serial.data(), static_cast<rapidjson::SizeType>(serial.size()));
      if (host) rjHost(w, scratch, *host);
      else w.Null();
    }
    w.EndObject();
    bytes = sb.GetSize();
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DecodeKorvane(benchmark::State& state) {
  const std::string& text = fleetText();
  {  // Not timed: the decoder really reads the records back.
    auto items = korvane::decodeInventory(text);
    if (!items || *items != fleet()) {
      // Returning before the loop means a decoder that loses data gets an error instead of a time.
      state.SkipWithError("decode did not give the records back");
      return;
    }
  }
  for (auto _ : state) {
    auto items = korvane::decodeInventory(text);
    if (!items) state.SkipWithError(items.error().message().c_str());
    benchmark::DoNotOptimize(items);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_DecodeRapidJSON(benchmark::State& state) {
  const std::string& text = fleetText();
  for (auto _ : state) {
    // Constructed and destroyed inside the loop, so freeing the DOM is timed, just as freeing the
    // decoded records is in BM_DecodeKorvane.
    rapidjson::Document doc;
    // This form of Parse copies strings into the document and leaves the input untouched, so each
    // iteration can parse the same text.
    doc.Parse(text.data(), text.size());
    // The error test must come first: MemberCount needs an object, which a failed parse doesn't
    // leave behind.
    if (doc.HasParseError() || doc.MemberCount() != kHosts) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Each host's text on its own, as the store makes one for every host it
// opens or changes.
void BM_HostTexts(benchmark::State& state) {
  const Inventory& items = fleet();
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so it ends as the size of one pass over the fleet and not a running
    // total, which the iteration count would then multiply again.
    bytes = 0;
    for (const auto& [serial, host] : items) {
      // Dereferenced without a test because fleet() builds each entry from a host.
      auto text = korvane::encodeHost(*host);
      bytes += text->size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_HostTextsWriter(benchmark::State& state) {
  const Inventory& items = fleet();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& [serial, host] : items) {
      // finish() is called on the moved writer and uses it up, so each host needs a new one. The
      // reservation keeps buffer growth out of the comparison for texts of up to 2048 bytes.
      lib::json::Writer w;
      w.buffer().reserve(2048);
      korvane::writeHost(w, *host);
      auto text = std::move(w).finish();
      bytes += text->size();
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// An odd count makes the median the time of an actual repetition instead of an average of two.
constexpr int kRepetitions = 9;

BENCHMARK(BM_EncodeKorvane)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_EncodeRapidJSON)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeKorvane)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecodeRapidJSON)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_HostTexts)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_HostTextsWriter)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  // Runs before the fleet is built, so bad arguments end the program without that work.
  if (!bench::initInterleaved(argc, argv)) return 1;
  fleetText();  // built before timing starts
  std::printf("inventory: %d hosts, %zu bytes of text\n", kHosts, fleetText().size());
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names must match the registered functions exactly, as they are plain strings the compiler
  // can't check. The last argument is the goal for the ratio.
  reporter.printRatio("encode", "BM_EncodeKorvane", "BM_EncodeRapidJSON", 1.0);
  reporter.printRatio("decode", "BM_DecodeKorvane", "BM_DecodeRapidJSON", 1.5);
  reporter.printRatio("host texts", "BM_HostTexts", "BM_HostTextsWriter", 1.0);
  benchmark::Shutdown();
  return 0;
}
