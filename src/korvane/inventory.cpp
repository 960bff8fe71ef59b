// The host record's JSON form: writing each record member by member, and
// decoding straight from the text into the records with the pull reader.
//
// Reading matches member keys exactly first and then ignoring letter case as
// Unicode simple case folding does; a repeated key decodes again into the same field; null leaves a field
// as it was (and clears RebootAt). A value of the wrong type is reported
// naming the field by its key path ("health.cpu_pct"), but only once the whole
// text has been read, since a syntax error anywhere takes precedence.

#include "korvane/inventory.h"

#include <charconv>
#include <cstring>
#include <system_error>

#include "lib/json/reader.h"

namespace korvane {

using lib::json::Kind;
using lib::json::Reader;
using lib::json::Writer;

// --- Writing ---------------------------------------------------------------

namespace {

void optText(Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.safeKey(key);
  w.string(v);
}

void optNumber(Writer& w, std::string_view key, double v) {
  if (v == 0) return;
  w.safeKey(key);
  w.number(v);
}

void writeIdentity(Writer& w, const Identity& v) {
  w.beginObject();
  w.safeKey("cert_serial");
  w.string(v.CertSerial);
  optText(w, "hostnqn", v.Hostnqn);
  optText(w, "mac", v.MAC);
  optText(w, "ek_hash", v.EKHash);
  optText(w, "starship_name", v.StarshipName);
  w.endObject();
}

void writeBinding(Writer& w, const Binding& v) {
  w.beginObject();
  optText(w, "asset_tag", v.AssetTag);
  optText(w, "switch_port", v.SwitchPort);
  optText(w, "location", v.Location);
  w.endObject();
}

void writeEnrolled(Writer& w, const Enrolled& v) {
  w.beginObject();
  optText(w, "approver", v.Approver);
  w.safeKey("at");
  w.timestamp(v.At);
  optText(w, "fingerprint", v.Fingerprint);
  w.endObject();
}

void writeVersion(Writer& w, const Version& v) {
  w.beginObject();
  optText(w, "image_version", v.ImageVersion);
  optText(w, "rootfs_digest", v.RootfsDigest);
  optText(w, "kernel", v.Kernel);
  w.endObject();
}

void writeHealth(Writer& w, const Health& v) {
  w.beginObject();
  optNumber(w, "load_avg", v.LoadAvg);
  optNumber(w, "cpu_pct", v.CPUPct);
  optNumber(w, "temp_c", v.TempC);
  optNumber(w, "mem_used_pct", v.MemUsedPct);
  optNumber(w, "tmpfs_used_pct", v.TmpfsUsedPct);
  optText(w, "nvme_root", v.NVMeRoot);
  optText(w, "auth", v.Auth);
  optText(w, "selinux", v.SELinux);
  optText(w, "chrony", v.Chrony);
  w.safeKey("kiosk_active");
  w.boolean(v.KioskActive);
  w.endObject();
}

void writeUsage(Writer& w, const Usage& v) {
  w.beginObject();
  optText(w, "kiosk_url", v.KioskURL);
  optText(w, "session_uptime", v.SessionUptime);
  if (v.ChromiumCrashes != 0) {
    w.safeKey("chromium_crashes");
    w.integer(v.ChromiumCrashes);
  }
  optText(w, "display", v.Display);
  w.endObject();
}

}  // namespace

void writeDesired(Writer& w, const Desired& d) {
  w.beginObject();
  optText(w, "target_version", d.TargetVersion);
  optText(w, "kiosk_url", d.KioskURL);
  if (d.RebootAt) {
    w.safeKey("reboot_at");
    w.timestamp(*d.RebootAt);
  }
  if (d.Drain) {
    w.safeKey("drain");
    w.boolean(true);
  }
  optText(w, "updated_by", d.UpdatedBy);
  w.safeKey("updated_at");
  w.timestamp(d.UpdatedAt);
  w.endObject();
}

void writeHost(Writer& w, const Host& h) {
  w.beginObject();
  w.safeKey("identity");
  writeIdentity(w, h.Identity);
  w.safeKey("binding");
  writeBinding(w, h.Binding);
  w.safeKey("enrolled");
  writeEnrolled(w, h.Enrolled);
  w.safeKey("version");
  writeVersion(w, h.Version);
  w.safeKey("health");
  writeHealth(w, h.Health);
  w.safeKey("usage");
  writeUsage(w, h.Usage);
  w.safeKey("desired");
  writeDesired(w, h.Desired);
  w.safeKey("first_seen");
  w.timestamp(h.FirstSeen);
  w.safeKey("last_seen");
  w.timestamp(h.LastSeen);
  w.safeKey("online");
  w.boolean(h.Online);
  w.endObject();
}

namespace {

// The members of one sub-record of a host written at the top level: each on
// its own line four spaces deep, the record closed two spaces deep, "{}"
// when it holds none; the layout the writer gives, made by direct appends.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) {}
  void key(std::string_view k) {
    if (any_) out_.append(",\n    \"", 7);
    else out_.append("\n    \"", 6);
    out_.append(k);
    out_.append("\": ", 3);
    any_ = true;
  }
  void text(std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(k);
    lib::json::appendQuoted(out_, v);
  }
  bool number(std::string_view k, double v) {
    if (v == 0) return true;
    key(k);
    return lib::json::appendNumber(out_, v);
  }
  bool time(std::string_view k, const Timestamp& t) {
    key(k);
    return quotedTime(out_, t);
  }
  void flag(std::string_view k, bool v) {
    key(k);
    if (v) out_.append("true", 4);
    else out_.append("false", 5);
  }
  void close() {
    if (any_) out_.append("\n  }", 4);
    else out_.push_back('}');
  }

