// The host record's JSON form: the exact text written for a host and for the
// inventory file, and each reading rule (key matching, repeated keys, null,
// types, timestamps, end of input, the desired-state body's first value).

#include "korvane/inventory.h"

#include <cmath>

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <random>

namespace korvane {
namespace {

using namespace std::string_view_literals;

// A text that does not parse is recorded as a failure, but the helper still returns a zero
// timestamp so the calling test runs on. Look for the failure reported here first when a later
// comparison against an expected time looks odd.
Timestamp ts(std::string_view text) {
  auto t = lib::parseRFC3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Timestamp{});
}

// Gives every member that kFullHostText lists a non-empty value, so nothing is left out when it is
// written. The two must be changed together. The values are picked to exercise the writer: angle
// brackets, an ampersand and quotes need escaping, 1e-7 needs an exponent, and the times carry
// fractions and offsets.
Host fullHost() {
  Host h;
  // These braced lists fill members by position, and most of the members are strings. Swapping two
  // string members in the struct would still compile and would put the values under the wrong
  // keys, which the comparison with kFullHostText then shows.
  h.Identity = {"a1b2c3d4e5f60001", "nqn.2014-08.org.example:kiosk:a1b2c3d4e5f60001", "de:ad:be:ef:00:01",
                "sha256:9f86d081884c7d65", "comet-beacon-54"};
  h.Binding = {"KIOSK-0001", "sw1/12", "Foyer <east>"};
  h.Enrolled = {"seed", ts("2026-07-01T02:24:57.123456789Z"), "amber-castle-river-delta-orbit-nova"};
  h.Version = {"0.5.0", "sha256:e3b0c44298fc1c14", "5.14.0-687.10.1.el9_8.0.1.x86_64"};
  h.Health = {0.42, 7, 44.5, 31, 1e-7, "ok", "up", "enforcing", "synced", true};
  h.Usage = {"http://boot.lab.example/kiosk/?a=1&b=2", "3h 12m", 3, "1920x1080"};
  h.Desired.TargetVersion = "0.5.0";
  h.Desired.KioskURL = "http://boot.lab.example/kiosk/";
  h.Desired.RebootAt = ts("2026-07-04T02:24:57.5+02:00");
  h.Desired.Drain = true;
  h.Desired.UpdatedBy = "ops \"admin\"";
  h.Desired.UpdatedAt = ts("2026-07-03T10:00:00Z");
  h.FirstSeen = ts("2026-07-01T02:24:57Z");
  h.LastSeen = ts("2026-07-04T02:24:42-05:00");
  h.Online = true;
  return h;
}

constexpr std::string_view kFullHostText = R"({
  "identity": {
    "cert_serial": "a1b2c3d4e5f60001",
    "hostnqn": "nqn.2014-08.org.example:kiosk:a1b2c3d4e5f60001",
    "mac": "de:ad:be:ef:00:01",
    "ek_hash": "sha256:9f86d081884c7d65",
    "starship_name": "comet-beacon-54"
  },
  "binding": {
    "asset_tag": "KIOSK-0001",
    "switch_port": "sw1/12",
    "location": "Foyer \u003ceast\u003e"
  },
  "enrolled": {
    "approver": "seed",
    "at": "2026-07-01T02:24:57.123456789Z",
    "fingerprint": "amber-castle-river-delta-orbit-nova"
  },
  "version": {
    "image_version": "0.5.0",
    "rootfs_digest": "sha256:e3b0c44298fc1c14",
    "kernel": "5.14.0-687.10.1.el9_8.0.1.x86_64"
  },
  "health": {
    "load_avg": 0.42,
    "cpu_pct": 7,
    "temp_c": 44.5,
    "mem_used_pct": 31,
    "tmpfs_used_pct": 1e-7,
    "nvme_root": "ok",
    "auth": "up",
    "selinux": "enforcing",
    "chrony": "synced",
    "kiosk_active": true
  },
  "usage": {
    "kiosk_url": "http://boot.lab.example/kiosk/?a=1\u0026b=2",
    "session_uptime": "3h 12m",
    "chromium_crashes": 3,
    "display": "1920x1080"
  },
  "desired": {
    "target_version": "0.5.0",
    "kiosk_url": "http://boot.lab.example/kiosk/",
    "reboot_at": "2026-07-04T02:24:57.5+02:00",
    "drain": true,
    "updated_by": "ops \"admin\"",
    "updated_at": "2026-07-03T10:00:00Z"
  },
  "first_seen": "2026-07-01T02:24:57Z",
  "last_seen": "2026-07-04T02:24:42-05:00",
  "online": true
})";

