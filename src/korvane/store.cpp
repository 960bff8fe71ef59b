// jsonStore: the inventory in memory, mirrored to one JSON file.
//
// Every change is on disk before it is acknowledged: save() writes the whole
// inventory to a ".tmp" file beside the inventory, flushes it, renames it
// over the inventory and flushes the directory, so a crash at any moment
// leaves either the old file or the new one, never a torn or empty one. The
// in-memory map stays the authority when a save fails; the next successful
// save writes it out.
//
// The file is rewritten whole on every change, but only the changed entries
// are encoded again: the member text of every other entry is kept from the
// save before, so the cost of a change beyond the disk's own is one host's
// encoding and one copy of the text.
#include "korvane/store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <set>
#include <utility>

#include "lib/fs.h"

namespace korvane {
namespace {

constexpr unsigned kDirMode = 0750;
constexpr unsigned kFileMode = 0640;

const Error& errNoSerial() {
  static const Error e("upsert: host needs a cert serial");
  return e;
}

// The text of one inventory member as it stands in the file: two spaces,
// the quoted serial, ": " and the record (or null) indented one level. The
// writer lays out a one-member object as "{\n" member "\n}".
Result<std::string> memberOf(const std::string& serial, const std::optional<Host>& h) {
  lib::json::Writer w;
  w.beginObject();
  w.key(serial);
  if (h) writeHost(w, *h);
  else w.null();
  w.endObject();
  auto text = std::move(w).finish();
  if (!text) return text;
  return text->substr(2, text->size() - 4);
}

// Whether `a` is listed before `b`: online hosts lead, then the most recently
// seen, then ascending cert serial for hosts seen at the same instant.
bool listedBefore(const Host& a, const Host& b) {
  if (a.Online != b.Online) return a.Online;
  if (a.LastSeen == b.LastSeen) return a.Identity.CertSerial < b.Identity.CertSerial;
  return a.LastSeen.after(b.LastSeen);
}

}  // namespace

std::string etagOf(std::string_view text) {
  // FNV-1a, 64 bits: deterministic across builds and restarts.
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "\"%016" PRIx64 "\"", h);
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::unique_ptr<jsonStore>> newJSONStore(std::string path) {
  auto store = std::make_unique<jsonStore>(std::move(path));
  const std::string& p = store->path;
  if (p.empty()) return store;
  auto text = lib::readFile(p);
  if (!text) {
    if (text.error().code() == lib::errc::kNotExist) return store;
    return lib::fail(Error::wrap("read inventory " + p + ": ", std::move(text).error()));
  }
  if (text->empty()) return store;
  auto items = decodeInventory(*text);
  if (!items) return lib::fail(Error::wrap("parse inventory " + p + ": ", std::move(items).error()));
  store->items = std::move(*items);
  return store;
}

Result<void> jsonStore::save() {
  if (path.empty()) return {};
  const std::string dir = lib::dirName(path);
  if (dir != ".") {
    if (auto r = lib::mkdirAll(dir, kDirMode); !r) return r;
  }
  auto text = fileText();
  if (!text) return lib::fail(std::move(text).error());
  const std::string tmp = path + ".tmp";
  if (auto r = lib::writeFile(tmp, *text, kFileMode, /*sync=*/true); !r) return r;
  if (auto r = lib::renameFile(tmp, path); !r) return r;
  return lib::syncDir(dir);
}

Result<std::string> jsonStore::fileText() {
  if (items.empty()) return std::string("{}");
  // memberText holds a subset of items' keys, in the same order, so one walk
  // over both finds each entry's text or the place to insert it.
  size_t total = 4;
  auto kept = memberText.begin();
  for (const auto& [serial, h] : items) {
    if (kept == memberText.end() || kept->first != serial) {
      auto member = memberOf(serial, h);
      if (!member) return member;
      kept = memberText.emplace_hint(kept, serial, std::move(*member));
    }
    total += kept->second.size() + 2;
    ++kept;
  }
  std::string out;
  out.reserve(total);
  const char* sep = "{\n";
  for (const auto& [serial, member] : memberText) {
    out.append(sep).append(member);
    sep = ",\n";
  }
  out.append("\n}");
  return out;
}

Host* jsonStore::edit(std::string_view serial) {
  auto it = items.find(serial);
  if (it == items.end() || !it->second) return nullptr;
  dropKeptText(serial);
  return &*it->second;
}

void jsonStore::dropKeptText(std::string_view serial) {
  if (auto kept = memberText.find(serial); kept != memberText.end()) memberText.erase(kept);
  if (auto kept = answerText.find(serial); kept != answerText.end()) answerText.erase(kept);
  snapshot.reset();
  ++version;
}

std::shared_ptr<const std::string> jsonStore::keptText(Inventory::iterator it) {
  auto kept = answerText.find(it->first);
  if (kept == answerText.end()) {
    auto text = it->second ? encodeHost(*it->second) : Result<std::string>(std::string("null"));
    if (!text) return nullptr;
    text->push_back('\n');
    kept = answerText.emplace_hint(kept, it->first, std::make_shared<const std::string>(std::move(*text)));
  }
  return kept->second;
}

Lookup jsonStore::Get(std::string_view serial) {
  std::lock_guard lock(mu);
  auto it = items.find(serial);
  if (it == items.end()) return {};
  return Lookup{it->second, true};
}

TextLookup jsonStore::GetText(std::string_view serial) {
  std::lock_guard lock(mu);
  auto it = items.find(serial);
  if (it == items.end()) return {};
  return TextLookup{keptText(it), true};
}

std::vector<Host> jsonStore::List() {
  std::lock_guard lock(mu);
  std::vector<Host> out;
  out.reserve(items.size());
  for (const auto& [serial, h] : items) {
    if (h) out.push_back(*h);
  }
  std::sort(out.begin(), out.end(), listedBefore);
  return out;
}

Result<Lookup> jsonStore::ReportState(std::string_view serial, const Version& v, const Health& h,
                                      const Usage& u, Timestamp at) {
  std::lock_guard lock(mu);
  Host* rec = edit(serial);
  if (!rec) return Lookup{};
  rec->Version = v;
  rec->Health = h;
  rec->Usage = u;
  rec->LastSeen = at;
  if (auto r = save(); !r) return lib::fail(std::move(r).error());
  return Lookup{*rec, true};
}

Result<Lookup> jsonStore::SetDesired(std::string_view serial, Desired d) {
  auto r = SetDesiredAs(serial, std::move(d), ChangeMeta{});
  if (!r) return lib::fail(std::move(r).error());
  return std::move(r->lookup);
}

Result<DesiredOutcome> jsonStore::SetDesiredAs(std::string_view serial, Desired d, const ChangeMeta& meta,
                                               std::optional<std::string_view> ifMatch) {
  std::lock_guard lock(mu);
  auto it = items.find(serial);
  if (it == items.end() || !it->second) return DesiredOutcome{};
  if (ifMatch) {
    auto text = keptText(it);
    if (!text || etagOf(*text) != *ifMatch) return DesiredOutcome{Lookup{std::nullopt, true}, true};
  }
  Host* rec = edit(serial);
  d.UpdatedAt = Timestamp::now();
  Change c{"set_desired", it->first, rec->Desired, d, d.UpdatedAt, d.UpdatedBy, meta};
  Desired before = std::move(rec->Desired);
  rec->Desired = std::move(d);
  if (observer) {
    if (auto r = observer->prepare(std::span<const Change>(&c, 1)); !r) {
      rec->Desired = std::move(before);
      return lib::fail(std::move(r).error());
    }
  }
  auto saved = save();
  if (observer) observer->committed(std::span<const Change>(&c, 1), saved);
  if (!saved) return lib::fail(std::move(saved).error());
  return DesiredOutcome{Lookup{*rec, true}, false};
}

Result<BulkOutcome> jsonStore::SetDesiredMany(const BulkSelection& sel, const Desired& d, const ChangeMeta& meta) {
  std::lock_guard lock(mu);
  BulkOutcome out;
  std::vector<Inventory::iterator> chosen;
  if (sel.where) {
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (it->second && sel.where(*it->second)) chosen.push_back(it);
    }
  } else {
    std::set<std::string_view> seen;
    for (const std::string& serial : sel.serials) {
      if (!seen.insert(serial).second) continue;
      auto it = items.find(serial);
      if (it == items.end() || !it->second) out.notFound.push_back(serial);
      else chosen.push_back(it);
    }
  }
  for (auto it : chosen) {
    auto want = sel.ifMatch.find(it->first);
    if (want == sel.ifMatch.end()) continue;
    auto text = keptText(it);
    if (!text || etagOf(*text) != want->second) out.preconditionFailed.push_back(it->first);
  }
  if (!out.preconditionFailed.empty() || chosen.empty()) return out;

