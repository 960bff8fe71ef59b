// Start-up and serving in TLS mode with the real binary: each configuration
// or file problem stops it with "admin TLS: ..." and status 1; with a good
// configuration it serves HTTPS only to holders of an admin CA certificate
// and records their changes under the certificate's common name.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Compared with the whole message, so a change to the wording in the service has to be made here
// too.
const std::string kCertKeyRequired =
    "admin TLS: KORVANE_ADMIN_CERT and KORVANE_ADMIN_KEY are required (or set KORVANE_ADMIN_INSECURE=true for dev)";
const std::string kClientCARequired =
    "admin TLS: KORVANE_ADMIN_CLIENT_CA is required — the dedicated admin CA that verifies admin browser "
    "certs (must NOT be the fleet CA)";
// Expected both for a file without any certificate and for one whose certificate blocks cannot be
// parsed.
const std::string kNoCACerts = "admin TLS: no certificates parsed from KORVANE_ADMIN_CLIENT_CA";

// An admin CA, a server certificate for 127.0.0.1 signed by it, client
// certificates, and a key that belongs to none of them.
struct PKI {
  // The certificates differ in one point each: alice has two common names, of which the last is
  // the one recorded; nocn has none; serverOnly comes from the right CA but is meant for servers
  // only. The key of other serves as the one that does not match the server certificate.
  explicit PKI(const TempDir& d)
      : factory(d.path()),
        ca(factory.ca("admin-ca")),
        server(factory.server(ca, "server")),
        alice(factory.leaf(ca, "alice", {.commonNames = {"ops", "alice"}})),
        nocn(factory.leaf(ca, "nocn", {.commonNames = {}})),
        serverOnly(factory.leaf(ca, "serveronly", {.commonNames = {"bob"}, .extKeyUsage = {"serverAuth"}})),
        other(factory.leaf(ca, "other")) {}

  // Members are initialised in the order they are declared, so factory has to come before the
  // certificates it makes, and ca before those it signs.
  CertFactory factory;
  Cert ca, server, alice, nocn, serverOnly, other;
};

