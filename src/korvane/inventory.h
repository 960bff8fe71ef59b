// The host record and its JSON form.
//
// A Host is a plain value record: everything the service knows about one
// managed kiosk host. The inventory file and every API body that carries a
// host use the one JSON form defined here, so a record written by the service
// reads back unchanged. Members are written in field order; members marked
// "omitted when empty" below are skipped when they hold their zero value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/writer.h"
#include "lib/result.h"
#include "lib/timestamp.h"

namespace korvane {

using lib::Error;
using lib::Result;
using lib::Timestamp;

struct Identity {
  std::string CertSerial;    // cert_serial, always written; the inventory key
  std::string Hostnqn;       // hostnqn, omitted when empty
  std::string MAC;           // mac, omitted when empty
  std::string EKHash;        // ek_hash, omitted when empty
  std::string StarshipName;  // starship_name, omitted when empty
  bool operator==(const Identity&) const = default;
};

struct Binding {
  std::string AssetTag;    // asset_tag
  std::string SwitchPort;  // switch_port
  std::string Location;    // location
  bool operator==(const Binding&) const = default;
};

struct Enrolled {
  std::string Approver;     // approver, omitted when empty
  Timestamp At;             // at, always written
  std::string Fingerprint;  // fingerprint, omitted when empty
  bool operator==(const Enrolled&) const = default;
};

struct Version {
  std::string ImageVersion;  // image_version
  std::string RootfsDigest;  // rootfs_digest
  std::string Kernel;        // kernel
  bool operator==(const Version&) const = default;
};

struct Health {
  double LoadAvg = 0;       // load_avg, omitted when 0
  double CPUPct = 0;        // cpu_pct
  double TempC = 0;         // temp_c
  double MemUsedPct = 0;    // mem_used_pct
  double TmpfsUsedPct = 0;  // tmpfs_used_pct
  std::string NVMeRoot;     // nvme_root
  std::string Auth;         // auth
  std::string SELinux;      // selinux
  std::string Chrony;       // chrony
  bool KioskActive = false;  // kiosk_active, always written
  bool operator==(const Health&) const = default;
};

struct Usage {
  std::string KioskURL;         // kiosk_url
  std::string SessionUptime;    // session_uptime
  int64_t ChromiumCrashes = 0;  // chromium_crashes, omitted when 0
  std::string Display;          // display
  bool operator==(const Usage&) const = default;
};

struct Desired {
  std::string TargetVersion;           // target_version, omitted when empty
  std::string KioskURL;                // kiosk_url, omitted when empty
  std::optional<Timestamp> RebootAt;   // reboot_at, omitted when absent
  bool Drain = false;                  // drain, omitted when false
  std::string UpdatedBy;               // updated_by, omitted when empty
  Timestamp UpdatedAt;                 // updated_at, always written
  bool operator==(const Desired&) const = default;
};

struct Host {
  korvane::Identity Identity;
  korvane::Binding Binding;
  korvane::Enrolled Enrolled;
  korvane::Version Version;
  korvane::Health Health;
  korvane::Usage Usage;
  korvane::Desired Desired;
  Timestamp FirstSeen;  // first_seen, always written
  Timestamp LastSeen;   // last_seen, always written
  bool Online = false;  // online, always written
  bool operator==(const Host&) const = default;
};

// The inventory as held in memory and in the file: cert serial -> record.
// An entry whose value in the file was null holds no record. std::map orders
// keys by bytes, which is the order the file is written in.
using Inventory = std::map<std::string, std::optional<Host>, std::less<>>;

// --- Writing ---------------------------------------------------------------

// Writes `h` (or `d`) as a JSON object value at the writer's position.
void writeHost(lib::json::Writer& w, const Host& h);
void writeDesired(lib::json::Writer& w, const Desired& d);

// The indented JSON text of one host, without a trailing newline.
Result<std::string> encodeHost(const Host& h);
// Appends the text encodeHost gives for `h` to `out`; false when a value of
// it cannot be written, and then what was appended is to be discarded.
bool appendHostText(std::string& out, const Host& h);

// The inventory file's text: one member per entry, sorted by key, record-less
// entries written as null, no trailing newline.
Result<std::string> encodeInventory(const Inventory& items);

// --- Reading ---------------------------------------------------------------

// Decodes the inventory file's text. The whole text must be one JSON object
// (or null, giving an empty inventory) followed only by white space.
Result<Inventory> decodeInventory(std::string_view text);

// What decodeInventoryEach hands over for each member of the file's object:
// its key, its record (absent for null) and the offset in the text where the
// member's value ends; nothing before that offset is read again.
using InventorySink = std::function<void(std::string_view serial, std::optional<Host>&& host, size_t end)>;

// Decodes the inventory file's text as decodeInventory does, but hands each
// member to `onEntry` in file order instead of building the map. A serial
// that occurs again is handed over again (the later replaces the earlier).
// When the result is an error, what was handed over is to be discarded: the
// text was not a valid inventory.
Result<void> decodeInventoryEach(std::string_view text, const InventorySink& onEntry);

// Decodes a piece of the inventory file's text cut between two members (see
// Reader::objectPiece) as decodeInventoryEach decodes the whole: the first
// piece `opens` the object, the last `closes` it and may be followed only by
// white space. Offsets handed to `onEntry` count from the piece's start.
// Pieces that each decode are the whole text decoded; when one fails, only
// decoding the whole tells the error (the cut may not have fallen between
// two members).
Result<void> decodeInventoryPiece(std::string_view piece, bool opens, bool closes, const InventorySink& onEntry);

// Decodes one host object (as found in the inventory file) into a fresh Host.
Result<Host> decodeHost(std::string_view text);

// Decodes the first JSON value of `input` into an empty Desired, the way the
// desired-state route reads its body. Decoding stops at the end of that value;
// `consumed` (when given) receives the number of bytes it took. Whatever
// follows is not examined.
//
// `final` says whether `input` is all there is. When it is not, an input that
// could still grow into a valid value fails with errc::kUnexpectedEOF (or
// errc::kEOF when it holds only white space) so the caller can read more and
// try again. When it is final those errors carry the texts "unexpected EOF"
// and "EOF".
Result<Desired> decodeDesired(std::string_view input, bool final, size_t* consumed = nullptr);

}  // namespace korvane
