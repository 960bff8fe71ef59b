// The admin handlers and the JSON response writer, driven directly with a
// recording ResponseWriter and a scripted request body.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvane/admin.h"
#include "korvane/store.h"
#include "support/stderr_capture.h"

namespace korvane {
namespace {

using lib::http::Request;
using lib::http::TLSState;

// Records what a handler sent: the headers as they were when the status went
// out, the status, and each write.
class RecordingWriter final : public lib::http::ResponseWriter {
 public:
  lib::http::Headers& header() override { return live_; }
  // The first status wins: a second call changes neither status nor sent. Copying live_ at this
  // point freezes the headers, so a header the handler sets too late is missing from sent and the
  // test that looks for it there fails.
  void writeHeader(int code) override {
    if (status) return;
    status = code;
    sent = live_;
  }
  // Writing before any status implies 200. Each call is kept as its own entry, so tests can tell
  // one large write from several pieces, while body() joins them for comparing content.
  Result<size_t> write(std::string_view data) override {
    if (!status) writeHeader(200);
    writes.emplace_back(data);
    return data.size();
  }
  void requestTooLarge() override { tooLarge = true; }

  std::string body() const {
    std::string b;
    for (const auto& w : writes) b += w;
    return b;
  }

  // Stays empty until a status goes out, which keeps "nothing sent" apart from any real code.
  std::optional<int> status;
  lib::http::Headers sent;
  std::vector<std::string> writes;
  bool tooLarge = false;

 private:
  lib::http::Headers live_;
};

// A request body handed out at most `step` bytes per read; remembers how far
// the handler read.
class ScriptedBody final : public lib::http::Body {
 public:
  explicit ScriptedBody(std::string text, size_t step = 4096) : text_(std::move(text)), step_(step) {}
  Result<size_t> read(std::span<char> buf) override {
    // The smallest of the three limits decides: with step 5, a 4096-byte buffer and 2 bytes left,
    // the read gives 2. At the end of the text it gives 0, which tells the reader that the body is
    // over. pos_ never passes text_.size(), so the subtraction cannot wrap.
    size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
};

// An in-memory store whose SetDesired can be made to fail the way a failed
// save does: after applying the change.
class FlakyStore final : public Store {
 public:
  Lookup Get(std::string_view s) override { return inner.Get(s); }
  TextLookup GetText(std::string_view s) override { return inner.GetText(s); }
  std::vector<Host> List() override { return inner.List(); }
  Result<Lookup> ReportState(std::string_view s, const Version& v, const Health& h, const Usage& u,
                             Timestamp at) override {
    return inner.ReportState(s, v, h, u, at);
  }
  Result<Lookup> SetDesired(std::string_view s, Desired d) override {
    auto r = inner.SetDesired(s, std::move(d));
    // The inner store has applied the change by now. Only a successful result is turned into the
    // save error; an error of the inner store itself is passed on unchanged.
    if (r && saveError) return lib::fail(*saveError);
    return r;
  }
  void SetOnline(std::string_view s, bool online, Timestamp at) override { inner.SetOnline(s, online, at); }
  Result<void> Upsert(Host* h) override { return inner.Upsert(h); }
  Result<DesiredOutcome> SetDesiredAs(std::string_view s, Desired d, const ChangeMeta& meta,
                                      std::optional<std::string_view> ifMatch) override {
    // Same order as in SetDesired: apply first, then report the failure, so a test can see a
    // change in memory although the caller got an error.
    auto r = inner.SetDesiredAs(s, std::move(d), meta, ifMatch);
    if (r && saveError) return lib::fail(*saveError);
    return r;
  }
  // Bulk changes go straight through; saveError has no effect on them.
  Result<BulkOutcome> SetDesiredMany(const BulkSelection& sel, const Desired& d, const ChangeMeta& meta) override {
    return inner.SetDesiredMany(sel, d, meta);
  }
  Result<void> UpsertAs(Host* h, std::string_view action, std::string_view by, const ChangeMeta& meta) override {
    return inner.UpsertAs(h, action, by, meta);
  }
  std::shared_ptr<const Snapshot> Snap() override { return inner.Snap(); }
  void setObserver(std::shared_ptr<ChangeObserver> o) override { inner.setObserver(std::move(o)); }

