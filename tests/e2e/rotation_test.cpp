// The admin TLS of the real binary beyond start-up's reading of the files:
// SIGHUP rotates the certificate, key, client CA and CRL (new connections
// get the new ones, open ones go on, a bad file changes nothing and says
// why), KORVANE_ADMIN_CRL refuses revoked clients, and the start-up
// warnings about the certificates.
#include <nghttp2/nghttp2.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/korvane.h"
#include "support/net.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "unit/tls_test_util.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using tlstest::ClientOptions;
using tlstest::RawTLSClient;

// HTTP/2 GETs, one at a time, on one connection kept open.
class H2Connection {
 public:
  H2Connection(uint16_t port, const Cert& who)
      : tls_(port, ClientOptions{.certFile = who.certFile, .keyFile = who.keyFile, .alpn = {"h2"}}) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Connection() { nghttp2_session_del(session_); }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  RawTLSClient& tls() { return tls_; }

  // "<status> <body>", or "" when the stream did not end in time.
  std::string get(const std::string& path) {
    std::string p = path;
    std::vector<std::pair<std::string, std::string>> all{
        {":method", "GET"}, {":path", p}, {":scheme", "https"}, {":authority", "127.0.0.1"}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !streams_[id].closed && !tls_.closed() && std::chrono::steady_clock::now() < deadline;) {
      const uint8_t* data = nullptr;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;) {
        tls_.write(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)));
      }
      std::string in = tls_.read(50ms, 1);
      if (!in.empty()) nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(in.data()), in.size());
    }
    const Stream& s = streams_[id];
    return s.closed ? std::to_string(s.status) + " " + s.body : "";
  }

 private:
  struct Stream {
    int status = 0;
    std::string body;
    bool closed = false;
  };
  static H2Connection* self(void* u) { return static_cast<H2Connection*>(u); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* u) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self(u)->streams_[f->hd.stream_id].status =
          std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
    self(u)->streams_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t, void* u) {
    self(u)->streams_[id].closed = true;
    return 0;
  }

  RawTLSClient tls_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
};