class TLSStartup : public ::testing::Test {
 protected:
  // Environment for TLS mode on a free port with the inventory in `dir`.
  Env tlsEnv(std::string cert, std::string key, std::string ca) {
    // Each call picks a new port and overwrites the member, so port belongs to the environment
    // built last.
    port = freePort();
    Env env{{"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"KORVANE_INVENTORY", dir.file("inventory.json")}};
    // An empty argument leaves the variable out of the environment altogether; it is not passed as
    // an empty value.
    if (!cert.empty()) env.emplace_back("KORVANE_ADMIN_CERT", cert);
    if (!key.empty()) env.emplace_back("KORVANE_ADMIN_KEY", key);
    if (!ca.empty()) env.emplace_back("KORVANE_ADMIN_CLIENT_CA", ca);
    return env;
  }

  TempDir certs;
  // The certificates are written into certs, so that folder has to be declared first.
  PKI pki{certs};
  TempDir dir;
  uint16_t port = 0;
};

TEST_F(TLSStartup, ConfigurationAndFileFailuresStopWithStatus1) {
  const std::string cert = pki.server.chainFile, key = pki.server.keyFile, ca = pki.ca.certFile;
  const std::string missing = dir.file("missing.pem");
  ASSERT_TRUE(writeTextFile(dir.file("keyonly.pem"), pki.other.keyPEM()));
  // Both blocks have proper certificate markers around contents that are not a certificate, so
  // finding the markers is not enough to accept the file.
  ASSERT_TRUE(writeTextFile(dir.file("garbage.pem"),
                            "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
                            "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"));
  // A row fills in either exact or prefix; fields left empty are skipped by the checks at the end
  // of the loop.
  struct Row {
    const char* name;
    Env env;
    std::string exact;   // the whole line, when fixed
    std::string prefix;  // else: how it starts
    std::string within;  // and what it contains
  };
  // The rows also fix the order of the checks: the certificate and key settings, then the client
  // CA setting, then the files.
  const Row rows[] = {
      {"key missing from the configuration", tlsEnv(cert, "", ca), kCertKeyRequired, "", ""},
      {"certificate missing from the configuration", tlsEnv("", key, ca), kCertKeyRequired, "", ""},
      // Both checks come before any file is read: these files do not exist.
      {"client CA missing from the configuration", tlsEnv(missing, missing, ""), kClientCARequired, "", ""},
      {"certificate file missing", tlsEnv(missing, key, ca), "", "admin TLS: ", missing},
      {"key file missing", tlsEnv(cert, missing, ca), "", "admin TLS: ", missing},
      {"key of another certificate", tlsEnv(cert, pki.other.keyFile, ca), "", "admin TLS: ", ""},
      {"CA file missing", tlsEnv(cert, key, missing),
       "admin TLS: open " + missing + ": no such file or directory", "", ""},
      {"CA file holds only a key", tlsEnv(cert, key, dir.file("keyonly.pem")), kNoCACerts, "", ""},
      {"CA file holds only malformed certificates", tlsEnv(cert, key, dir.file("garbage.pem")), kNoCACerts,
       "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = startKorvane(row.env);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->waitExit(kStartTimeout), 1);
    std::string log = (*p)->log();
    // The start-up line, then the failure's: the date, the time, the message.
    size_t startup = log.find('\n');
    ASSERT_NE(startup, std::string::npos) << log;
    EXPECT_NE(log.substr(0, startup).find(" starting: inventory "), std::string::npos) << log;
    log.erase(0, startup + 1);
    size_t first = log.find('\n');
    ASSERT_NE(first, std::string::npos) << log;
    // The first newline left is also the last character, so exactly one line follows the start-up
    // line.
    EXPECT_EQ(first + 1, log.size()) << log;
    // Needed before the 20 character prefix is cut off: substr throws when it starts past the end.
    // With the newline at 60 the message is the 40 characters from 20 on.
    ASSERT_GT(log.size(), 20u);
    std::string line = log.substr(20, first - 20);
    if (!row.exact.empty()) {
      EXPECT_EQ(line, row.exact);
    }
    if (!row.prefix.empty()) {
      EXPECT_TRUE(line.starts_with(row.prefix)) << line;
      // Something has to follow the prefix, so a failure that gives no cause does not pass.
      EXPECT_GT(line.size(), row.prefix.size()) << line;
    }
    if (!row.within.empty()) {
      EXPECT_NE(line.find(row.within), std::string::npos) << line;
    }
  }
}

TEST_F(TLSStartup, SeededInventoryIsLeftBehindByATLSConfigurationError) {
  // With no TLS setting at all, the start is bound to fail, but only after the inventory has been
  // opened and seeded. The saved file therefore stays for the next start.
  Env env = tlsEnv("", "", "");
  env.emplace_back("KORVANE_SEED", "true");
  auto p = startKorvane(env);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->waitExit(kStartTimeout), 1);
  EXPECT_NE((*p)->log().find("seeded 2 demo host(s)"), std::string::npos) << (*p)->log();
  EXPECT_NE((*p)->log().find(kCertKeyRequired), std::string::npos) << (*p)->log();
  std::string file = readTextFile(dir.file("inventory.json"));
  EXPECT_NE(file.find("\"a1b2c3d4e5f60002\""), std::string::npos) << file;
}

class TLSServing : public TLSStartup {
 protected:
  void SetUp() override {
    Env env = tlsEnv(pki.server.chainFile, pki.server.keyFile, pki.ca.certFile);
    env.emplace_back("KORVANE_SEED", "true");
    auto p = startKorvane(env);
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    ASSERT_TRUE(proc->waitForLog("korvane admin (mTLS) listening on 127.0.0.1:" + std::to_string(port),
                                 kStartTimeout))
        << proc->log();
    // The log line alone is not enough, since the listening line can be written before the port
    // accepts connections.
    ASSERT_TRUE(waitForPort(port, kStartTimeout)) << proc->log();
  }

  // A request to the service as the holder of client certificate `who`
  // (null: none).
  HttpResponse request(const std::string& method, const std::string& path, const Cert* who,
                       std::optional<std::string> body = std::nullopt,
                       HttpVersion version = HttpVersion::kHTTP2) {
    HttpRequest r{.method = method, .url = "https://127.0.0.1:" + std::to_string(port) + path};
    r.body = std::move(body);
    r.version = version;
    // The server certificate is verified against the admin CA as well, so a request succeeds only
    // if both sides hold certificates from it.
    r.caFile = pki.ca.certFile;
    if (who) {
      r.certFile = who->certFile;
      r.keyFile = who->keyFile;
    }
    return perform(r);
  }

  std::unique_ptr<Process> proc;
};

TEST_F(TLSServing, ChangesAreRecordedUnderTheCertificateCommonName) {
  struct Row {
    const Cert* who;
    HttpVersion version;
    long httpVersion;  // what the answer came in
    const char* recordedAs;
  };
  const Row rows[] = {
      {&pki.alice, HttpVersion::kHTTP2, CURL_HTTP_VERSION_2_0, "alice"},
      {&pki.alice, HttpVersion::kHTTP1_1, CURL_HTTP_VERSION_1_1, "alice"},
      {&pki.nocn, HttpVersion::kHTTP2, CURL_HTTP_VERSION_2_0, "unknown-admin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.who->name + (row.version == HttpVersion::kHTTP2 ? " h2" : " http/1.1"));
    // The body claims another name for updated_by. The answer has to show the name from the
    // certificate, or "unknown-admin" when it has none, and never "mallory".
    HttpResponse r = request("PUT", "/api/hosts/a1b2c3d4e5f60001/desired", row.who,
                             R"({"drain": true, "updated_by": "mallory"})", row.version);
    ASSERT_EQ(r.status, 200) << r.error << r.body;
    // Makes sure the version asked for was really used, so that the HTTP/2 and HTTP/1.1 rows do
    // not test the same path.
    EXPECT_EQ(r.httpVersion, row.httpVersion);
    EXPECT_NE(r.body.find(std::string("\"updated_by\": \"") + row.recordedAs + "\""), std::string::npos)
        << r.body;
  }
}

TEST_F(TLSServing, ClientsWithoutAnAdminClientCertificateAreRefused) {
  // The list type is written out because a null pointer literal and a Cert pointer give the
  // compiler no common type to deduce.
  for (const Cert* who : std::initializer_list<const Cert*>{nullptr, &pki.serverOnly}) {
    SCOPED_TRACE(std::string("client cert: ") + (who ? who->name : "none"));
    HttpResponse r = request("GET", "/api/hosts", who);
    // Status 0 means that no HTTP answer arrived: the refusal happens in the TLS layer, not as a
    // 401 or 403.
    EXPECT_EQ(r.status, 0) << r.body;
  }
  EXPECT_TRUE(proc->waitForLog("http: TLS handshake error from 127.0.0.1:", 5s)) << proc->log();
  // A valid client still gets through afterwards, so the refusals came from the certificates and
  // did not harm the service.
  HttpResponse ok = request("GET", "/healthz", &pki.alice);
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, "ok\n");
}

TEST_F(TLSServing, PlaintextRequestToTheTLSPortGetsTheFixedAnswer) {
  // A raw connection sends its bytes without any TLS handshake, which an https request could not
  // do.
  auto conn = RawConn::dial(port, 2s);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->send("GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", 2s));
  ReadResult got = conn->readUntilClose(5s);
  // The whole answer is compared: an HTTP/1.0 status line, no headers, and a fixed text, after
  // which the service closes the connection.
  EXPECT_EQ(got.data, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  EXPECT_TRUE(got.closed);
}

}  // namespace