// Shows which members disappear when empty. Empty strings, zero numbers, an absent reboot_at and a
// false drain are left out, while kiosk_active and online are written even when false. Zero times
// are written as year 1, and a group with nothing to show stays as {}.
constexpr std::string_view kSerialOnlyText = R"({
  "identity": {
    "cert_serial": "a1b2c3d4e5f60001"
  },
  "binding": {},
  "enrolled": {
    "at": "0001-01-01T00:00:00Z"
  },
  "version": {},
  "health": {
    "kiosk_active": false
  },
  "usage": {},
  "desired": {
    "updated_at": "0001-01-01T00:00:00Z"
  },
  "first_seen": "0001-01-01T00:00:00Z",
  "last_seen": "0001-01-01T00:00:00Z",
  "online": false
})";

// --- Writing ---------------------------------------------------------------

TEST(InventoryWrite, HostWithOnlyCertSerial) {
  Host h;
  h.Identity.CertSerial = "a1b2c3d4e5f60001";
  EXPECT_EQ(*encodeHost(h), kSerialOnlyText);
}

TEST(InventoryWrite, FullyPopulatedHostInFieldOrder) {
  EXPECT_EQ(*encodeHost(fullHost()), kFullHostText);
}

TEST(InventoryWrite, FullyPopulatedHostReadsBackUnchanged) {
  const Host h = fullHost();
  auto back = decodeHost(*encodeHost(h));
  ASSERT_TRUE(back) << back.error().message();
  // Timestamps that name the same instant compare equal even if their offsets differ, so this
  // check alone would miss a lost offset. The text comparison and the check for 7200 (two hours of
  // 3600 seconds) cover that.
  EXPECT_EQ(*back, h);
  // Offsets are kept, not only instants: the text is the same again.
  EXPECT_EQ(*encodeHost(*back), kFullHostText);
  EXPECT_EQ(back->Desired.RebootAt->offsetSeconds, 7200);
  EXPECT_EQ(back->Usage.KioskURL, "http://boot.lab.example/kiosk/?a=1&b=2");
}

// Three kinds of value have no valid text: a NaN, a zone offset of a full day (24 * 3600 = 86400
// seconds), and a time past year 9999. Each must come back as an error instead of as malformed
// output.
TEST(InventoryWrite, FailsOnValuesThatCannotBeWritten) {
  Host nan = fullHost();
  nan.Health.TempC = std::nan("");
  auto r = encodeHost(nan);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("NaN"), std::string::npos) << r.error().message();

  Host far = fullHost();
  far.Desired.RebootAt->offsetSeconds = 24 * 3600;
  EXPECT_FALSE(encodeHost(far));

  // One host that cannot be written fails the whole inventory; the entry is not dropped or written
  // in part.
  Inventory items{{"a", far}};
  EXPECT_FALSE(encodeInventory(items));

  Desired d;
  // One second after the last moment of year 9999 falls in year 10000, which the four-digit year
  // of RFC 3339 cannot express.
  d.UpdatedAt.unixSeconds = ts("9999-12-31T23:59:59Z").unixSeconds + 1;
  lib::json::Writer w;
  // writeDesired reports nothing itself. The writer remembers the failure and hands it over in
  // finish(), so a caller has to check that result.
  writeDesired(w, d);
  EXPECT_FALSE(std::move(w).finish());
}