  jsonStore inner{""};
  // While set, SetDesired and SetDesiredAs report this text in place of their success. Tests
  // switch it on midway, after the steps that have to succeed.
  std::optional<std::string> saveError;
};

constexpr std::string_view kSerial = "a1b2c3d4e5f60001";

Host hostWithSerial(std::string_view serial) {
  Host h;
  h.Identity.CertSerial = serial;
  // A known starting value: tests look for "0.4.0" to show that a refused request changed nothing,
  // and for its absence to show that an accepted one replaced the whole desired state.
  h.Desired.TargetVersion = "0.4.0";
  return h;
}

class AdminHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<FlakyStore>();
    Host h = hostWithSerial(kSerial);
    ASSERT_TRUE(store->Upsert(&h));
    // The fixture and the server share one store, so a test can change it or set saveError between
    // requests and read back what a handler did.
    srv.store = store;
  }

  // Runs the desired-state handler on `body` for `serial`.
  RecordingWriter put(std::string body, std::string_view serial = kSerial, size_t step = 4096,
                      std::optional<TLSState> tls = std::nullopt) {
    ScriptedBody b(std::move(body), step);
    Request r;
    r.method = "PUT";
    r.setPathValue("serial", std::string(serial));
    // The request holds a plain pointer to the local b, so b has to outlive the handler call. It
    // is gone once put() returns, which is why the count of bytes read is copied to lastConsumed
    // first.
    r.body = &b;
    r.tls = std::move(tls);
    RecordingWriter w;
    srv.handleSetDesired(w, r);
    lastConsumed = b.consumed();
    return w;
  }

  std::shared_ptr<FlakyStore> store;
  server srv;
  size_t lastConsumed = 0;
};

// Gives the exact bytes of an error answer, with two-space indent and final newline. The message
// goes in as it is, so a caller expecting escaped characters has to pass them already escaped.
std::string errorBody(std::string_view msg) { return "{\n  \"error\": \"" + std::string(msg) + "\"\n}\n"; }

TEST(WriteJSON, ReplacesHeadersAndSendsTextWithNewlineInOneWrite) {
  RecordingWriter w;
  w.header().set("Content-Type", "text/html");
  w.header().add("Cache-Control", "max-age=60");
  w.header().add("Cache-Control", "public");
  writeErr(w, 418, "a <b> & c");
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store");
  // get() answers with a single value and would not show a leftover second field. Two
  // Cache-Control fields were added above, so counting them by name proves that both were replaced
  // by one.
  size_t cacheControls = std::count_if(w.sent.all().begin(), w.sent.all().end(),
                                       [](const auto& f) { return f.first == "Cache-Control"; });
  EXPECT_EQ(cacheControls, 1u);
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], errorBody("a \\u003cb\\u003e \\u0026 c"));
}

TEST(WriteJSON, ValueThatCannotBeEncodedSendsStatusAndHeadersOnly) {
  Host h = hostWithSerial("x");
  // JSON has no form for NaN, so encoding this host fails. The status and headers must still go
  // out, and not even part of a body may follow.
  h.Health.CPUPct = std::numeric_limits<double>::quiet_NaN();
  RecordingWriter w;
  writeJSON(w, 200, h);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
  EXPECT_TRUE(w.writes.empty());
}

TEST(WriteJSON, AbsentHostIsNullAndEmptyListIsEmptyArray) {
  RecordingWriter nullW;
  writeJSON(nullW, 200, std::optional<Host>{});
  // A single host is written bare, so an absent one is a plain null. A list is wrapped in an
  // object under "hosts", and an empty one must be [] there and not null.
  EXPECT_EQ(nullW.body(), "null\n");
  RecordingWriter listW;
  writeJSON(listW, 200, std::vector<Host>{});
  EXPECT_EQ(listW.body(), "{\n  \"hosts\": []\n}\n");
}

TEST(AdminCN, NamesTheAdministratorFromTheConnection) {
  struct Case {
    const char* name;
    std::optional<TLSState> tls;
    std::string want;
  };
  // No client certificate and a certificate without a name are different cases: the first two rows
  // fall back to "dev-insecure", while an empty common name on a presented certificate gives
  // "unknown-admin".
  const Case cases[] = {
      {"plaintext", std::nullopt, "dev-insecure"},
      {"tls without client cert", TLSState{"h2", false, ""}, "dev-insecure"},
      {"tls with common name", TLSState{"h2", true, "alice"}, "alice"},
      {"tls with empty common name", TLSState{"http/1.1", true, ""}, "unknown-admin"},
  };
  for (const auto& c : cases) {
    Request r;
    r.tls = c.tls;
    EXPECT_EQ(adminCN(r), c.want) << c.name;
  }
}