  static bool quotedTime(std::string& out, const Timestamp& t) {
    out.push_back('"');
    if (!lib::appendRFC3339(out, t)) return false;
    out.push_back('"');
    return true;
  }

 private:
  std::string& out_;
  bool any_ = false;
};

}  // namespace

bool appendHostText(std::string& out, const Host& h) {
  bool ok = true;
  out.append("{\n  \"identity\": {");
  {
    const Identity& v = h.Identity;
    Members m(out);
    m.key("cert_serial");
    lib::json::appendQuoted(out, v.CertSerial);
    m.text("hostnqn", v.Hostnqn);
    m.text("mac", v.MAC);
    m.text("ek_hash", v.EKHash);
    m.text("starship_name", v.StarshipName);
    m.close();
  }
  out.append(",\n  \"binding\": {");
  {
    const Binding& v = h.Binding;
    Members m(out);
    m.text("asset_tag", v.AssetTag);
    m.text("switch_port", v.SwitchPort);
    m.text("location", v.Location);
    m.close();
  }
  out.append(",\n  \"enrolled\": {");
  {
    const Enrolled& v = h.Enrolled;
    Members m(out);
    m.text("approver", v.Approver);
    ok &= m.time("at", v.At);
    m.text("fingerprint", v.Fingerprint);
    m.close();
  }
  out.append(",\n  \"version\": {");
  {
    const Version& v = h.Version;
    Members m(out);
    m.text("image_version", v.ImageVersion);
    m.text("rootfs_digest", v.RootfsDigest);
    m.text("kernel", v.Kernel);
    m.close();
  }
  out.append(",\n  \"health\": {");
  {
    const Health& v = h.Health;
    Members m(out);
    ok &= m.number("load_avg", v.LoadAvg);
    ok &= m.number("cpu_pct", v.CPUPct);
    ok &= m.number("temp_c", v.TempC);
    ok &= m.number("mem_used_pct", v.MemUsedPct);
    ok &= m.number("tmpfs_used_pct", v.TmpfsUsedPct);
    m.text("nvme_root", v.NVMeRoot);
    m.text("auth", v.Auth);
    m.text("selinux", v.SELinux);
    m.text("chrony", v.Chrony);
    m.flag("kiosk_active", v.KioskActive);
    m.close();
  }
  out.append(",\n  \"usage\": {");
  {
    const Usage& v = h.Usage;
    Members m(out);
    m.text("kiosk_url", v.KioskURL);
    m.text("session_uptime", v.SessionUptime);
    if (v.ChromiumCrashes != 0) {
      m.key("chromium_crashes");
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf, v.ChromiumCrashes);
      out.append(buf, static_cast<size_t>(res.ptr - buf));
    }
    m.text("display", v.Display);
    m.close();
  }
  out.append(",\n  \"desired\": {");
  {
    const Desired& v = h.Desired;
    Members m(out);
    m.text("target_version", v.TargetVersion);
    m.text("kiosk_url", v.KioskURL);
    if (v.RebootAt) ok &= m.time("reboot_at", *v.RebootAt);
    if (v.Drain) m.flag("drain", true);
    m.text("updated_by", v.UpdatedBy);
    ok &= m.time("updated_at", v.UpdatedAt);
    m.close();
  }
  out.append(",\n  \"first_seen\": ");
  ok &= Members::quotedTime(out, h.FirstSeen);
  out.append(",\n  \"last_seen\": ");
  ok &= Members::quotedTime(out, h.LastSeen);
  if (h.Online) out.append(",\n  \"online\": true\n}");
  else out.append(",\n  \"online\": false\n}");
  return ok;
}