// encodeHost writes the text by direct appends; it must be what the writer
// lays out for the same record, whichever members are empty, and fail where
// the writer fails, with the writer's error.
TEST(InventoryWrite, HostTextIsTheWritersLayout) {
  // The fixed seed makes each run build the same 2000 hosts, so the index printed on a mismatch is
  // enough to find the host again. Braced lists are evaluated left to right, which keeps the order
  // of the draws fixed too. Adding or removing a draw changes all the hosts after it.
  std::mt19937 rng(11);
  // About one draw in three gives an empty string or a zero. This mixes present and omitted
  // members within a group, which is where commas and line breaks could go wrong in text built by
  // direct appends.
  auto maybe = [&](std::string v) { return rng() % 3 == 0 ? std::string() : v; };
  auto num = [&](double v) { return rng() % 3 == 0 ? 0.0 : v; };
  // The reference side of the comparison: the same record sent through the general writer, either
  // as the finished text or as the writer's error.
  auto viaWriter = [](const Host& h) {
    lib::json::Writer w;
    writeHost(w, h);
    return std::move(w).finish();
  };
  for (int i = 0; i < 2000; ++i) {
    Host h = fullHost();
    // The strings together cover the escaping cases: markup characters, quotes, the line separator
    // U+2028, a backslash, a control byte and, in the kernel text, a byte that is not valid UTF-8.
    h.Identity = {maybe("s<" + std::to_string(i) + ">"), maybe("nqn:\"q\""), maybe("de:ad"), maybe("ek\u2028"),
                  maybe("name\\x")};
    h.Binding = {maybe("tag&"), maybe("sw/1"), maybe("\x01loc")};
    h.Enrolled.Approver = maybe("a");
    h.Enrolled.Fingerprint = maybe("f");
    h.Version = {maybe("1"), maybe("d"), maybe("k\xff")};
    // The numbers reach the edges of the formatting: 0.1 * i often has a long decimal form, -1e-7
    // and 1e21 are very small and very large, and 5e-324 is the smallest positive double.
    h.Health = {num(0.1 * i), num(-1e-7), num(1e21), num(44), num(5e-324), maybe("ok"), maybe("up"), maybe("e"),
                maybe("s"), rng() % 2 == 0};
    // The remainder is 0, 1 or 2, so the crash count is -1, 0 or 1. Only zero counts as empty; a
    // negative count must still be written.
    h.Usage = {maybe("http://k/?a=1&b=2"), maybe("3h"), static_cast<int64_t>(rng() % 3) - 1, maybe("1x1")};
    h.Desired.TargetVersion = maybe("0.5");
    h.Desired.KioskURL = maybe("u");
    if (rng() % 2) h.Desired.RebootAt.reset();
    h.Desired.Drain = rng() % 2;
    h.Desired.UpdatedBy = maybe("alice");
    h.Online = rng() % 2;
    auto want = viaWriter(h);
    ASSERT_TRUE(want);
    ASSERT_EQ(*encodeHost(h), *want) << i;
  }
  int spoilt = 0;
  // Each function breaks one field of an otherwise good host, so the error can have only one
  // cause. Lambdas without captures convert to plain function pointers, which lets them share one
  // list.
  for (auto spoil : std::initializer_list<void (*)(Host&)>{
           [](Host& h) { h.Health.CPUPct = std::nan(""); },
           [](Host& h) { h.Health.LoadAvg = -std::numeric_limits<double>::infinity(); },
           [](Host& h) { h.Desired.RebootAt->offsetSeconds = 24 * 3600; },
           [](Host& h) {
             // Parsing gives the last second of year 9999, and the addition then steps over the
             // limit.
             h.LastSeen = ts("9999-12-31T23:59:59Z");
             h.LastSeen.unixSeconds += 1;
           }}) {
    Host h = fullHost();
    spoil(h);
    auto got = encodeHost(h);
    auto want = viaWriter(h);
    // The counter goes into the trace, so a failure names the spoiling function by its place in
    // the list, starting at 1.
    SCOPED_TRACE(++spoilt);
    ASSERT_FALSE(want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want.error().message());
  }
}

TEST(InventoryWrite, InventoryFileLayout) {
  EXPECT_EQ(*encodeInventory({}), "{}");

  Host b;
  b.Identity.CertSerial = "b";
  // Given out of order on purpose: the expected text has "a" before "b", so the file is ordered by
  // key and not by insertion. An entry without a record is written as null, and the keys are
  // escaped like other strings.
  Inventory items{{"b", b}, {"a", std::nullopt}, {"c<", std::nullopt}};
  std::string hostText = *encodeHost(b);
  // The host's own lines move one level in.
  std::string indented;
  // Two spaces go in after each line break but not before the first line, because the host's
  // opening brace follows its key on the same line.
  for (char c : hostText) {
    indented += c;
    if (c == '\n') indented += "  ";
  }
  EXPECT_EQ(*encodeInventory(items), "{\n  \"a\": null,\n  \"b\": " + indented + ",\n  \"c\\u003c\": null\n}");
}

// --- Reading: the host and desired-state members -----------------------------

Desired desired(std::string_view body) {
  auto d = decodeDesired(body, true);
  EXPECT_TRUE(d) << body << ": " << d.error().message();
  return d.value_or(Desired{});
}

// Gives the message of a body that must be refused, or an empty string if it was accepted. Many
// callers test it with rfind(prefix, 0) == 0, which means "starts with": a search from position 0
// backwards can match only there.
std::string desiredError(std::string_view body) {
  auto d = decodeDesired(body, true);
  EXPECT_FALSE(d) << body;
  return d ? std::string() : d.error().message();
}

Host host(std::string_view text) {
  auto h = decodeHost(text);
  EXPECT_TRUE(h) << text << ": " << h.error().message();
  return h.value_or(Host{});
}

TEST(InventoryRead, MatchesKeysIgnoringLetterCase) {
  EXPECT_EQ(desired(R"({"TARGET_VERSION": "1.0"})").TargetVersion, "1.0");
  EXPECT_EQ(desired(R"({"Target_Version": "1.0"})").TargetVersion, "1.0");
  EXPECT_EQ(desired(R"({"kiosk_URL": "u", "DRAIN": true})").KioskURL, "u");
  // Only letter case is forgiven. A hyphen in place of the underscore, or a trailing space, makes
  // an unknown key, which is skipped without an error and leaves the field empty.
  EXPECT_EQ(desired(R"({"target-version": "1.0"})").TargetVersion, "");
  EXPECT_EQ(desired(R"({"target_version ": "1.0"})").TargetVersion, "");
  // A key spelled with escapes is matched after decoding.
  EXPECT_EQ(desired(R"({"target\u005fversion": "1.0"})").TargetVersion, "1.0");
  Host h = host(R"({"HEALTH": {"Cpu_Pct": 5}, "Identity": {"CERT_SERIAL": "x"}})");
  EXPECT_EQ(h.Health.CPUPct, 5);
  EXPECT_EQ(h.Identity.CertSerial, "x");
}