TEST_F(AdminHandlers, GetHostAnswersRecordNullOr404) {
  Request r;
  r.setPathValue("serial", std::string(kSerial));
  RecordingWriter found;
  srv.handleGetHost(found, r);
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body().find("\"cert_serial\": \"a1b2c3d4e5f60001\""), std::string::npos);
  EXPECT_EQ(found.body().front(), '{');  // the host itself, no envelope

  r.setPathValue("serial", "nope");
  RecordingWriter missing;
  srv.handleGetHost(missing, r);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body(), errorBody("no such host"));

  // The same bytes as writeJSON gives the record, and for one that cannot be
  // written, status and headers only.
  RecordingWriter direct;
  writeJSON(direct, 200, store->Get(kSerial).host);
  EXPECT_EQ(found.body(), direct.body());
  EXPECT_EQ(found.sent.get("Cache-Control"), "no-store");
  Host bad = hostWithSerial("bad");
  // Infinity cannot be written as JSON either, so this host exists in the store but has no
  // encodable body: the answer is 200 with headers, not 404.
  bad.Health.TempC = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(store->Upsert(&bad));
  r.setPathValue("serial", "bad");
  RecordingWriter unwritable;
  srv.handleGetHost(unwritable, r);
  EXPECT_EQ(unwritable.status, 200);
  EXPECT_EQ(unwritable.sent.get("Content-Type"), "application/json");
  EXPECT_TRUE(unwritable.writes.empty());
}

TEST_F(AdminHandlers, SetDesiredReplacesStateAndRecordsWhoAndWhen) {
  // The client tries to name its own author and time. Both must be overwritten by the handler: the
  // author comes from the connection, which is plaintext here, and the time from the clock.
  RecordingWriter w = put(R"({"drain": true, "updated_by": "mallory", "updated_at": "2001-01-01T00:00:00Z"})");
  ASSERT_EQ(w.status, 200) << w.body();
  auto stored = store->Get(kSerial).host;
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Desired.Drain);
  EXPECT_EQ(stored->Desired.TargetVersion, "");  // replaced wholesale, not merged
  EXPECT_EQ(stored->Desired.UpdatedBy, "dev-insecure");
  // A minute of slack allows for a slow run, while the 2001 date from the body would still fail
  // the check.
  EXPECT_TRUE(stored->Desired.UpdatedAt.after(Timestamp::now().plusSeconds(-60)));
  EXPECT_NE(w.body().find("\"updated_by\": \"dev-insecure\""), std::string::npos);

  RecordingWriter tlsW = put("{}", kSerial, 4096, TLSState{"h2", true, "alice"});
  EXPECT_EQ(store->Get(kSerial).host->Desired.UpdatedBy, "alice");
}

TEST_F(AdminHandlers, SetDesiredStopsReadingAtTheEndOfTheValue) {
  std::string value = R"({"drain":true})";
  for (size_t step : {size_t{1}, size_t{5}, size_t{4096}}) {
    // The value is 14 bytes long and the handler must stop there, ignoring what follows. The 20000
    // extra bytes also exceed the 16384-byte body limit tested below, so a handler that read on to
    // the end would run into that limit.
    RecordingWriter w = put(value + " trailing } garbage" + std::string(20000, 'x'), kSerial, step);
    EXPECT_EQ(w.status, 200) << "step " << step << ": " << w.body();
    // The end of the value is noticed only after the read that contains it, so up to one step of
    // overshoot is allowed: with step 5 at most 19 bytes, with step 1 at most 15.
    EXPECT_LE(lastConsumed, value.size() + step) << "step " << step;
  }
}

