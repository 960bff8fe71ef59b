// The TLS server's settings while it serves: revocation lists, reloading
// new settings (new handshakes use them, open connections keep theirs, no
// session made before resumes after), the counters of handshakes and their
// failures, and the throttled handshake-error log.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/http/connection.h"
#include "lib/http/stats.h"
#include "lib/http/tls_log.h"
#include "support/net.h"
#include "tls_test_util.h"

namespace {

using namespace tlstest;
using namespace testsupport;
using lib::http::Request;
using lib::http::ResponseWriter;
namespace stats = lib::http::stats;

void whoAmI(ResponseWriter& w, Request& r) {
  (void)w.write("cn=" + (r.tls ? r.tls->peerCommonName : std::string("-")) + "\n");
}

// A TLS server on 127.0.0.1 with a config of the test's making.
class Serving {
 public:
  explicit Serving(lib::http::ServerConfig cfg) {
    cfg.addr = "127.0.0.1:0";
    if (!cfg.handler) cfg.handler = whoAmI;
    cfg.ioThreads = 2;
    auto listening = std::make_shared<std::promise<unsigned short>>();
    auto port = listening->get_future();
    cfg.onListening = [listening](unsigned short p) { listening->set_value(p); };
    server_ = std::make_unique<lib::http::Server>(std::move(cfg));
    thread_ = std::thread([this] { (void)server_->listenAndServe(); });
    if (port.wait_for(5s) == std::future_status::ready) port_ = port.get();
  }
  ~Serving() {
    server_->close();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  lib::http::Server& server() { return *server_; }

 private:
  std::unique_ptr<lib::http::Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
};

lib::http::ServerConfig tlsConfig(std::shared_ptr<lib::http::TLSSettings> tls) {
  lib::http::ServerConfig cfg;
  cfg.tls = std::move(tls);
  return cfg;
}

// A request on `cl`'s connection, kept open; the answer's body.
std::string ask(RawTLSClient& cl) {
  if (!cl.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return "";
  std::string got = cl.read(3000ms, 1);
  // The whole answer is small: wait for its body.
  for (auto deadline = Clock::now() + 3s;
       got.find("cn=") == std::string::npos && !cl.closed() && Clock::now() < deadline;) {
    got += cl.read(100ms, 1);
  }
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? got : got.substr(body + 4);
}

class TLSRevocation : public ::testing::Test {
 protected:
  Certs c;
  Cert otherCA = c.pki.ca("other-ca");
  Cert inter = c.pki.intermediate(c.adminCA, "admin-inter");
  Cert revokedInter = c.pki.intermediate(c.adminCA, "revoked-inter");
  Cert bob = c.pki.leaf(c.adminCA, "bob", {.commonNames = {"bob"}});
  Cert carol = c.pki.leaf(otherCA, "carol", {.commonNames = {"carol"}});
  Cert dave = c.pki.leaf(revokedInter, "dave", {.commonNames = {"dave"}});
  Cert erin = c.pki.leaf(inter, "erin", {.commonNames = {"erin"}});

  std::shared_ptr<lib::http::TLSSettings> settingsWithCRL(const std::string& crlFile) {
    auto s = settingsFor(c.server, {c.adminCA, otherCA});
    auto added = s->clientCRLs.appendFromPEM(readTextFile(crlFile));
    EXPECT_TRUE(added && *added == 1);
    return s;
  }
};

// The admin CA's list revokes alice and one of its intermediates. The other
// CA of the pool has no list, nor has the intermediate that was not
// revoked: their certificates are not checked for revocation.
TEST_F(TLSRevocation, RevokedCertificatesAreRefusedInTheHandshake) {
  Serving srv(tlsConfig(settingsWithCRL(c.pki.crl(c.adminCA, {&c.alice, &revokedInter}))));
  struct Case {
    const Cert* who;
    bool chain;
    std::string want;  // the answer's body, or the refusal's reason
  };
  const Case cases[] = {
      {&c.alice, false, "revoked"}, {&dave, true, "revoked"},       // under the revoked intermediate
      {&bob, false, "cn=bob\n"},    {&carol, false, "cn=carol\n"},  // another CA, no list for it
      {&erin, true, "cn=erin\n"},                                   // the intermediate has no list
  };
  for (const Case& tc : cases) {
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(tc.who->name + (version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2"));
      StderrCapture log;
      RawTLSClient cl(srv.port(), {.certFile = tc.chain ? tc.who->chainFile : tc.who->certFile,
                                   .keyFile = tc.who->keyFile,
                                   .minVersion = version,
                                   .maxVersion = version});
      if (tc.want != "revoked") {
        EXPECT_EQ(cl.connected() ? ask(cl) : "", tc.want);
        continue;
      }
      // Under TLS 1.3 the verdict follows the client's side of the
      // handshake; it reads it without sending anything the server would
      // leave unread.
      if (cl.connected()) {
        EXPECT_EQ(cl.read(2000ms, 1), "");
      }
      EXPECT_TRUE(cl.receivedAlert(44)) << ::testing::PrintToString(cl.alertsReceived());  // certificate_revoked
      EXPECT_TRUE(log.waitFor(": tls: failed to verify certificate: x509: certificate revoked")) << log.text();
    }
  }
}

// A list past its next update vouches for nobody its CA issued.
TEST_F(TLSRevocation, AnExpiredListRefusesItsCAsCertificates) {
  Serving srv(tlsConfig(settingsWithCRL(c.pki.crl(c.adminCA, {}, "stale", -1h))));
  StderrCapture log;
  RawTLSClient cl(srv.port(), {.certFile = bob.certFile, .keyFile = bob.keyFile});
  EXPECT_EQ(cl.connected() ? ask(cl) : "", "");
  EXPECT_TRUE(log.waitFor(": tls: failed to verify certificate: x509: CRL has expired")) << log.text();
  RawTLSClient other(srv.port(), {.certFile = carol.certFile, .keyFile = carol.keyFile});
  ASSERT_TRUE(other.connected());
  EXPECT_EQ(ask(other), "cn=carol\n");
}

class TLSReload : public ::testing::Test {
 protected:
  Certs c;
  Cert serverB = c.pki.server(c.adminCA, "server-b", 48h);
  std::string serialA = serialOfCert(c.server);
  std::string serialB = serialOfCert(serverB);

  static std::string serialOfCert(const Cert& cert) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    std::string pem = cert.certPEM();
    BIO_write(bio.get(), pem.data(), static_cast<int>(pem.size()));
    std::unique_ptr<X509, decltype(&X509_free)> x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(x.get()), nullptr),
                                                   BN_free);
    char* hex = BN_bn2hex(bn.get());
    std::string out = hex;
    OPENSSL_free(hex);
    return out;
  }
  ClientOptions alice() const { return {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile}; }
};

TEST_F(TLSReload, NewHandshakesUseTheNewSettingsOpenConnectionsKeepTheirs) {
  Serving srv(tlsConfig(settingsFor(c.server, {c.adminCA})));
  auto before = std::make_unique<RawTLSClient>(srv.port(), alice());
  ASSERT_TRUE(before->connected());
  EXPECT_EQ(ask(*before), "cn=alice\n");
  EXPECT_EQ(before->serverSerial(), serialA);
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(before->session(), SSL_SESSION_free);
  auto days = stats::daysUntilServerCertificateExpires();
  ASSERT_TRUE(days);
  EXPECT_NEAR(*days, 1.0, 0.01);

  ASSERT_TRUE(srv.server().reloadTLS(*settingsFor(serverB, {c.adminCA})));
  EXPECT_NEAR(stats::daysUntilServerCertificateExpires().value_or(0), 2.0, 0.01);
  RawTLSClient after(srv.port(), alice());
  ASSERT_TRUE(after.connected());
  EXPECT_EQ(after.serverSerial(), serialB);
  EXPECT_EQ(ask(after), "cn=alice\n");
  // The connection from before goes on as it was.
  EXPECT_EQ(ask(*before), "cn=alice\n");
  EXPECT_EQ(before->serverSerial(), serialA);
  // A session from before does not resume: the client shows its
  // certificate again, to the new settings.
  ClientOptions resume = alice();
  resume.resume = session.get();
  RawTLSClient again(srv.port(), resume);
  ASSERT_TRUE(again.connected());
  EXPECT_FALSE(again.resumed());
  EXPECT_EQ(ask(again), "cn=alice\n");
}

TEST_F(TLSReload, AClientTheNewPoolRefusesIsRefusedAtOnce) {
  Serving srv(tlsConfig(settingsFor(c.server, {c.adminCA})));
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(nullptr, SSL_SESSION_free);
  {
    RawTLSClient first(srv.port(), alice());
    ASSERT_EQ(ask(first), "cn=alice\n");
    session.reset(first.session());
  }
  ASSERT_TRUE(srv.server().reloadTLS(*settingsFor(c.server, {c.fleetCA})));
  StderrCapture log;
  ClientOptions resume = alice();
  resume.resume = session.get();
  RawTLSClient refused(srv.port(), resume);
  EXPECT_EQ(refused.connected() ? ask(refused) : "", "");
  EXPECT_TRUE(log.waitFor("x509: certificate signed by unknown authority")) << log.text();
}

TEST_F(TLSReload, SettingsThatMakeNoContextChangeNothing) {
  Serving srv(tlsConfig(settingsFor(c.server, {c.adminCA})));
  lib::http::TLSSettings empty;  // no key pair
  auto r = srv.server().reloadTLS(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tls: no server certificate");
  RawTLSClient cl(srv.port(), alice());
  EXPECT_EQ(cl.serverSerial(), serialA);
  EXPECT_EQ(ask(cl), "cn=alice\n");
  // A server that does not serve TLS has nothing to reload.
  lib::http::Server plain(lib::http::ServerConfig{});
  EXPECT_EQ(plain.reloadTLS(*settingsFor(c.server, {c.adminCA})).error().message(), "http: server is not serving TLS");
}

// Reloads while clients keep making handshakes: each gets one certificate
// or the other, whole, and its answer.
TEST_F(TLSReload, WhileHandshakesRun) {
  Serving srv(tlsConfig(settingsFor(c.server, {c.adminCA})));
  auto a = settingsFor(c.server, {c.adminCA});
  auto b = settingsFor(serverB, {c.adminCA});
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        RawTLSClient cl(srv.port(), alice());
        std::string serial = cl.serverSerial();
        if (ask(cl) == "cn=alice\n" && (serial == serialA || serial == serialB))
          answered++;
        else
          wrong++;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(srv.server().reloadTLS(i % 2 ? *a : *b));
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(answered, 0);
}

// Completed handshakes and failures by reason, as monitoring reads them.
TEST(HandshakeStats, CountsHandshakesAndFailuresByReason) {
  Certs c;
  lib::http::ServerConfig cfg = tlsConfig(settingsFor(c.server, {c.adminCA}));
  cfg.limits.readHeaderTimeout = 300ms;
  Serving srv(std::move(cfg));
  using F = stats::HandshakeFailure;
  auto failures = [](F f) { return stats::counters().handshakeFailures[static_cast<size_t>(f)].load(); };
  Cert fleet = c.pki.leaf(c.fleetCA, "fleet", {.commonNames = {"host"}});
  struct Case {
    const char* what;
    std::function<void()> act;
    std::optional<F> failure;  // none: a completed handshake
  };
  auto tls = [&](ClientOptions o) {
    return [o, port = srv.port()] {
      RawTLSClient cl(port, o);
      if (cl.connected()) {
        cl.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        cl.read(2000ms, 1);
      }
    };
  };
  auto raw = [port = srv.port()](std::string bytes) {
    return [port, bytes] {
      auto conn = RawConn::dial(port, 2000ms);
      if (conn && !bytes.empty()) (void)conn->send(bytes, 2000ms);
      if (conn) conn->readUntilClose(2000ms);
    };
  };
  const Case cases[] = {
      {"a good client", tls({.certFile = c.alice.certFile, .keyFile = c.alice.keyFile}), std::nullopt},
      {"no certificate", tls({}), F::kNoCertificate},
      {"a certificate of another CA", tls({.certFile = fleet.certFile, .keyFile = fleet.keyFile}), F::kBadCertificate},
      {"TLS 1.1",
       tls({.certFile = c.alice.certFile,
            .keyFile = c.alice.keyFile,
            .maxVersion = TLS1_1_VERSION,
            .allowLegacy = true}),
       F::kProtocol},
      {"plain HTTP", raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), F::kPlaintext},
      {"other bytes", raw("hello there\r\n"), F::kPlaintext},
      {"nothing at all", raw(""), F::kTimeout},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const uint64_t done = stats::counters().handshakes;
    std::vector<uint64_t> before;
    for (size_t i = 0; i < static_cast<size_t>(F::kCount); ++i) before.push_back(failures(static_cast<F>(i)));
    tc.act();
    // The server counts once it has given up on the connection.
    for (auto deadline = Clock::now() + 2s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
      bool counted = tc.failure ? failures(*tc.failure) > before[static_cast<size_t>(*tc.failure)]
                                : stats::counters().handshakes > done;
      if (counted) break;
    }
    EXPECT_EQ(stats::counters().handshakes - done, tc.failure ? 0u : 1u);
    for (size_t i = 0; i < static_cast<size_t>(F::kCount); ++i) {
      const bool expected = tc.failure && static_cast<size_t>(*tc.failure) == i;
      EXPECT_EQ(failures(static_cast<F>(i)) - before[i], expected ? 1u : 0u) << stats::failureName(static_cast<F>(i));
    }
  }
}

// Past the lines a second allows, failures are only counted, and the count
// comes in one line at the end of the period that began with the first.
TEST(HandshakeLog, ThrottlesAndSumsUp) {
  boost::asio::io_context ioc;
  auto log = std::make_shared<lib::http::detail::HandshakeLog>(
      lib::http::HandshakeLogLimits{.perSecond = 5, .summaryEvery = 300ms});
  StderrCapture captured;
  for (int i = 0; i < 12; ++i) log->log("http: TLS handshake error from x: " + std::to_string(i), ioc.get_executor());
  ioc.run();  // until the summary's timer has run
  std::string text = captured.text();
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(text.find("from x: " + std::to_string(i) + "\n") != std::string::npos, i < 5) << i << "\n" << text;
  }
  EXPECT_NE(text.find("http: TLS handshake error: 7 more in the last 300ms\n"), std::string::npos) << text;
  // A later period starts afresh: no summary without lines held back.
  std::this_thread::sleep_for(1s);
  ioc.restart();
  log->log("http: TLS handshake error from x: later", ioc.get_executor());
  ioc.run();
  text = captured.text();
  EXPECT_NE(text.find("from x: later\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("more in the last", text.find("later")), std::string::npos) << text;
}

// The server's own lines under a burst of bad clients.
TEST(HandshakeLog, ABurstOfBadClientsGivesAFewLinesAndACount) {
  Certs c;
  lib::http::ServerConfig cfg = tlsConfig(settingsFor(c.server, {c.adminCA}));
  cfg.handshakeLog = {.perSecond = 5, .summaryEvery = 1000ms};
  Serving srv(std::move(cfg));
  StderrCapture log;
  constexpr int kClients = 40;
  for (int i = 0; i < kClients; ++i) {
    auto conn = RawConn::dial(srv.port(), 2000ms);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send("not TLS\r\n", 2000ms));
    conn->readUntilClose(2000ms);
  }
  ASSERT_TRUE(log.waitFor(" more in the last 1s\n", 5s)) << log.text();
  std::this_thread::sleep_for(1100ms);  // a second period's count, if the burst reached into one
  std::string text = log.text();
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("http: TLS handshake error from 127.0.0.1:", at)) != std::string::npos; ++at) {
    ++lines;
  }
  size_t summarised = 0;
  for (size_t at = 0; (at = text.find("http: TLS handshake error: ", at)) != std::string::npos; ++at) {
    summarised += std::stoul(text.substr(at + std::strlen("http: TLS handshake error: ")));
  }
  // The burst may straddle two of the one-second windows.
  EXPECT_LE(lines, 10u) << text;
  EXPECT_EQ(lines + summarised, static_cast<size_t>(kClients)) << text;
}

}  // namespace