class Rotation : public ::testing::Test {
 protected:
  // Starts the service on copies of the server's files, so that a test can
  // replace them; `extra` adds to the environment.
  void start(const Env& extra = {}) {
    install(server);
    ASSERT_TRUE(writeTextFile(caFile, pki.ca.certPEM()));
    port = freePort();
    Env env{{"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"KORVANE_INVENTORY", dir.file("inventory.json")},
            {"KORVANE_ADMIN_CERT", certFile},
            {"KORVANE_ADMIN_KEY", keyFile},
            {"KORVANE_ADMIN_CLIENT_CA", caFile}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto p = startKorvane(env);
    ASSERT_TRUE(p) << p.error().message();
    proc = std::move(*p);
    ASSERT_TRUE(proc->waitForLog("korvane admin (mTLS) listening on", kStartTimeout)) << proc->log();
    ASSERT_TRUE(waitForPort(port, kStartTimeout)) << proc->log();
  }
  void install(const Cert& c) {
    ASSERT_TRUE(writeTextFile(certFile, readTextFile(c.chainFile)));
    ASSERT_TRUE(writeTextFile(keyFile, readTextFile(c.keyFile)));
  }
  // Sends SIGHUP and waits for the line that says how the reload went.
  bool hangUp(const std::string& outcome) {
    const size_t before = proc->log().size();
    ::kill(proc->pid(), SIGHUP);
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (proc->log().find(outcome, before) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string serialServed() {
    RawTLSClient cl(port, {.certFile = pki.alice.certFile, .keyFile = pki.alice.keyFile});
    return cl.serverSerial();
  }
  HttpResponse healthz(const Cert& who) {
    HttpRequest r{.url = "https://127.0.0.1:" + std::to_string(port) + "/healthz"};
    r.caFile = pki.ca.certFile;
    r.certFile = who.certFile;
    r.keyFile = who.keyFile;
    return perform(r);
  }

  TempDir certs;
  struct PKI {
    explicit PKI(const TempDir& d)
        : factory(d.path()), ca(factory.ca("admin-ca")), alice(factory.leaf(ca, "alice", {.commonNames = {"alice"}})) {}
    CertFactory factory;
    Cert ca, alice;
  } pki{certs};
  Cert server = pki.factory.server(pki.ca, "server-a");
  Cert next = pki.factory.server(pki.ca, "server-b");
  TempDir dir;
  std::string certFile = dir.file("server.crt");
  std::string keyFile = dir.file("server.key");
  std::string caFile = dir.file("admin-ca.crt");
  uint16_t port = 0;
  std::unique_ptr<Process> proc;
};

const char* const kReloaded = "admin TLS: reloaded on SIGHUP; new connections use the certificates just read";
const char* const kFailed = "admin TLS: reload on SIGHUP failed, keeping the current certificates: ";

TEST_F(Rotation, SIGHUPServesNewCertificatesToNewConnectionsAndKeepsOpenOnes) {
  start();
  const std::string serialA = serialServed();
  ASSERT_FALSE(serialA.empty());
  H2Connection open(port, pki.alice);
  ASSERT_EQ(open.get("/healthz"), "200 ok\n");

  install(next);
  ASSERT_TRUE(hangUp(kReloaded)) << proc->log();
  const std::string serialB = serialServed();
  EXPECT_NE(serialB, serialA);
  EXPECT_EQ(healthz(pki.alice).status, 200);
  // The HTTP/2 connection from before still answers, on the old certificate.
  EXPECT_EQ(open.get("/healthz"), "200 ok\n");
  EXPECT_EQ(open.tls().serverSerial(), serialA);

  // A file that fails start-up's checks changes nothing, and the line says why.
  ASSERT_TRUE(writeTextFile(certFile, "not a certificate\n"));
  ASSERT_TRUE(hangUp(std::string(kFailed) + "tls: no CERTIFICATE block in certificate file")) << proc->log();
  EXPECT_EQ(serialServed(), serialB);
  install(server);
  ASSERT_TRUE(writeTextFile(keyFile, readTextFile(next.keyFile)));  // the other certificate's key
  ASSERT_TRUE(hangUp(std::string(kFailed) + "tls: private key does not match public key")) << proc->log();
  EXPECT_EQ(serialServed(), serialB);
  EXPECT_EQ(open.get("/healthz"), "200 ok\n");
  EXPECT_FALSE(proc->waitExit(0ms));  // SIGHUP never ends the process
}

TEST_F(Rotation, ARevokedClientIsRefusedOnceSIGHUPReadsTheCRL) {
  Cert bob = pki.factory.leaf(pki.ca, "bob", {.commonNames = {"bob"}});
  const std::string crlFile = dir.file("admin.crl");
  ASSERT_TRUE(writeTextFile(crlFile, readTextFile(pki.factory.crl(pki.ca, {}, "empty"))));
  start({{"KORVANE_ADMIN_CRL", crlFile}});
  EXPECT_EQ(healthz(pki.alice).status, 200);

  ASSERT_TRUE(writeTextFile(crlFile, readTextFile(pki.factory.crl(pki.ca, {&pki.alice}, "revoked"))));
  ASSERT_TRUE(hangUp(kReloaded)) << proc->log();
  HttpResponse refused = healthz(pki.alice);
  EXPECT_EQ(refused.status, 0) << refused.body;
  EXPECT_TRUE(proc->waitForLog("tls: failed to verify certificate: x509: certificate revoked", 5s)) << proc->log();
  EXPECT_EQ(healthz(bob).status, 200);
}

class StartupChecks : public Rotation {};

TEST_F(StartupChecks, CertificateWarningsAndCRLFailures) {
  Cert soon = pki.factory.server(pki.ca, "soon", 10 * 24h + 1h);
  Cert expired = pki.factory.server(pki.ca, "expired", -1h);
  struct Row {
    const char* what;
    const Cert* cert;
    std::string caExtra;  // added to the client CA file
    Env env;
    std::string line;  // a line the log must hold
    bool starts;       // or the process ends with status 1
  };
  const std::string w = "WARNING: admin TLS: ";
  const Row rows[] = {
      {"expired server certificate",
       &expired,
       "",
       {},
       w + "the server certificate (KORVANE_ADMIN_CERT) expired on ",
       true},
      {"server certificate expiring in 10 days",
       &soon,
       "",
       {},
       w + "the server certificate (KORVANE_ADMIN_CERT) expires on ",
       true},
      {"a client certificate in the CA file",
       &server,
       pki.alice.certPEM(),
       {},
       w + "\"O = Test Lab, CN = alice\" in KORVANE_ADMIN_CLIENT_CA is not a CA certificate",
       true},
      {"CRL file missing",
       &server,
       "",
       {{"KORVANE_ADMIN_CRL", dir.file("missing.crl")}},
       "admin TLS: open " + dir.file("missing.crl") + ": no such file or directory",
       false},
      {"CRL file without a CRL",
       &server,
       "",
       {{"KORVANE_ADMIN_CRL", pki.ca.certFile}},
       "admin TLS: no CRLs parsed from KORVANE_ADMIN_CRL",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    install(*row.cert);
    ASSERT_TRUE(writeTextFile(caFile, pki.ca.certPEM() + row.caExtra));
    port = freePort();
    Env env{{"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
            {"KORVANE_INVENTORY", dir.file("inventory.json")},
            {"KORVANE_ADMIN_CERT", certFile},
            {"KORVANE_ADMIN_KEY", keyFile},
            {"KORVANE_ADMIN_CLIENT_CA", caFile}};
    env.insert(env.end(), row.env.begin(), row.env.end());
    auto p = startKorvane(env);
    ASSERT_TRUE(p) << p.error().message();
    if (row.starts) {
      ASSERT_TRUE((*p)->waitForLog("korvane admin (mTLS) listening on", kStartTimeout)) << (*p)->log();
      std::string log = (*p)->log();
      // The warning comes before the listening line.
      EXPECT_LT(log.find(row.line), log.find("korvane admin (mTLS) listening on")) << log;
    } else {
      EXPECT_EQ((*p)->waitExit(kStartTimeout), 1);
      EXPECT_NE((*p)->log().find(row.line + "\n"), std::string::npos) << (*p)->log();
    }
  }
}

}  // namespace