TEST_F(AdminHandlers, SetDesiredBodyLimitCountsOnlyWhatTheValueNeeds) {
  const size_t limit = 16384;
  // An object of exactly `size` bytes, padded inside with spaces.
  auto objectOf = [](size_t size) { return "{" + std::string(size - 2, ' ') + "}"; };
  // A string value left open, `size` bytes long.
  auto openOf = [](size_t size) { return "{\"kiosk_url\": \"" + std::string(size - 15, 'a'); };

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty for 200
    bool tooLarge;
  };
  // The limit matters only while the value is unfinished. A complete object ending on byte 16384
  // is accepted whatever follows. An open string that ends there is merely cut short, and one more
  // byte turns the same input into "too large", which must also be signalled through
  // requestTooLarge().
  const Case cases[] = {
      {"value ends on the last byte within the limit, more follows", objectOf(limit) + std::string(3000, ' '),
       200, "", false},
      {"open value of exactly the limit", openOf(limit), 400, "unexpected EOF", false},
      {"open value one byte over the limit", openOf(limit + 1), 400, "http: request body too large", true},
      {"value ends one byte past the limit", objectOf(limit + 1), 400, "http: request body too large", true},
  };
  for (const auto& c : cases) {
    // With step 4096 the fourth read ends exactly on byte 16384. With step 1000 the limit falls
    // inside the seventeenth read, so both alignments are covered.
    for (size_t step : {size_t{1000}, size_t{4096}}) {
      RecordingWriter w = put(c.body, kSerial, step);
      EXPECT_EQ(w.status, c.status) << c.name << ", step " << step;
      if (!c.error.empty()) {
        EXPECT_EQ(w.body(), errorBody("invalid desired-state JSON: " + c.error)) << c.name;
      }
      EXPECT_EQ(w.tooLarge, c.tooLarge) << c.name << ", step " << step;
      // One byte beyond the limit is enough to tell a body that is too large from one that just
      // fits, so 16385 is the most a handler may take.
      EXPECT_LE(lastConsumed, limit + 1) << c.name;
    }
  }
}

TEST_F(AdminHandlers, SetDesiredRefusesBadBodiesBeforeLookingUpTheHost) {
  struct Case {
    const char* body;
    std::string error;  // exact decoder text where it is fixed, else empty
  };
  // Nothing but white space is "EOF", while a value that has begun and then stops is "unexpected
  // EOF". The rest are complete but wrong: a number for a boolean, a time that is no timestamp, an
  // offset of 24 hours, an array for an object and a stray comma.
  const Case cases[] = {
      {"", "EOF"},
      {"  \n\t ", "EOF"},
      {R"({"drain": tr)", "unexpected EOF"},
      {R"({"target_version": "0.5)", "unexpected EOF"},
      {R"({"drain": 1})", ""},
      {R"({"reboot_at": "tomorrow"})", ""},
      {R"({"reboot_at": "2026-07-04T02:24:57+24:00"})", ""},
      {"[1, 2]", ""},
      {"{,}", ""},
  };
  for (const auto& c : cases) {
    // The unknown serial must get 400 as well. A 404 there would mean that the host was looked up
    // before the body was decoded.
    for (std::string_view serial : {kSerial, std::string_view("unknown")}) {
      // Step 3 splits words and strings across reads, so the decoder has to carry its state from
      // one read to the next.
      RecordingWriter w = put(c.body, serial, 3);
      EXPECT_EQ(w.status, 400) << c.body << " on " << serial;
      const std::string prefix = "{\n  \"error\": \"invalid desired-state JSON: ";
      EXPECT_TRUE(w.body().starts_with(prefix)) << w.body();
      if (!c.error.empty()) {
        EXPECT_EQ(w.body(), errorBody("invalid desired-state JSON: " + c.error));
      }
    }
  }
  EXPECT_EQ(store->Get(kSerial).host->Desired.TargetVersion, "0.4.0");  // untouched
}

TEST_F(AdminHandlers, SetDesiredOutcomeOrderPersistFailureThenUnknownHost) {
  RecordingWriter missing = put(R"({"drain": true})", "unknown");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body(), errorBody("no such host"));

  // Set only after the 404 check, so that answer cannot be confused with a failed save.
  store->saveError = "open /x/inventory.json.tmp: is a directory";
  RecordingWriter failed = put(R"({"target_version": "0.6.0"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body(), errorBody("persist failed: open /x/inventory.json.tmp: is a directory"));
  // The change stays in memory and is served from now on.
  EXPECT_EQ(store->Get(kSerial).host->Desired.TargetVersion, "0.6.0");
}