  Desired stamped = d;
  stamped.UpdatedAt = Timestamp::now();
  std::vector<Change> changes;
  changes.reserve(chosen.size());
  for (auto it : chosen) {
    changes.push_back(Change{"set_desired", it->first, it->second->Desired, stamped, stamped.UpdatedAt,
                             stamped.UpdatedBy, meta});
  }
  for (auto it : chosen) {
    edit(it->first)->Desired = stamped;
  }
  auto undo = [&] {
    for (size_t i = 0; i < chosen.size(); ++i) edit(chosen[i]->first)->Desired = *changes[i].before;
  };
  if (observer) {
    if (auto r = observer->prepare(changes); !r) {
      undo();
      return lib::fail(std::move(r).error());
    }
  }
  auto saved = save();
  if (observer) observer->committed(changes, saved);
  if (!saved) {
    // All or nothing: unlike a single change, a failed bulk change is not
    // kept in memory.
    undo();
    return lib::fail(std::move(saved).error());
  }
  for (auto it : chosen) out.updated.push_back(it->first);
  return out;
}

std::shared_ptr<const Snapshot> jsonStore::Snap() {
  std::lock_guard lock(mu);
  if (snapshot) return snapshot;
  auto snap = std::make_shared<Snapshot>();
  snap->version = version;
  snap->hosts.reserve(items.size());
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (!it->second) continue;
    auto e = std::make_shared<HostEntry>();
    e->serial = it->first;
    e->host = it->second;
    e->text = keptText(it);
    if (e->text) e->etag = etagOf(*e->text);
    snap->hosts.push_back(std::move(e));
  }
  std::sort(snap->hosts.begin(), snap->hosts.end(),
            [](const auto& a, const auto& b) { return listedBefore(*a->host, *b->host); });
  snapshot = std::move(snap);
  return snapshot;
}

