// The fleet at a glance, beside the contract's routes: a summary of the whole
// inventory, a filtered and paged host list, and one change of desired state
// for many hosts at once.
//
//   GET  /api/fleet           counts: online, offline, draining, reboot
//                             pending, drifted, stale, hosts per version
//   GET  /api/fleet/hosts     {"hosts": [...], "next": "<cursor>"}
//   POST /api/fleet/desired   {"updated": [...], "not_found": [...]}
//
// The two reads answer from the store's snapshot (Store::Snap), so they never
// hold the store's lock while they count, filter or write. The bulk change
// goes through Store::SetDesiredMany: one stamp, one save, all or nothing.
//
// Filters (query parameters of the list, members of the bulk change's
// "where") all have to hold:
//   online, drifted, draining   true or false
//   stale                       a duration ("15m"): last_seen older than that
//   version                     version.image_version equals the value
//   target                      desired.target_version equals the value
//   location                    binding.location equals the value
//   q                           a substring, without regard to ASCII letter
//                               case, of the serial, asset tag, hostnqn or
//                               name
// An empty version, target or location selects the hosts where it is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/admin.h"
#include "korvane/inventory.h"
#include "korvane/store.h"
#include "lib/http/http.h"
#include "lib/http/router.h"
#include "lib/json/writer.h"
#include "lib/result.h"

namespace korvane {

// The default of the summary's `stale` parameter: 15 minutes.
inline constexpr int64_t kDefaultStaleSeconds = 15 * 60;
// Hosts in a page unless `limit` says otherwise, and the most it may say.
inline constexpr size_t kDefaultPageSize = 100;
inline constexpr size_t kMaxPageSize = 1000;
// The most a bulk change's body may hold before its JSON value has ended.
inline constexpr size_t kMaxBulkBody = 1 << 20;

// The seconds of a duration written as whole hours, minutes and seconds, in
// that order and each at most once: "30s", "15m", "2h", "1h30m", "0s". At most
// a million hours.
Result<int64_t> parseDuration(std::string_view text);

// Whether the host should run another image than it does: its target version
// is set and differs from its image version.
bool isDrifted(const Host& h);

// The conditions a host must meet to be selected; unset ones always hold.
struct HostFilter {
  std::optional<bool> online;
  std::optional<bool> drifted;
  std::optional<bool> draining;
  std::optional<Timestamp> seenBefore;  // stale: last_seen earlier than this
  std::optional<std::string> version;
  std::optional<std::string> target;
  std::optional<std::string> location;
  std::string q;  // lower-case; empty matches every host

  bool matches(const Host& h) const;
};

// Sets the filter `name` from its text `value` (as a query string gives it;
// `now` anchors stale). A name that is no filter, or a value it cannot take,
// fails with a message that starts with the name.
Result<void> setFilter(HostFilter& f, std::string_view name, std::string_view value, Timestamp now);

// A place in List() order: a page that follows it starts with the first host
// listed after it. Hosts that share online flag, last_seen and cert serial
// (only possible when two inventory keys hold the same cert serial) are
// ordered by their inventory key.
struct Cursor {
  bool online = false;
  Timestamp lastSeen;
  std::string certSerial;
  std::string key;  // the inventory key
};

// The opaque text of the place right after `e` (base64url), and back.
std::string encodeCursor(const HostEntry& e);
Result<Cursor> decodeCursor(std::string_view text);

// What GET /api/fleet/hosts asks for.
struct HostQuery {
  HostFilter filter;
  size_t limit = kDefaultPageSize;
  std::optional<Cursor> after;
};

// Reads the list's query string. Unknown or repeated parameters and bad
// values fail with a message that names the parameter.
Result<HostQuery> parseHostQuery(std::string_view rawQuery, Timestamp now);

// One page of hosts, pointing into the snapshot it was taken from; `next`
// set when more hosts match after the last one.
struct HostPage {
  std::vector<const HostEntry*> hosts;
  std::optional<std::string> next;
};

// The texts `q` searches, of every host of one snapshot in its order: each
// host's cert serial, asset tag, hostnqn and name, lower-case, each followed
// by a zero byte, side by side in one buffer. A search is then one scan over
// contiguous memory instead of a visit to four strings of every host.
struct SearchIndex {
  std::string text;
  std::vector<size_t> start;  // where host i's texts begin; the last is text.size()
  std::vector<uint64_t> ids;  // host i's HostEntry::id
  uint64_t newest = 0;        // the highest of ids
};

SearchIndex buildSearchIndex(const Snapshot& snap);
// The index of `snap` made from `from`, the index of an earlier snapshot:
// the texts of every host whose entry both share are copied, and only those
// of the others are made. The same as buildSearchIndex(snap), whatever
// snapshot `from` was made for.
SearchIndex patchSearchIndex(const SearchIndex& from, const Snapshot& snap);
// The index of `snap`, made at its first search from the index kept for the
// snapshot searched before (or whole when there is none), and kept until a
// search comes for another snapshot.
std::shared_ptr<const SearchIndex> searchIndexOf(const std::shared_ptr<const Snapshot>& snap);

// The page `q` asks for. `index`, when given, must be the snapshot's; it
// only speeds up `q`: every host it points to is still checked in full.
HostPage pageOf(const Snapshot& snap, const HostQuery& q, const SearchIndex* index = nullptr);

// {"hosts": [...], "next": "..."}, each host in the same JSON form, byte for
// byte, as GET /api/hosts writes it.
void writeHostPage(lib::json::Writer& w, const HostPage& p);

// The counts of GET /api/fleet.
struct FleetSummary {
  size_t hosts = 0;
  size_t online = 0;
  size_t offline = 0;
  size_t draining = 0;
  size_t rebootPending = 0;  // reboot_at later than now
  size_t drifted = 0;
  size_t stale = 0;  // last_seen earlier than now less the stale duration
  std::map<std::string, size_t, std::less<>> versions;  // by image_version
  std::map<std::string, size_t, std::less<>> targets;   // by target_version
};

FleetSummary summarize(const Snapshot& snap, Timestamp now, int64_t staleSeconds);
void writeSummary(lib::json::Writer& w, const FleetSummary& s);

// A bulk change as its body asks for it: {"serials": [...]} or {"where":
// {...}}, "desired" read by the desired-state route's rules, and an optional
// "if_match" of serial to ETag. `now` anchors a stale filter.
struct BulkChange {
  BulkSelection selection;
  Desired desired;
};

Result<BulkChange> decodeBulkChange(std::string_view body, Timestamp now);

// A fresh id for the changes of one bulk request: 32 random hex digits.
std::string newBatchID();

// The handlers; `srv` gives the store.
void handleFleetSummary(const server& srv, lib::http::ResponseWriter& w, lib::http::Request& r);
void handleFleetHosts(const server& srv, lib::http::ResponseWriter& w, lib::http::Request& r);
void handleBulkDesired(const server& srv, lib::http::ResponseWriter& w, lib::http::Request& r);

// Registers the three fleet routes on `mux`; `srv` must outlive it.
void fleetRoutes(lib::http::Router& mux, const server& srv);

}  // namespace korvane