TEST(SeedHosts, AddsBothDemoHostsOnceAndNeverReplacesThem) {
  jsonStore store("");
  // The result counts the hosts added: 2 for the empty store, and 0 for the second call further
  // down, when both serials exist.
  EXPECT_EQ(seedHosts(store, "nqn.test:host-"), 2);
  auto hosts = store.List();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].Identity.CertSerial, "a1b2c3d4e5f60001");
  EXPECT_EQ(hosts[0].Identity.Hostnqn, "nqn.test:host-a1b2c3d4e5f60001");
  EXPECT_TRUE(hosts[0].Online);
  EXPECT_FALSE(hosts[1].Online);
  // Spans from one "now": host 1 enrolled 72 h and last seen 15 s before it.
  EXPECT_EQ(hosts[0].LastSeen.unixSeconds - hosts[0].Enrolled.At.unixSeconds, 72 * 3600 - 15);
  // Host 2 was first seen 48 h and last seen 9 min before the same "now", so the difference is
  // 172800 - 540 = 172260 seconds.
  EXPECT_EQ(hosts[1].LastSeen.unixSeconds - hosts[1].FirstSeen.unixSeconds, 48 * 3600 - 9 * 60);
  EXPECT_EQ(hosts[0].FirstSeen, hosts[0].Enrolled.At);

  // Changes one demo host between the two calls, so a second seeding that replaced it would lose
  // the drain flag.
  Desired d;
  d.Drain = true;
  ASSERT_TRUE(store.SetDesired("a1b2c3d4e5f60002", d));
  EXPECT_EQ(seedHosts(store, "nqn.test:host-"), 0);
  EXPECT_TRUE(store.Get("a1b2c3d4e5f60002").host->Desired.Drain);
}

// --- The host list in pieces ----------------------------------------------------------

// Hosts of every shape the list must carry: escapes, a reboot time with an
// offset, drain, empty members; serials and last-seen times varied so that
// the list order differs from the key order.
std::vector<Host> variedHosts(int n) {
  std::vector<Host> out;
  for (int i = 0; i < n; ++i) {
    // 10007 is prime and does not divide 7919, so the serials stay distinct for any i below 10007.
    // They jump about: i = 0, 1, 2 give s0, s7919, s5831.
    Host h = hostWithSerial("s" + std::to_string(7919 * i % 10007));
    h.Identity.StarshipName = i % 3 ? "comet <" + std::to_string(i) + "> & co" : "";
    h.Usage.KioskURL = "http://boot.lab.example/kiosk/?screen=" + std::to_string(i) + "&mode=full";
    h.Health.CPUPct = 0.5 * i;
    h.Health.KioskActive = i % 2;
    h.Desired.Drain = i % 5 == 0;
    if (i % 4 == 0) {
      Timestamp t;
      t.unixSeconds = 1772323200 + i;
      t.offsetSeconds = 7200;
      h.Desired.RebootAt = t;
    }
    // Only 17 different times occur, so hosts 0 and 17 share one. In a long list the order
    // therefore also depends on how equal times are settled.
    h.LastSeen.unixSeconds = 1772323200 + i % 17;
    h.Online = i % 3 != 1;
    out.push_back(h);
  }
  return out;
}

std::string listPieces(ListBody body, size_t target, size_t* pieces = nullptr) {
  std::string all;
  size_t n = 0;
  // Works on its own copy of the body, since next() moves it forward. Each piece starts as an
  // empty string, so the sum shows exactly what each call added.
  while (!body.done()) {
    std::string piece;
    body.next(piece, target);
    all += piece;
    ++n;
  }
  if (pieces) *pieces = n;
  return all;
}