Result<std::string> encodeHost(const Host& h) {
  std::string out;
  out.reserve(2048);
  if (appendHostText(out, h)) return out;
  // The writer names what could not be written.
  Writer w;
  writeHost(w, h);
  return std::move(w).finish();
}

Result<std::string> encodeInventory(const Inventory& items) {
  // A fully populated host takes about 1.6 KB of text.
  constexpr size_t kBytesPerHost = 1792;
  Writer w;
  w.buffer().reserve(16 + items.size() * kBytesPerHost);
  w.beginObject();
  for (const auto& [serial, host] : items) {
    w.key(serial);
    if (host) writeHost(w, *host);
    else w.null();
  }
  w.endObject();
  return std::move(w).finish();
}

// --- Reading ---------------------------------------------------------------

namespace {

// The index of the field named `key`: an exact match first, else one that
// ignores letter case; -1 for a member with no field.
template <size_t N>
int matchKey(std::string_view key, const std::string_view (&names)[N]) {
  // Size and first byte rule out nearly every other name before any
  // comparison of the rest.
  for (size_t i = 0; i < N; ++i) {
    if (key.size() == names[i].size() && !key.empty() && key[0] == names[i][0] &&
        std::memcmp(key.data() + 1, names[i].data() + 1, key.size() - 1) == 0)
      return static_cast<int>(i);
  }
  for (size_t i = 0; i < N; ++i) {
    if (lib::json::keyFoldsTo(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Quotes text for an error message: quote, backslash and control bytes
// escaped so the message stays on one printable line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Whether the non-zero JSON number `t` is below 1 in magnitude, that is, the
// power of ten of its leading digit is negative.
bool belowOne(std::string_view t) {
  size_t i = t[0] == '-' ? 1 : 0;
  int64_t lead = 0;  // power of ten of the leading non-zero digit
  bool found = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (found) ++lead;
    else if (t[i] != '0') found = true;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (found) continue;
      --lead;
      if (t[i] != '0') found = true;
    }
  }
  int64_t exp = 0;
  bool negExp = false;
  if (i < t.size()) {  // 'e' or 'E'
    ++i;
    if (t[i] == '+' || t[i] == '-') negExp = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
  }
  return lead + (negExp ? -exp : exp) < 0;
}

// A field's name for error texts: the key path of the record holding it
// ("health." or "" at the top) and its own key.
struct Field {
  std::string_view prefix;
  std::string_view key;
};

// Decodes members into records, reporting type errors with the field's path
// and, inside the inventory, the serial of the host being read.
class Decoder {
 public:
  // `serial` names the host in error texts; null outside the inventory.
  Decoder(Reader& r, const std::string* serial) : r_(r), serial_(serial) {}

  void host(Host& h);
  void desiredMembers(Desired& d, std::string_view prefix);

 private:
  void wrongType(Field f, const char* want, Kind got) {
    if (r_.hasTypeError()) return;
    fieldError(f, std::string("expected ") + want + ", got " + lib::json::kindName(got));
  }
  void fieldError(Field f, const std::string& what) {
    if (r_.hasTypeError()) return;
    std::string msg = context();
    msg += "field ";
    msg.append(f.prefix).append(f.key);
    msg += ": ";
    msg += what;
    r_.typeError(std::move(msg));
  }
  std::string context() const { return serial_ ? "host " + quoted(*serial_) + ": " : std::string(); }

  void text(std::string& out, Field f);
  void number(double& out, Field f);
  void integer(int64_t& out, Field f);
  void flag(bool& out, Field f);
  enum class TimeRead { kNull, kSet, kNotSet };
  TimeRead readTime(Timestamp& out);
  void time(Timestamp& out) { readTime(out); }
  void optTime(std::optional<Timestamp>& out);
  // Reads a sub-record: members(key) is called for each member of an object;
  // null leaves the record as it is.
  template <class F>
  void record(Field f, F&& members);

  void identity(Identity& v);
  void binding(Binding& v);
  void enrolled(Enrolled& v);
  void version(Version& v);
  void health(Health& v);
  void usage(Usage& v);

  Reader& r_;
  const std::string* serial_;
};

void Decoder::text(std::string& out, Field f) {
  switch (const Kind k = r_.peek()) {
    case Kind::kString: r_.readString(out); return;
    case Kind::kNull: r_.readNull(); return;
    case Kind::kNone: return;
    default: wrongType(f, "a string", k); r_.skipValue();
  }
}

void Decoder::number(double& out, Field f) {
  switch (const Kind k = r_.peek()) {
    case Kind::kNumber: {
      std::string_view t;
      if (!r_.readNumber(t)) return;
      double v;
      if (std::from_chars(t.data(), t.data() + t.size(), v).ec != std::errc()) {
        // Out of range: too small to tell from zero reads as zero, too large
        // is refused.
        if (!belowOne(t)) {
          fieldError(f, "number " + std::string(t) + " is out of range for a 64-bit float");
          return;
        }
        v = t[0] == '-' ? -0.0 : 0.0;
      }
      out = v;
      return;
    }
    case Kind::kNull: r_.readNull(); return;
    case Kind::kNone: return;
    default: wrongType(f, "a number", k); r_.skipValue();
  }
}

void Decoder::integer(int64_t& out, Field f) {
  switch (const Kind k = r_.peek()) {
    case Kind::kNumber: {
      std::string_view t;
      if (!r_.readNumber(t)) return;
      if (t.find_first_of(".eE") != std::string_view::npos) {
        fieldError(f, "expected an integer, got " + std::string(t));
        return;
      }
      int64_t v;
      const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
      if (res.ec != std::errc()) {
        fieldError(f, "number " + std::string(t) + " is out of range for a 64-bit integer");
        return;
      }
      out = v;
      return;
    }
    case Kind::kNull: r_.readNull(); return;
    case Kind::kNone: return;
    default: wrongType(f, "an integer", k); r_.skipValue();
  }
}

void Decoder::flag(bool& out, Field f) {
  switch (const Kind k = r_.peek()) {
    case Kind::kBool: r_.readBool(out); return;
    case Kind::kNull: r_.readNull(); return;
    case Kind::kNone: return;
    default: wrongType(f, "a boolean", k); r_.skipValue();
  }
}

Decoder::TimeRead Decoder::readTime(Timestamp& out) {
  std::string_view text;
  switch (r_.peek()) {
    case Kind::kNull: r_.readNull(); return TimeRead::kNull;
    case Kind::kNone: return TimeRead::kNotSet;
    case Kind::kString:
      if (!r_.readRawString(text)) return TimeRead::kNotSet;
      break;
    default: {
      // Not a string: the time parser refuses the value's JSON text itself,
      // which no JSON value other than a string can make a date-time of.
      const size_t from = r_.offset();
      r_.skipValue();
      if (r_.failed()) return TimeRead::kNotSet;
      text = r_.textSince(from);
      break;
    }
  }
  auto t = lib::parseRFC3339(text);
  if (!t) {
    if (!r_.hasTypeError()) r_.typeError(context() + t.error().message());
    return TimeRead::kNotSet;
  }
  out = *t;
  return TimeRead::kSet;
}

void Decoder::optTime(std::optional<Timestamp>& out) {
  Timestamp t;
  switch (readTime(t)) {
    case TimeRead::kNull: out.reset(); break;
    case TimeRead::kSet: out = t; break;
    case TimeRead::kNotSet: break;
  }
}

template <class F>
void Decoder::record(Field f, F&& members) {
  switch (const Kind k = r_.peek()) {
    case Kind::kObject: r_.object(members); return;
    case Kind::kNull: r_.readNull(); return;
    case Kind::kNone: return;
    default: wrongType(f, "an object", k); r_.skipValue();
  }
}

constexpr std::string_view kIdentityKeys[] = {"cert_serial", "hostnqn", "mac", "ek_hash", "starship_name"};

void Decoder::identity(Identity& v) {
  constexpr std::string_view p = "identity.";
  record({"", "identity"}, [&](std::string_view key) {
    switch (matchKey(key, kIdentityKeys)) {
      case 0: text(v.CertSerial, {p, "cert_serial"}); break;
      case 1: text(v.Hostnqn, {p, "hostnqn"}); break;
      case 2: text(v.MAC, {p, "mac"}); break;
      case 3: text(v.EKHash, {p, "ek_hash"}); break;
      case 4: text(v.StarshipName, {p, "starship_name"}); break;
      default: r_.skipValue();
    }
  });
}

constexpr std::string_view kBindingKeys[] = {"asset_tag", "switch_port", "location"};

void Decoder::binding(Binding& v) {
  constexpr std::string_view p = "binding.";
  record({"", "binding"}, [&](std::string_view key) {
    switch (matchKey(key, kBindingKeys)) {
      case 0: text(v.AssetTag, {p, "asset_tag"}); break;
      case 1: text(v.SwitchPort, {p, "switch_port"}); break;
      case 2: text(v.Location, {p, "location"}); break;
      default: r_.skipValue();
    }
  });
}

constexpr std::string_view kEnrolledKeys[] = {"approver", "at", "fingerprint"};

void Decoder::enrolled(Enrolled& v) {
  constexpr std::string_view p = "enrolled.";
  record({"", "enrolled"}, [&](std::string_view key) {
    switch (matchKey(key, kEnrolledKeys)) {
      case 0: text(v.Approver, {p, "approver"}); break;
      case 1: time(v.At); break;
      case 2: text(v.Fingerprint, {p, "fingerprint"}); break;
      default: r_.skipValue();
    }
  });
}

constexpr std::string_view kVersionKeys[] = {"image_version", "rootfs_digest", "kernel"};

void Decoder::version(Version& v) {
  constexpr std::string_view p = "version.";
  record({"", "version"}, [&](std::string_view key) {
    switch (matchKey(key, kVersionKeys)) {
      case 0: text(v.ImageVersion, {p, "image_version"}); break;
      case 1: text(v.RootfsDigest, {p, "rootfs_digest"}); break;
      case 2: text(v.Kernel, {p, "kernel"}); break;
      default: r_.skipValue();
    }
  });
}

constexpr std::string_view kHealthKeys[] = {"load_avg", "cpu_pct", "temp_c", "mem_used_pct", "tmpfs_used_pct",
                                            "nvme_root", "auth", "selinux", "chrony", "kiosk_active"};

void Decoder::health(Health& v) {
  constexpr std::string_view p = "health.";
  record({"", "health"}, [&](std::string_view key) {
    switch (matchKey(key, kHealthKeys)) {
      case 0: number(v.LoadAvg, {p, "load_avg"}); break;
      case 1: number(v.CPUPct, {p, "cpu_pct"}); break;
      case 2: number(v.TempC, {p, "temp_c"}); break;
      case 3: number(v.MemUsedPct, {p, "mem_used_pct"}); break;
      case 4: number(v.TmpfsUsedPct, {p, "tmpfs_used_pct"}); break;
      case 5: text(v.NVMeRoot, {p, "nvme_root"}); break;
      case 6: text(v.Auth, {p, "auth"}); break;
      case 7: text(v.SELinux, {p, "selinux"}); break;
      case 8: text(v.Chrony, {p, "chrony"}); break;
      case 9: flag(v.KioskActive, {p, "kiosk_active"}); break;
      default: r_.skipValue();
    }
  });
}

constexpr std::string_view kUsageKeys[] = {"kiosk_url", "session_uptime", "chromium_crashes", "display"};

void Decoder::usage(Usage& v) {
  constexpr std::string_view p = "usage.";
  record({"", "usage"}, [&](std::string_view key) {
    switch (matchKey(key, kUsageKeys)) {
      case 0: text(v.KioskURL, {p, "kiosk_url"}); break;
      case 1: text(v.SessionUptime, {p, "session_uptime"}); break;
      case 2: integer(v.ChromiumCrashes, {p, "chromium_crashes"}); break;
      case 3: text(v.Display, {p, "display"}); break;
      default: r_.skipValue();
    }
  });
}

constexpr std::string_view kDesiredKeys[] = {"target_version", "kiosk_url", "reboot_at",
                                             "drain", "updated_by", "updated_at"};

void Decoder::desiredMembers(Desired& d, std::string_view p) {
  r_.object([&](std::string_view key) {
    switch (matchKey(key, kDesiredKeys)) {
      case 0: text(d.TargetVersion, {p, "target_version"}); break;
      case 1: text(d.KioskURL, {p, "kiosk_url"}); break;
      case 2: optTime(d.RebootAt); break;
      case 3: flag(d.Drain, {p, "drain"}); break;
      case 4: text(d.UpdatedBy, {p, "updated_by"}); break;
      case 5: time(d.UpdatedAt); break;
      default: r_.skipValue();
    }
  });
}

constexpr std::string_view kHostKeys[] = {"identity", "binding", "enrolled", "version",   "health",
                                          "usage",    "desired", "first_seen", "last_seen", "online"};

void Decoder::host(Host& h) {
  r_.object([&](std::string_view key) {
    switch (matchKey(key, kHostKeys)) {
      case 0: identity(h.Identity); break;
      case 1: binding(h.Binding); break;
      case 2: enrolled(h.Enrolled); break;
      case 3: version(h.Version); break;
      case 4: health(h.Health); break;
      case 5: usage(h.Usage); break;
      case 6: {
        const Kind k = r_.peek();
        if (k == Kind::kObject) desiredMembers(h.Desired, "desired.");
        else if (k == Kind::kNull) r_.readNull();
        else if (k != Kind::kNone) {
          wrongType({"", "desired"}, "an object", k);
          r_.skipValue();
        }
        break;
      }
      case 7: time(h.FirstSeen); break;
      case 8: time(h.LastSeen); break;
      case 9: flag(h.Online, {"", "online"}); break;
      default: r_.skipValue();
    }
  });
}

// Records a type error for a value that should be an object and is not,
// and skips it, so that its syntax is still checked. `expected` says what
// should have been there.
void notAnObject(Reader& r, const std::string& expected, Kind got) {
  r.typeError("expected " + expected + ", got " + lib::json::kindName(got));
  r.skipValue();
}

std::unexpected<Error> eof() { return lib::fail("EOF", lib::errc::kEOF); }

}  // namespace

namespace {

// One member of the inventory object: its host (or null) handed to `onEntry`.
void inventoryMember(Reader& r, std::string& serial, std::string_view key, const InventorySink& onEntry) {
  serial.assign(key);
  switch (const Kind hk = r.peek()) {
    case Kind::kObject: {
      std::optional<Host> h(std::in_place);
      Decoder(r, &serial).host(*h);
      onEntry(serial, std::move(h), r.offset());
      break;
    }
    case Kind::kNull:
      r.readNull();
      onEntry(serial, std::nullopt, r.offset());
      break;
    case Kind::kNone: break;
    default: notAnObject(r, "an object for host " + quoted(serial), hk);
  }
}

}  // namespace

Result<void> decodeInventoryEach(std::string_view text, const InventorySink& onEntry) {
  Reader r(text);
  if (r.atEnd()) return eof();
  std::string serial;
  switch (const Kind k = r.peek()) {
    case Kind::kNull: r.readNull(); break;
    case Kind::kNone: break;
    case Kind::kObject:
      r.object([&](std::string_view key) { inventoryMember(r, serial, key, onEntry); });
      break;
    default: notAnObject(r, "an object of hosts at the top level", k);
  }
  r.expectEnd();
  return r.status();
}

Result<void> decodeInventoryPiece(std::string_view piece, bool opens, bool closes, const InventorySink& onEntry) {
  Reader r(piece);
  std::string serial;
  r.objectPiece([&](std::string_view key) { inventoryMember(r, serial, key, onEntry); }, opens, closes);
  if (closes) r.expectEnd();
  return r.status();
}

Result<Inventory> decodeInventory(std::string_view text) {
  Inventory items;
  auto r = decodeInventoryEach(text, [&](std::string_view serial, std::optional<Host>&& h, size_t) {
    // A file written by the service lists serials in order, so a new key
    // usually goes at the end of the map. A repeated serial starts over: the
    // later entry replaces the earlier.
    if (items.empty() || items.rbegin()->first < serial) {
      items.emplace_hint(items.end(), std::string(serial), std::move(h));
    } else {
      items.insert_or_assign(std::string(serial), std::move(h));
    }
  });
  if (!r) return lib::fail(std::move(r).error());
  return items;
}

Result<Host> decodeHost(std::string_view text) {
  Reader r(text);
  if (r.atEnd()) return eof();
  Host h;
  switch (const Kind k = r.peek()) {
    case Kind::kObject: Decoder(r, nullptr).host(h); break;
    case Kind::kNull: r.readNull(); break;
    case Kind::kNone: break;
    default: notAnObject(r, "a host object at the top level", k);
  }
  r.expectEnd();
  if (auto s = r.status(); !s) return lib::fail(s.error());
  return h;
}

Result<Desired> decodeDesired(std::string_view input, bool final, size_t* consumed) {
  Reader r(input, final);
  if (r.atEnd()) return eof();
  Desired d;
  switch (const Kind k = r.peek()) {
    case Kind::kObject: Decoder(r, nullptr).desiredMembers(d, ""); break;
    case Kind::kNull: r.readNull(); break;
    case Kind::kNone: break;
    default: notAnObject(r, "an object at the top level", k);
  }
  if (auto s = r.status(); !s) return lib::fail(s.error());
  if (consumed) *consumed = r.offset();
  return d;
}

}  // namespace korvane