void jsonStore::setObserver(std::shared_ptr<ChangeObserver> o) {
  std::lock_guard lock(mu);
  observer = std::move(o);
}

void jsonStore::SetOnline(std::string_view serial, bool online, Timestamp at) {
  std::lock_guard lock(mu);
  Host* rec = edit(serial);
  if (!rec) return;
  rec->Online = online;
  rec->LastSeen = at;
  // No caller can be told of a failed save here; memory keeps the change and
  // the next successful save writes it.
  (void)save();
}

Result<void> jsonStore::Upsert(Host* h) { return UpsertAs(h, "upsert", "", ChangeMeta{}); }

Result<void> jsonStore::UpsertAs(Host* h, std::string_view action, std::string_view by, const ChangeMeta& meta) {
  if (!h || h->Identity.CertSerial.empty()) return lib::fail(errNoSerial());
  std::lock_guard lock(mu);
  std::optional<Desired> before;
  if (const Host* old = edit(h->Identity.CertSerial)) {
    h->FirstSeen = old->FirstSeen;
    before = old->Desired;
  } else if (h->FirstSeen.isZero()) {
    h->FirstSeen = Timestamp::now();
  }
  Change c{std::string(action), h->Identity.CertSerial, before, h->Desired, Timestamp::now(), std::string(by), meta};
  auto prev = items.find(h->Identity.CertSerial);
  std::optional<std::optional<Host>> old;
  if (prev != items.end()) old = prev->second;
  items.insert_or_assign(h->Identity.CertSerial, *h);
  dropKeptText(h->Identity.CertSerial);  // new, or replacing a null entry
  if (observer) {
    if (auto r = observer->prepare(std::span<const Change>(&c, 1)); !r) {
      if (old) items.insert_or_assign(h->Identity.CertSerial, std::move(*old));
      else items.erase(h->Identity.CertSerial);
      dropKeptText(h->Identity.CertSerial);
      return r;
    }
  }
  auto saved = save();
  if (observer) observer->committed(std::span<const Change>(&c, 1), saved);
  return saved;
}

}  // namespace korvane