TEST(ListBodyPieces, ConcatenatedPiecesAreWriteJSONOfTheList) {
  for (int n : {0, 1, 2, 400}) {  // 400 hosts: about 4 pieces
    SCOPED_TRACE(n);
    jsonStore store("");
    // Upsert takes a pointer to a modifiable Host, so the loop hands it a copy of its own.
    for (Host h : variedHosts(n)) ASSERT_TRUE(store.Upsert(&h));
    RecordingWriter want;
    writeJSON(want, 200, store.List());
    // The target steers where the output is cut, never what it says. A target of 1 asks for the
    // smallest pieces, 5000 cuts at other places than the default size, and all three must join to
    // the same bytes.
    for (size_t target : {size_t{1}, size_t{5000}, ListBody::kPieceBytes}) {
      size_t pieces = 0;
      EXPECT_EQ(listPieces(ListBody(store.Snap()), target, &pieces), want.body()) << "target " << target;
      if (n == 400 && target == ListBody::kPieceBytes) {
        // Guards the test itself: if the sample hosts became smaller, the list might fit in one
        // piece and the comparison above would no longer cover any cut.
        EXPECT_GE(want.body().size(), 3 * ListBody::kPieceBytes);  // the boundaries are crossed
        EXPECT_GE(pieces, 3u);
      }
    }
    // A range is the list of just those hosts.
    auto snap = store.Snap();
    const size_t size = snap->hosts.size();
    // For 400 hosts these are 0..400, 1..201, 200 to the end and the empty 400..400. An end of
    // SIZE_MAX must be clipped to the size. For an empty store the second range is 1..1, which
    // begins past the end and must still give an empty list.
    for (auto [begin, end] : {std::pair<size_t, size_t>{0, size}, {1, size / 2 + 1}, {size / 2, SIZE_MAX}, {size, size}}) {
      std::vector<Host> part;
      for (size_t i = begin; i < std::min(end, size); ++i) part.push_back(*snap->hosts[i]->host);
      RecordingWriter partWant;
      writeJSON(partWant, 200, part);
      EXPECT_EQ(listPieces(ListBody(snap, begin, end), 4096), partWant.body()) << begin << ".." << end;
    }
  }
}

TEST_F(AdminHandlers, ListAnswersWriteJSONOfTheListOrNoBodyWhenAHostCannotBeWritten) {
  for (Host h : variedHosts(120)) ASSERT_TRUE(store->Upsert(&h));
  Request r;
  RecordingWriter w;
  srv.handleListHosts(w, r);
  RecordingWriter want;
  writeJSON(want, 200, store->List());
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body(), want.body());
  EXPECT_EQ(w.sent.get("Content-Type"), "application/json");
  EXPECT_EQ(w.sent.get("Cache-Control"), "no-store");
  // More than one write shows that the list went out in pieces, although the joined bytes equal
  // those of writeJSON.
  EXPECT_GT(w.writes.size(), 1u);

  Host bad = hostWithSerial("bad");
  // A host that cannot be encoded must be found before the first piece is sent, since a piece
  // already written could not be taken back. The healthy hosts are left out as well.
  bad.Health.LoadAvg = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(store->Upsert(&bad));
  RecordingWriter none;
  srv.handleListHosts(none, r);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.sent.get("Content-Type"), "application/json");
  EXPECT_TRUE(none.writes.empty());
}

// --- ETags, conditional requests, the failed-save line ----------------------------------

RecordingWriter getWith(server& srv, std::string_view serial, std::vector<std::string> ifNoneMatch) {
  Request r;
  r.method = "GET";
  r.setPathValue("serial", std::string(serial));
  // Each value becomes a header field of its own, so a case with two values tests two
  // If-None-Match fields and not one joined list.
  for (auto& v : ifNoneMatch) r.headers.add("If-None-Match", v);
  RecordingWriter w;
  srv.handleGetHost(w, r);
  return w;
}