// Letter case is ignored as Unicode simple case folding ignores it, in the
// request body and the inventory file alike: U+017F folds to s, the Kelvin
// sign to k, whether written raw or as an escape.
TEST(InventoryRead, MatchesKeysUnderUnicodeSimpleCaseFolding) {
  // The bytes C5 BF are U+017F in UTF-8, and E2 84 AA further down are the Kelvin sign. Both the
  // raw and the escaped spelling must lead to the same field.
  EXPECT_EQ(desired("{\"target_ver\xC5\xBFion\": \"x\"}").TargetVersion, "x");
  EXPECT_EQ(desired(R"({"target_ver\u017fion": "x"})").TargetVersion, "x");
  EXPECT_EQ(desired(R"({"\u212Aiosk_url": "y"})").KioskURL, "y");
  EXPECT_EQ(desired("{\"\xE2\x84\xAAiosk_url\": \"y\"}").KioskURL, "y");
  // Neither is any other letter: the Kelvin sign is no s.
  EXPECT_EQ(desired(R"({"target_ver\u212Aion": "x"})").TargetVersion, "");

  // Folding has to work at each level below the serial: group names, their members and the nested
  // desired record. The member that folds to "kiosk" is no known field, so its number is skipped
  // and not refused.
  auto items = decodeInventory(R"({"s1": {"identity": {"cert_\u017ferial": "s1"},
    "\u212Aiosk": 1, "u\u017fage": {"\u212Aiosk_url": "u"},
    "health": {"\u212Aiosk_active": true}, "de\u017fired": {"target_ver\u017fion": "t"}}})");
  ASSERT_TRUE(items) << items.error().message();
  const Host& h = *items->at("s1");
  EXPECT_EQ(h.Identity.CertSerial, "s1");
  EXPECT_EQ(h.Usage.KioskURL, "u");
  EXPECT_TRUE(h.Health.KioskActive);
  EXPECT_EQ(h.Desired.TargetVersion, "t");
}

TEST(InventoryRead, SkipsUnknownMembersButChecksThem) {
  Desired d = desired(R"({"foo": {"bar": [1, "two", null, {"x": [true]}]}, "drain": true})");
  EXPECT_TRUE(d.Drain);
  // A skipped value still has to be well formed: the trailing comma here, and the raw control byte
  // in the next case, fail the whole body although nobody uses "foo".
  EXPECT_EQ(desiredError(R"({"foo": [1,], "drain": true})").rfind("syntax error", 0), 0u);
  EXPECT_EQ(desiredError(R"({"foo": "a)" "\x01" R"(", "drain": true})").rfind("syntax error", 0), 0u);
}

// A repeated group is merged into what was read before. The second "health" changes only cpu_pct
// from 1 to 2 and leaves auth and kiosk_active alone. Host entries of the inventory file behave
// differently: there a repeated serial starts from an empty record.
TEST(InventoryRead, RepeatedKeysDecodeAgainInDocumentOrder) {
  EXPECT_EQ(desired(R"({"target_version": "a", "TARGET_VERSION": "b"})").TargetVersion, "b");
  Host h = host(R"({
    "health": {"cpu_pct": 1, "auth": "up", "kiosk_active": true},
    "health": {"cpu_pct": 2},
    "desired": {"target_version": "v1", "drain": true},
    "desired": {"kiosk_url": "u"},
    "online": true, "online": false
  })");
  EXPECT_EQ(h.Health.CPUPct, 2);
  EXPECT_EQ(h.Health.Auth, "up");
  EXPECT_TRUE(h.Health.KioskActive);
  EXPECT_EQ(h.Desired.TargetVersion, "v1");
  EXPECT_TRUE(h.Desired.Drain);
  EXPECT_EQ(h.Desired.KioskURL, "u");
  EXPECT_FALSE(h.Online);
}

TEST(InventoryRead, NullLeavesFieldsAsTheyWere) {
  // Most pairs set a value first and then give null, so a reader that reset fields on null would
  // be caught. It holds for whole groups as well as for single members, and a null that comes
  // first leaves the default in place.
  const Host h = host(R"({
    "identity": {"cert_serial": "s"}, "identity": {"cert_serial": null},
    "health": {"cpu_pct": 3, "kiosk_active": true}, "health": {"cpu_pct": null, "kiosk_active": null},
    "usage": {"chromium_crashes": 4}, "usage": {"chromium_crashes": null},
    "binding": {"location": "Foyer"}, "binding": null,
    "desired": {"updated_at": "2026-01-01T00:00:00Z"}, "desired": null, "desired": {"updated_at": null},
    "first_seen": "2026-01-02T00:00:00Z", "first_seen": null,
    "online": true, "online": null,
    "version": null, "enrolled": {"at": null}
  })");
  EXPECT_EQ(h.Identity.CertSerial, "s");
  EXPECT_EQ(h.Health.CPUPct, 3);
  EXPECT_TRUE(h.Health.KioskActive);
  EXPECT_EQ(h.Usage.ChromiumCrashes, 4);
  EXPECT_EQ(h.Binding.Location, "Foyer");
  EXPECT_EQ(h.Desired.UpdatedAt, ts("2026-01-01T00:00:00Z"));
  EXPECT_EQ(h.FirstSeen, ts("2026-01-02T00:00:00Z"));
  EXPECT_TRUE(h.Online);
  EXPECT_TRUE(h.Enrolled.At.isZero());

  // Null makes the optional reboot time absent.
  EXPECT_FALSE(desired(R"({"reboot_at": "2026-07-04T02:24:57Z", "reboot_at": null})").RebootAt);
  EXPECT_TRUE(desired(R"({"reboot_at": null, "reboot_at": "2026-07-04T02:24:57Z"})").RebootAt);
}

