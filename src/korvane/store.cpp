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
  auto kept = answerText.find(serial);
  if (kept == answerText.end()) {
    auto text = it->second ? encodeHost(*it->second) : Result<std::string>(std::string("null"));
    if (!text) return TextLookup{nullptr, true};
    text->push_back('\n');
    kept = answerText.emplace_hint(kept, it->first, std::make_shared<const std::string>(std::move(*text)));
  }
  return TextLookup{kept->second, true};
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
  std::lock_guard lock(mu);
  Host* rec = edit(serial);
  if (!rec) return Lookup{};
  d.UpdatedAt = Timestamp::now();
  rec->Desired = std::move(d);
  if (auto r = save(); !r) return lib::fail(std::move(r).error());
  return Lookup{*rec, true};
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

Result<void> jsonStore::Upsert(Host* h) {
  if (!h || h->Identity.CertSerial.empty()) return lib::fail(errNoSerial());
  std::lock_guard lock(mu);
  if (const Host* old = edit(h->Identity.CertSerial)) {
    h->FirstSeen = old->FirstSeen;
  } else if (h->FirstSeen.isZero()) {
    h->FirstSeen = Timestamp::now();
  }
  items.insert_or_assign(h->Identity.CertSerial, *h);
  dropKeptText(h->Identity.CertSerial);  // new, or replacing a null entry
  return save();
}

}  // namespace korvane