TEST_F(AdminHandlers, GetHostAnswersItsETagAnd304WhenTheClientHasIt) {
  RecordingWriter plain = getWith(srv, kSerial, {});
  ASSERT_EQ(plain.status, 200);
  // The tag is computed over the body exactly as sent, final newline included, so the test can
  // derive it without asking the store.
  const std::string tag = etagOf(plain.body());
  EXPECT_EQ(plain.sent.get("ETag"), tag);
  struct Case {
    std::vector<std::string> ifNoneMatch;
    int status;
  };
  // A match anywhere in the list is enough for 304, also behind a weak prefix or in a second
  // field. A foreign tag or an empty field matches nothing, so the client gets the full host.
  const Case cases[] = {
      {{tag}, 304},
      {{"W/" + tag}, 304},  // If-None-Match compares weakly
      {{"\"other\", " + tag}, 304},
      {{"\"other\"", tag}, 304},  // two fields are one list
      {{"*"}, 304},
      {{"\"other\""}, 200},
      {{""}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.ifNoneMatch));
    RecordingWriter w = getWith(srv, kSerial, c.ifNoneMatch);
    EXPECT_EQ(w.status, c.status);
    // A 304 must carry the same ETag and Cache-Control as the full answer; only the body is
    // dropped.
    EXPECT_EQ(w.sent.get("ETag"), tag);
    EXPECT_EQ(w.sent.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.body(), c.status == 304 ? "" : plain.body());
  }
  // "*" matches any existing host, but this one does not exist, so 404 has to win over 304.
  EXPECT_EQ(getWith(srv, "nope", {"*"}).status, 404);

  // A change makes a new tag; the old one then gets the whole host.
  ASSERT_EQ(put(R"({"drain": true})").status, 200);
  RecordingWriter after = getWith(srv, kSerial, {tag});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.sent.get("ETag"), tag);
  EXPECT_EQ(after.sent.get("ETag"), etagOf(after.body()));
}

TEST_F(AdminHandlers, SetDesiredWithAStaleIfMatchChangesNothing) {
  const RecordingWriter first = getWith(srv, kSerial, {});
  const std::string tag(*first.sent.get("ETag"));
  // put() sends no If-Match, so these requests are built here. The body is still a parameter,
  // which lets a case combine a stale tag with a broken body.
  auto putIf = [&](std::string ifMatch, std::string body) {
    ScriptedBody b(std::move(body));
    Request r;
    r.method = "PUT";
    r.setPathValue("serial", std::string(kSerial));
    r.headers.add("If-Match", ifMatch);
    r.body = &b;
    RecordingWriter w;
    srv.handleSetDesired(w, r);
    return w;
  };
  // The body is valid, so the tag alone is the reason for the refusal, and the version must still
  // be the old one afterwards.
  RecordingWriter stale = putIf("\"stale\"", R"({"target_version": "9"})");
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.body(), errorBody("precondition failed"));
  EXPECT_EQ(store->Get(kSerial).host->Desired.TargetVersion, "0.4.0");
  // A bad body is still refused first.
  EXPECT_EQ(putIf("\"stale\"", "{").status, 400);

  RecordingWriter ok = putIf(tag, R"({"target_version": "9"})");
  EXPECT_EQ(ok.status, 200);
  RecordingWriter direct;
  writeJSON(direct, 200, store->Get(kSerial).host);
  EXPECT_EQ(ok.body(), direct.body());
  // The tag it matched is now stale.
  EXPECT_EQ(putIf(tag, "{}").status, 412);
  // An accepted "{}" would have cleared the version, so finding "9" proves that the second use of
  // the tag changed nothing.
  EXPECT_EQ(store->Get(kSerial).host->Desired.TargetVersion, "9");
}

TEST_F(AdminHandlers, FailedSaveIsLoggedNamingHostAdministratorAndCause) {
  store->saveError = "open /x/inventory.json.tmp: no space left on device";
  // Has to exist before the request, because it sees only what is written to standard error during
  // its lifetime.
  testsupport::StderrCapture capture;
  RecordingWriter w = put("{}", kSerial, 4096, TLSState{"h2", true, "alice"});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body(), errorBody("persist failed: open /x/inventory.json.tmp: no space left on device"));
  const std::string log = capture.text();
  EXPECT_NE(log.find(" persist failed for host a1b2c3d4e5f60001 by alice: open /x/inventory.json.tmp: no space "
                     "left on device\n"),
            std::string::npos)
      << log;
  // Exactly one newline means that one failed save gives one line and that nothing else was logged
  // meanwhile.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // Names from the request cannot break the line.
  Host odd = hostWithSerial("a\nb");
  ASSERT_TRUE(store->Upsert(&odd));
  // This capture starts with an empty file, so the count below sees only the second request's
  // line. It is destroyed before the first one, so each puts back the standard error it found.
  testsupport::StderrCapture again;
  EXPECT_EQ(put("{}", "a\nb").status, 500);
  const std::string line = again.text();
  // The newline in the serial must appear as the four characters \x0a. Written raw, it would split
  // the entry in two and the newline count would be 2.
  EXPECT_NE(line.find("persist failed for host a\\x0ab by dev-insecure: "), std::string::npos) << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
}  // namespace korvane