TEST(InventoryRead, DecodesTextEscapes) {
  const Desired d = desired(R"({"kiosk_url": "http://x/?a=1\u0026b=\"2\"\n\ud83d\ude00\ud800", "updated_by": "a\/b"})");
  EXPECT_EQ(d.KioskURL, "http://x/?a=1&b=\"2\"\n\xf0\x9f\x98\x80\xef\xbf\xbd");
  EXPECT_EQ(d.UpdatedBy, "a/b");
  // Each invalid byte gets its own replacement character, so two bad bytes become two of them. Bad
  // UTF-8 is tolerated in this way, while a raw control character such as the tab below is a
  // syntax error.
  EXPECT_EQ(desired("{\"kiosk_url\": \"bad \xff\xfe byte\"}").KioskURL, "bad \xef\xbf\xbd\xef\xbf\xbd byte");
  EXPECT_EQ(desiredError("{\"kiosk_url\": \"raw\ttab\"}").rfind("syntax error", 0), 0u);
}

TEST(InventoryRead, ReadsTimestampsWithTheirOffsets) {
  const Desired d = desired(R"({"reboot_at": "2026-07-04T02:24:57.5+02:00", "updated_at": "2026-07-04T00:00:00+00:00"})");
  ASSERT_TRUE(d.RebootAt);
  EXPECT_EQ(d.RebootAt->offsetSeconds, 7200);
  // 02:24:57.5 at +02:00 is 00:24:57.5 in UTC. Equality goes by the instant, which is why the
  // offset has its own check above. An offset of +00:00 reads as 0 and is written back as "Z".
  EXPECT_EQ(*d.RebootAt, ts("2026-07-04T00:24:57.5Z"));
  EXPECT_EQ(d.UpdatedAt.offsetSeconds, 0);
  lib::json::Writer w;
  writeDesired(w, d);
  EXPECT_EQ(*std::move(w).finish(),
            "{\n  \"reboot_at\": \"2026-07-04T02:24:57.5+02:00\",\n  \"updated_at\": \"2026-07-04T00:00:00Z\"\n}");
}

TEST(InventoryRead, RefusesBadTimestampsWithTheTimeParsersText) {
  struct Case {
    std::string_view body, message;
  };
  // A value that is not a string does not give the usual "expected a string" error here. Its raw
  // text goes to the time parser and is quoted in the message, with quotes and backslashes
  // escaped. Where an expected text ends in a colon and a space, the parser's reason is left open.
  const Case cases[] = {
      {R"({"reboot_at": "2026-13-01T00:00:00Z"})", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {R"({"reboot_at": "2026-01-01T00:00:00+24:00"})",
       R"(parsing time "2026-01-01T00:00:00+24:00": time zone offset out of range)"},
      // Escapes are not decoded inside a timestamp: the raw text is refused.
      {R"({"reboot_at": "2026-01-01T00:00:00\u005a"})", R"(parsing time "2026-01-01T00:00:00\\u005a": )"},
      {R"({"updated_at": 1767225600})", R"(parsing time "1767225600": )"},
      {R"({"reboot_at": true})", R"(parsing time "true": )"},
      {R"({"reboot_at": {"t": "x"}})", R"(parsing time "{\"t\": \"x\"}": )"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desiredError(c.body).rfind(c.message, 0), 0u) << c.body << " -> " << desiredError(c.body);
  }
}

TEST(InventoryRead, ChromiumCrashesTakesOnlyWholeNumbers) {
  EXPECT_EQ(host(R"({"usage": {"chromium_crashes": 12}})").Usage.ChromiumCrashes, 12);
  EXPECT_EQ(host(R"({"usage": {"chromium_crashes": -3}})").Usage.ChromiumCrashes, -3);
  EXPECT_EQ(host(R"({"usage": {"chromium_crashes": 9223372036854775807}})").Usage.ChromiumCrashes, INT64_MAX);
  EXPECT_EQ(host(R"({"usage": {"chromium_crashes": -9223372036854775808}})").Usage.ChromiumCrashes, INT64_MIN);
  // The spelling decides, not the value: 1.0 and 1e2 are whole numbers but are refused for their
  // fraction or exponent. The two long numbers lie one beyond each end of the 64-bit range, and a
  // number in quotes is a string.
  for (auto value : {"1.0"sv, "1e2"sv, "0.5"sv, "9223372036854775808"sv, "-9223372036854775809"sv, "\"3\""sv}) {
    auto h = decodeHost(R"({"usage": {"chromium_crashes": )" + std::string(value) + "}}");
    ASSERT_FALSE(h) << value;
    EXPECT_NE(h.error().message().find("usage.chromium_crashes"), std::string::npos) << h.error().message();
  }
}

TEST(InventoryRead, FloatsFromAnyNumber) {
  const Host h = host(
      R"({"health": {"load_avg": 1E2, "cpu_pct": -0.5e-1, "temp_c": 12, "mem_used_pct": 1e-400,)"
      R"( "tmpfs_used_pct": -0.000001e-320}})");
  EXPECT_EQ(h.Health.LoadAvg, 100);
  EXPECT_EQ(h.Health.CPUPct, -0.05);
  EXPECT_EQ(h.Health.TempC, 12);
  EXPECT_EQ(h.Health.MemUsedPct, 0);  // too small to tell from zero
  EXPECT_EQ(h.Health.TmpfsUsedPct, 0);
  // -0.000001e-320 is -1e-326, too small for a double, so it rounds to negative zero. Since -0 ==
  // 0, only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit(h.Health.TmpfsUsedPct));
  // Overflow is judged by the whole value and not by the exponent alone: 123456789e301 is about
  // 1.2e309, above the largest double of about 1.8e308, although an exponent of 301 would fit by
  // itself. Too large is an error, whereas too small quietly becomes zero.
  for (auto value : {"1e400"sv, "-1e309"sv, "123456789e301"sv, "0.1e310"sv}) {
    auto r = decodeHost(R"({"health": {"temp_c": )" + std::string(value) + "}}");
    ASSERT_FALSE(r) << value;
    EXPECT_NE(r.error().message().find("health.temp_c"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("out of range"), std::string::npos) << r.error().message();
  }
}

TEST(InventoryRead, WrongTypesNameTheField) {
  struct Case {
    std::string_view text, field;
  };
  const Case cases[] = {
      {R"({"identity": {"cert_serial": 5}})", "field identity.cert_serial: expected a string, got a number"},
      {R"({"health": {"cpu_pct": "7"}})", "field health.cpu_pct: expected a number, got a string"},
      {R"({"health": {"kiosk_active": 1}})", "field health.kiosk_active: expected a boolean, got a number"},
      {R"({"health": [1]})", "field health: expected an object, got an array"},
      {R"({"desired": "x"})", "field desired: expected an object, got a string"},
      {R"({"desired": {"drain": "yes"}})", "field desired.drain: expected a boolean, got a string"},
      {R"({"online": {}})", "field online: expected a boolean, got an object"},
      {R"({"binding": {"location": ["Foyer"]}})", "field binding.location: expected a string, got an array"},
      {R"({"version": true})", "field version: expected an object, got a boolean"},
  };
  for (const auto& c : cases) {
    auto h = decodeHost(c.text);
    ASSERT_FALSE(h) << c.text;
    EXPECT_EQ(h.error().message(), c.field);
  }
  // In a desired-state body the field path has no "desired." prefix, because the body is that
  // record itself.
  EXPECT_EQ(desiredError(R"({"drain": "yes"})"), "field drain: expected a boolean, got a string");
  EXPECT_EQ(desiredError(R"({"target_version": 1.5})"), "field target_version: expected a string, got a number");
}

// Of several field errors the first in document order is reported. The decoder must still read on
// to the end of the value after such an error, since a syntax error or a cut-off further along
// takes precedence over it.
TEST(InventoryRead, FirstErrorWinsUnlessTheTextIsMalformed) {
  EXPECT_EQ(desiredError(R"({"drain": 1, "target_version": 2})"), "field drain: expected a boolean, got a number");
  EXPECT_EQ(desiredError(R"({"drain": 1, "reboot_at": "x"})"), "field drain: expected a boolean, got a number");
  EXPECT_EQ(desiredError(R"({"reboot_at": "x", "drain": 1})").rfind("parsing time \"x\"", 0), 0u);
  // A syntax error anywhere, even after the type error, is what is reported.
  EXPECT_EQ(desiredError(R"({"drain": 1, "kiosk_url": "u",})").rfind("syntax error", 0), 0u);
  EXPECT_EQ(desiredError(R"({"drain": 1, "foo": [tru]})").rfind("syntax error", 0), 0u);
  // And so is the end of the input inside the value.
  EXPECT_EQ(desiredError(R"({"drain": 1, "kiosk_url": "u")"), "unexpected EOF");
}

TEST(InventoryRead, NestingLimit) {
  auto body = [](size_t depth) {
    return R"({"foo": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The object itself is the first level.
  EXPECT_TRUE(decodeDesired(body(9999), true));
  auto r = decodeDesired(body(10000), true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("nesting"), std::string::npos) << r.error().message();
  EXPECT_FALSE(decodeDesired(body(200000), true));
}

// --- Reading: the desired-state body ------------------------------------------

TEST(DecodeDesired, EmptyAndCutOffInput) {
  // Two codes are kept apart whatever `final` says: kEOF when there is nothing but white space,
  // and kUnexpectedEOF when a value has begun but not ended.
  for (bool final : {true, false}) {
    for (auto body : {""sv, " \r\n\t "sv}) {
      auto d = decodeDesired(body, final);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "EOF");
      EXPECT_EQ(d.error().code(), lib::errc::kEOF);
    }
    for (auto body : {"{"sv, R"({"drain": tr)"sv, R"({"drain": true)"sv, R"({"drain": true,)"sv, "[1,"sv,
                      R"({"kiosk_url": "http://x)"sv, "nu"sv, "  -"sv}) {
      auto d = decodeDesired(body, final);
      ASSERT_FALSE(d) << body;
      EXPECT_EQ(d.error().message(), "unexpected EOF") << body;
      EXPECT_EQ(d.error().code(), lib::errc::kUnexpectedEOF) << body;
    }
  }
}

TEST(DecodeDesired, StopsAfterTheFirstValue) {
  struct Case {
    std::string_view body;
    size_t consumed;
    bool drain;
  };
  // `consumed` counts leading white space but nothing after the value. {"drain": true} is 15
  // characters long, so two spaces in front make 17, and " null" makes 5. What follows is not even
  // checked for syntax.
  const Case cases[] = {
      {R"({"drain": true})", 15, true},
      {R"(  {"drain": true}  trailing garbage {[)", 17, true},
      {R"({"drain": true}{"drain": false})", 15, true},
      {"{}", 2, false},
      {"null", 4, false},
      {" null, whatever", 5, false},
  };
  for (const auto& c : cases) {
    for (bool final : {true, false}) {
      size_t consumed = 0;
      auto d = decodeDesired(c.body, final, &consumed);
      ASSERT_TRUE(d) << c.body << ": " << d.error().message();
      EXPECT_EQ(consumed, c.consumed) << c.body;
      EXPECT_EQ(d->Drain, c.drain) << c.body;
    }
  }

  // A body far longer than its value: the value's end is what counts.
  std::string big = R"({"target_version": ")" + std::string(70, 'v') + R"(", "drain": true})";
  const size_t valueEnd = big.size();
  // Pads the body with spaces to 20000 bytes in all, so a decoder that reported the input's length
  // instead of the value's end would fail here.
  big.append(20000 - big.size(), ' ');
  size_t consumed = 0;
  auto d = decodeDesired(big, true, &consumed);
  ASSERT_TRUE(d);
  EXPECT_EQ(consumed, valueEnd);
}

TEST(DecodeDesired, NullAndEmptyObjectGiveEmptyRecord) {
  EXPECT_EQ(desired("null"), Desired{});
  EXPECT_EQ(desired("{}"), Desired{});
  const Desired d = desired(R"({"updated_by": "someone", "updated_at": "2026-01-01T00:00:00Z"})");
  EXPECT_EQ(d.UpdatedBy, "someone");
  EXPECT_EQ(d.UpdatedAt, ts("2026-01-01T00:00:00Z"));
}

TEST(DecodeDesired, TopLevelValueMustBeAnObject) {
  // "12x" is no syntax error: the number ends before the x, reading stops there, and the complaint
  // is about the type. In "[1,]" the mistake lies inside the value, so it counts as syntax.
  for (auto body : {"[1]"sv, R"("x")"sv, "5 "sv, "true"sv, "12x"sv}) {
    auto d = decodeDesired(body, true);
    ASSERT_FALSE(d) << body;
    EXPECT_NE(d.error().message().find("expected an object"), std::string::npos) << d.error().message();
  }
  EXPECT_EQ(desiredError("[1]"), "expected an object at the top level, got an array");
  // The value's syntax is checked first.
  EXPECT_EQ(desiredError("[1,]").rfind("syntax error", 0), 0u);
  EXPECT_EQ(desiredError("[1, "), "unexpected EOF");
}

TEST(DecodeDesired, PartialInputAsksForMore) {
  // A number touching the end of a partial input may still grow.
  for (auto body : {"5"sv, "-1.5e1"sv}) {
    EXPECT_EQ(decodeDesired(body, false).error().code(), lib::errc::kUnexpectedEOF) << body;
    EXPECT_NE(decodeDesired(body, true).error().message().find("expected an object"), std::string::npos);
  }
  // Complete values need nothing more, whatever follows.
  EXPECT_TRUE(decodeDesired(R"({"drain": true})", false));
  EXPECT_TRUE(decodeDesired("null", false));
  EXPECT_NE(decodeDesired("5 ", false).error().message().find("expected an object"), std::string::npos);
  // A syntax error is final however much more could follow.
  auto bad = decodeDesired(R"({"drain": tx)", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 0);
}

// --- Reading: the inventory file ---------------------------------------------

TEST(DecodeInventory, WholeFileRules) {
  // The inventory file is read as one whole text. Unlike the desired-state body, it may have only
  // white space after its value.
  EXPECT_TRUE(decodeInventory("null")->empty());
  EXPECT_TRUE(decodeInventory(" null \n")->empty());
  EXPECT_TRUE(decodeInventory("{}")->empty());
  EXPECT_TRUE(decodeInventory("\n{ }\n\t")->empty());

  for (auto text : {""sv, "   \n"sv}) {
    auto r = decodeInventory(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "EOF");
  }
  struct Bad {
    std::string_view text, message;
  };
  // Offsets count bytes from 0, so in "{} x" the x is at 3. In the entry with "yes" and a stray x,
  // the syntax error at 25 replaces the type error found earlier inside host "a".
  const Bad cases[] = {
      {"{} x", "syntax error at offset 3: unexpected 'x', expected only white space after the value"},
      {"{}{}", "syntax error at offset 2"},
      {"null null", "syntax error at offset 5"},
      {"[]", "expected an object of hosts at the top level, got an array"},
      {"\"x\"", "expected an object of hosts at the top level, got a string"},
      {R"({"a": 1})", R"(expected an object for host "a", got a number)"},
      {R"({"a": []})", R"(expected an object for host "a", got an array)"},
      {R"({"a": {"online": "yes"}})", R"(host "a": field online: expected a boolean, got a string)"},
      {R"({"a": {"first_seen": "soon"}})", R"(host "a": parsing time "soon": )"},
      {R"({"a": {"online": "yes"}} x)", "syntax error at offset 25"},
      {R"({"a": {)", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = decodeInventory(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << c.text << " -> " << r.error().message();
  }
}

TEST(DecodeInventory, EntriesAndTheirKeys) {
  auto items = decodeInventory(R"({
    "b": {"identity": {"cert_serial": "b"}},
    "a": null,
    "B": {"identity": {"cert_serial": "upper"}},
    "c": {"identity": {"cert_serial": "c1"}, "online": true},
    "c": {"identity": {"mac": "m"}},
    "d": {"online": true},
    "d": null,
    "e\u0021": {}
  })");
  ASSERT_TRUE(items) << items.error().message();
  // Eight entries are read, but "c" and "d" appear twice, which leaves six. "b" and "B" stay
  // separate.
  ASSERT_EQ(items->size(), 6u);
  EXPECT_TRUE(items->count("a") && !items->at("a"));  // record-less entry kept
  EXPECT_EQ(items->at("b")->Identity.CertSerial, "b");
  EXPECT_EQ(items->at("B")->Identity.CertSerial, "upper");  // top-level keys are literal
  // A repeated serial replaces the earlier entry wholly.
  EXPECT_EQ(items->at("c")->Identity.CertSerial, "");
  EXPECT_EQ(items->at("c")->Identity.MAC, "m");
  EXPECT_FALSE(items->at("c")->Online);
  // A null entry discards the record read before it under the same serial, whereas null inside a
  // host leaves its fields alone. An empty object is different again: it gives a record with
  // default values.
  EXPECT_FALSE(items->at("d"));
  EXPECT_EQ(*items->at("e!"), Host{});

  // Written back: sorted, null entries kept.
  auto again = decodeInventory(*encodeInventory(*items));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *items);
}

TEST(DecodeInventory, RoundTripsManyHosts) {
  Inventory items;
  for (int i = 0; i < 50; ++i) {
    Host h = fullHost();
    // Serials run from 1000 down to 951, so hosts are inserted in descending order. The loads need
    // exact number text: 3 * 0.1 is 0.30000000000000004, and a rounded form would not compare
    // equal after reading back.
    h.Identity.CertSerial = "serial-" + std::to_string(1000 - i);
    h.Health.CPUPct = i * 0.1;
    items[h.Identity.CertSerial] = h;
  }
  items["serial-none"] = std::nullopt;
  auto text = encodeInventory(items);
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  auto back = decodeInventory(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, items);
}

TEST(DecodeHost, WholeTextIsOneHost) {
  // A null at the top level gives an empty host, but a second value after the first is refused, as
  // in the inventory file and unlike the desired-state body.
  EXPECT_EQ(host("null"), Host{});
  EXPECT_EQ(host(kSerialOnlyText).Identity.CertSerial, "a1b2c3d4e5f60001");
  EXPECT_FALSE(decodeHost("{} {}"));
  EXPECT_EQ(decodeHost("[]").error().message(), "expected a host object at the top level, got an array");
  EXPECT_EQ(decodeHost("").error().code(), lib::errc::kEOF);
}

}  // namespace
}  // namespace korvane
