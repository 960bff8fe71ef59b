// The TLS server against real clients: which client certificates get in,
// what refused clients see (alerts) and what the server logs, protocol
// versions, ALPN, the certificate request's CA names, plaintext sent to the
// TLS port, and the handshake time limit.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/http/connection.h"
#include "lib/http/http.h"
#include "support/http_client.h"
#include "support/net.h"
#include "tls_test_util.h"

namespace {

using namespace tlstest;
using namespace testsupport;
using lib::http::Request;
using lib::http::ResponseWriter;

// Echoes what the TLS layer learned, and reads the body through the usual
// 16384-byte limit.
void echoTLS(ResponseWriter& w, Request& r) {
  // A body over the limit makes `read` fail, and the handler then answers 413 with the error text
  // in place of 200.
  lib::http::MaxBytesBody body(w, *r.body, 16384);
  size_t got = 0;
  std::string err;
  char buf[4096];
  for (;;) {
    auto n = body.read(buf);
    if (!n) {
      err = n.error().message();
      break;
    }
    // A read of zero bytes is the end of the body, not an error.
    if (*n == 0) break;
    got += *n;
  }
  w.header().set("Content-Type", "text/plain");
  // "plain" means no TLS at all. Over TLS without a negotiated protocol the value is empty, which
  // the ALPN test looks for.
  w.header().set("X-Proto", r.tls ? r.tls->negotiatedProtocol : "plain");
  // The tests compare this line in full or search for parts of it such as "cn=alice cert=yes", so
  // a change of wording or order here breaks them.
  std::string out = "cn=" + (r.tls ? r.tls->peerCommonName : std::string("-")) +
                    " cert=" + (r.tls && r.tls->peerCertificatePresent ? "yes" : "no") +
                    " major=" + std::to_string(r.protoMajor) + " read=" + std::to_string(got);
  if (!err.empty()) out += " error=" + err;
  w.writeHeader(err.empty() ? 200 : 413);
  (void)w.write(out + "\n");
}

// GoogleTest builds a new fixture for each test, so each one gets its own certificates and its own
// running server. `get` goes through curl for whole HTTP exchanges, while `tryClient` uses a raw
// TLS client where alerts matter.
class TLSHandshake : public ::testing::Test {
 protected:
  HttpResponse get(const std::string& cert, const std::string& key, HttpVersion v, long sslVersion,
                   const std::string& path = "/") {
    HttpRequest req;
    req.url = srv.url(path);
    req.caFile = c.adminCA.certFile;
    req.certFile = cert;
    req.keyFile = key;
    req.version = v;
    req.sslVersion = sslVersion;
    return perform(req);
  }

  // A raw client that completes its side, then sends a request and waits for
  // the server's verdict (under TLS 1.3 it comes after the handshake).
  std::unique_ptr<RawTLSClient> tryClient(const ClientOptions& o) {
    auto cl = std::make_unique<RawTLSClient>(srv.port(), o);
    // Cleared first, so a client refused during the handshake leaves an empty answer and not the
    // one from an earlier call.
    lastAnswer.clear();
    // Under TLS 1.3 the client can count itself connected before the server has judged its
    // certificate. Sending a request and reading afterwards lets a late alert arrive, or shows
    // that a handler answered after all.
    if (cl->connected()) {
      cl->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      lastAnswer = cl->read(2000ms, 1);
    }
    return cl;
  }
  std::string lastAnswer;

  // Must stay above `srv`: members are initialized in declaration order, and the server's settings
  // are made from these certificates.
  Certs c;
  TLSServer srv{echoTLS, settingsFor(c.server, {c.adminCA})};
};

// The first flag sets the lowest version and the MAX flag the highest, so both are needed to pin
// curl to one version. Without the second, the TLS 1.2 runs could negotiate 1.3.
constexpr long kTLS12 = long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_2};
constexpr long kTLS13 = long{CURL_SSLVERSION_TLSv1_3} | long{CURL_SSLVERSION_MAX_TLSv1_3};

TEST_F(TLSHandshake, AcceptsAdminCertificatesOverBothVersionsAndProtocols) {
  Cert inter = c.pki.intermediate(c.adminCA, "admin-inter");
  struct Case {
    std::string what;
    Cert cert;
    // Set where the server lacks the intermediate: its pool holds just the admin CA, so the client
    // has to send the intermediate along for a path to be found.
    bool sendChain;
    std::string wantCN;
  };
  // The rows vary key type, path, name and key usage. A certificate without a common name is still
  // accepted and reported as an empty name, and of "ops" and "carol" the last one counts.
  const Case cases[] = {
      {"ECDSA", c.alice, false, "alice"},
      {"RSA", c.pki.leaf(c.adminCA, "rsa", {.commonNames = {"rsa-admin"}, .key = KeyType::kRSA2048}), false,
       "rsa-admin"},
      {"Ed25519", c.pki.leaf(c.adminCA, "ed", {.commonNames = {"ed-admin"}, .key = KeyType::kEd25519}), false,
       "ed-admin"},
      {"via an intermediate", c.pki.leaf(inter, "bob", {.commonNames = {"bob"}}), true, "bob"},
      {"empty common name", c.pki.leaf(c.adminCA, "nocn", {.commonNames = {}}), false, ""},
      {"several common names: the last", c.pki.leaf(c.adminCA, "multi", {.commonNames = {"ops", "carol"}}), false,
       "carol"},
      {"any extended key usage", c.pki.leaf(c.adminCA, "any", {.commonNames = {"any"}, .extKeyUsage = {"anyExtendedKeyUsage"}}),
       false, "any"},
      {"no extended key usage", c.pki.leaf(c.adminCA, "noeku", {.commonNames = {"noeku"}, .extKeyUsage = {}}), false,
       "noeku"},
  };
  for (const auto& tc : cases) {
    for (long version : {kTLS12, kTLS13}) {
      std::string bodies[2];
      int i = 0;
      // HTTP/2 runs first, so `bodies[0]` is its answer and `bodies[1]` that of HTTP/1.1. The
      // checks after the loop, with major=2 and major=1, rely on this order.
      for (HttpVersion v : {HttpVersion::kHTTP2, HttpVersion::kHTTP1_1}) {
        SCOPED_TRACE(tc.what + (version == kTLS12 ? " TLS 1.2" : " TLS 1.3") +
                     (v == HttpVersion::kHTTP2 ? " h2" : " http/1.1"));
        HttpResponse r = get(tc.sendChain ? tc.cert.chainFile : tc.cert.certFile, tc.cert.keyFile, v, version);
        ASSERT_EQ(r.status, 200) << r.error;
        EXPECT_EQ(r.header("X-Proto"), v == HttpVersion::kHTTP2 ? "h2" : "http/1.1");
        EXPECT_EQ(r.httpVersion, v == HttpVersion::kHTTP2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
        bodies[i++] = r.body;
      }
      EXPECT_EQ(bodies[0], "cn=" + tc.wantCN + " cert=yes major=2 read=0\n");
      EXPECT_EQ(bodies[1], "cn=" + tc.wantCN + " cert=yes major=1 read=0\n");
    }
  }
}

TEST_F(TLSHandshake, RefusesOtherCertificatesWithAlertAndLogLine) {
  Cert inter = c.pki.intermediate(c.adminCA, "admin-inter");
  // A CA limited to server authentication. The leaf issued under it below is not made with that
  // limit itself, so its refusal shows that the usage of an issuer counts as well.
  Cert serverOnlyCA = c.pki.leaf(c.adminCA, "srv-ca", {.commonNames = {"srv-ca"}, .extKeyUsage = {"serverAuth"}, .isCA = true});
  struct Case {
    std::string what;
    std::string certFile;
    std::string keyFile;
    // The expected alert is kept per version because certificate_required exists in TLS 1.3 alone;
    // a TLS 1.2 client without a certificate gets handshake_failure. The other rows expect the
    // same alert in both.
    int alert13;
    int alert12;
    std::string reason;
    bool legacyClient = false;  // a client that may present SHA-1 certificates
  };
  const std::string verify = "tls: failed to verify certificate: ";
  Cert fleet = c.pki.leaf(c.fleetCA, "fleet-host", {.commonNames = {"host-1"}});
  Cert bob = c.pki.leaf(inter, "bob", {.commonNames = {"bob"}});
  Cert serverOnly = c.pki.leaf(c.adminCA, "srvonly", {.commonNames = {"x"}, .extKeyUsage = {"serverAuth"}});
  Cert underServerOnlyCA = c.pki.leaf(serverOnlyCA, "under", {.commonNames = {"under"}});
  // Both ends of the validity period lie in the past, and in the next certificate both lie in the
  // future. The two cases share one alert and one log reason.
  Cert expired = c.pki.leaf(c.adminCA, "old", {.notBefore = -48h, .notAfter = -24h});
  Cert future = c.pki.leaf(c.adminCA, "future", {.notBefore = 24h, .notAfter = 48h});
  Cert sha1 = c.pki.leaf(c.adminCA, "sha1", {.sha1 = true});
  Cert hugeRSA = c.pki.leaf(c.adminCA, "huge", {.key = KeyType::kRSA8200});
  // An ordinary leaf that is then used as an issuer. Its chain leads to the trusted CA, so the
  // missing right to sign is what has to stop it.
  Cert notCA = c.pki.leaf(c.adminCA, "not-ca", {.commonNames = {"not-ca"}});
  Cert underNotCA = c.pki.leaf(notCA, "under-not-ca", {.commonNames = {"under"}});
  const Case cases[] = {
      {"no certificate", "", "", kCertificateRequired, kHandshakeFailure,
       "tls: client didn't provide a certificate"},
      {"the fleet CA", fleet.certFile, fleet.keyFile, kUnknownCA, kUnknownCA,
       verify + "x509: certificate signed by unknown authority"},
      {"intermediate not sent", bob.certFile, bob.keyFile, kUnknownCA, kUnknownCA,
       verify + "x509: certificate signed by unknown authority"},
      {"server authentication only", serverOnly.certFile, serverOnly.keyFile, kBadCertificate, kBadCertificate,
       verify + "x509: certificate specifies an incompatible key usage"},
      {"intermediate for server authentication only", underServerOnlyCA.chainFile, underServerOnlyCA.keyFile,
       kBadCertificate, kBadCertificate, verify + "x509: certificate specifies an incompatible key usage"},
      {"expired", expired.certFile, expired.keyFile, kCertificateExpired, kCertificateExpired,
       verify + "x509: certificate has expired or is not yet valid"},
      {"not yet valid", future.certFile, future.keyFile, kCertificateExpired, kCertificateExpired,
       verify + "x509: certificate has expired or is not yet valid"},
      {"signed with SHA-1", sha1.certFile, sha1.keyFile, kBadCertificate, kBadCertificate,
       verify + "x509: certificate signed with insecure algorithm ecdsa-with-SHA1", true},
      {"issued by a certificate that is no CA", underNotCA.chainFile, underNotCA.keyFile, kBadCertificate,
       kBadCertificate, verify + "x509: certificate is not authorized to sign other certificates"},
      {"RSA key over 8192 bits", hugeRSA.certFile, hugeRSA.keyFile, kBadCertificate, kBadCertificate,
       verify + "client sent a certificate with an RSA key larger than 8192 bits"},
  };
  for (const auto& tc : cases) {
    // Pinning lowest and highest to the same version makes each refusal run through both handshake
    // designs, which judge the client certificate at different points.
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(tc.what + (version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2"));
      // Capturing starts before the client connects, so the line cannot be missed, and each run
      // has its own capture, so a line from an earlier case cannot satisfy it.
      StderrCapture log;
      auto cl = tryClient({.certFile = tc.certFile,
                           .keyFile = tc.keyFile,
                           .minVersion = version,
                           .maxVersion = version,
                           .allowLegacy = tc.legacyClient});
      EXPECT_TRUE(cl->receivedAlert(version == TLS1_3_VERSION ? tc.alert13 : tc.alert12))
          << ::testing::PrintToString(cl->alertsReceived());
      // The line is matched in two parts because the client's port, which changes with each
      // connection, stands between the address and the reason.
      EXPECT_TRUE(log.waitFor("http: TLS handshake error from 127.0.0.1:")) << log.text();
      EXPECT_TRUE(log.waitFor(": " + tc.reason)) << log.text();
      EXPECT_EQ(lastAnswer, "");  // never a handler's answer
    }
  }
}

TEST_F(TLSHandshake, CurlWithoutCertificateGetsNoAnswer) {
  HttpResponse r = get("", "", HttpVersion::kHTTP2, kTLS13);
  // Status 0 means that curl got no HTTP response. The handshake may look complete to a TLS 1.3
  // client, so the test looks at the missing answer and curl's error, not at the handshake.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.error.empty());
}

TEST_F(TLSHandshake, RefusesTLS10And11) {
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(version);
    StderrCapture log;
    // The client has to be allowed to offer these old versions. Otherwise it could give up by
    // itself, and the protocol_version alert checked below would not come from the server.
    RawTLSClient cl(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .maxVersion = version,
                                 .allowLegacy = true});
    EXPECT_FALSE(cl.connected());
    EXPECT_TRUE(cl.receivedAlert(kProtocolVersion)) << ::testing::PrintToString(cl.alertsReceived());
    EXPECT_TRUE(log.waitFor("http: TLS handshake error from 127.0.0.1:")) << log.text();
  }
}

// The server's order decides: a client that lists "http/1.1" before "h2" still gets "h2". Unknown
// names are skipped when a known one follows, and a list without a known name ends the handshake
// with an alert.
TEST_F(TLSHandshake, ApplicationProtocolIsTheServersChoice) {
  struct Case {
    std::vector<std::string> offered;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {{}, ""},  // no ALPN at all: accepted, HTTP/1.1
      {{"http/1.1", "h2"}, "h2"},
      {{"foo", "http/1.1"}, "http/1.1"},
      {{"foo"}, "refused"},
      {{"h2c", "spdy/3"}, "refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.offered));
    StderrCapture log;
    RawTLSClient cl(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .alpn = tc.offered});
    // The word "refused" marks rows whose handshake must fail. An empty `want` is a handshake that
    // succeeds with no protocol chosen.
    if (tc.want == "refused") {
      EXPECT_FALSE(cl.connected());
      EXPECT_TRUE(cl.receivedAlert(kNoApplicationProtocol)) << ::testing::PrintToString(cl.alertsReceived());
      EXPECT_TRUE(log.waitFor("http: TLS handshake error from 127.0.0.1:")) << log.text();
      continue;
    }
    ASSERT_TRUE(cl.connected());
    EXPECT_EQ(cl.alpn(), tc.want);
    // Without ALPN the connection must still work, as HTTP/1.1, and the handler must see an empty
    // protocol name. "Connection: close" lets the read run to the end of the answer.
    if (tc.want.empty()) {
      cl.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      std::string answer = cl.read();
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("X-Proto: \r\n"), std::string::npos) << answer;
    }
  }
}

TEST_F(TLSHandshake, CertificateRequestNamesThePoolInOrder) {
  Cert second = c.pki.ca("second-ca");
  // `second` is listed twice and comes before the admin CA. The request must name it once, at its
  // first place, giving second-ca and then admin-ca.
  TLSServer two{echoTLS, settingsFor(c.server, {second, c.adminCA, second})};
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    RawTLSClient cl(two.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .minVersion = version,
                                 .maxVersion = version});
    ASSERT_TRUE(cl.connected());
    EXPECT_EQ(cl.caNames(), (std::vector<std::string>{"O = Test Lab, CN = second-ca", "O = Test Lab, CN = admin-ca"}));
  }
}

TEST_F(TLSHandshake, ServerSendsExactlyTheChainOfItsCertificateFile) {
  // The server certificate is issued by the admin CA, which is also in the
  // client-CA pool; it is not sent unless the file holds it.
  Cert inter = c.pki.intermediate(c.adminCA, "server-inter");
  // Issued by the intermediate, so this server has two certificates to send, its own and the
  // intermediate, against one for `c.server`. The root is not sent in either case.
  Cert viaInter = c.pki.server(inter, "server-via-inter");
  struct Row {
    // A reference is enough, because both certificates outlive the loop over the rows.
    const Cert& cert;
    int sent;
  };
  for (const Row& row : {Row{c.server, 1}, Row{viaInter, 2}}) {
    // Hides the fixture's `srv` inside the loop, so the client below talks to the server that
    // holds this row's certificate.
    TLSServer srv{echoTLS, settingsFor(row.cert, {c.adminCA})};
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(version);
      RawTLSClient cl(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .minVersion = version,
                                   .maxVersion = version});
      ASSERT_TRUE(cl.connected());
      EXPECT_EQ(cl.serverChainLength(), row.sent);
    }
  }
}

TEST_F(TLSHandshake, APoolCertificateIsAnAnchorEvenWhenNotSelfSigned) {
  Cert inter = c.pki.intermediate(c.adminCA, "admin-inter");
  Cert bob = c.pki.leaf(inter, "bob", {.commonNames = {"bob"}});
  // The pool holds the intermediate and not its root. Bob's certificate is sent without a chain,
  // so it can be accepted only if the search for a path may end at the intermediate.
  TLSServer onlyInter{echoTLS, settingsFor(c.server, {inter})};
  HttpRequest req{.url = onlyInter.url("/"), .caFile = c.adminCA.certFile, .certFile = bob.certFile,
                  .keyFile = bob.keyFile};
  HttpResponse r = perform(req);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "cn=bob cert=yes major=1 read=0\n");
  // The intermediate's own issuer is not in that pool.
  req.certFile = c.alice.certFile;
  req.keyFile = c.alice.keyFile;
  // Alice is issued directly by the admin CA, so the same request that worked for Bob now gets no
  // response.
  EXPECT_EQ(perform(req).status, 0);
}

// A session resumes whichever side ended the connection that made it: the
// server (Connection: close) or the client, which closes without a word.
TEST_F(TLSHandshake, ResumedSessionsKeepTheClientIdentity) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (bool serverCloses : {true, false}) {
      SCOPED_TRACE(testing::Message() << version << (serverCloses ? " server closes" : " client closes"));
      const ClientOptions base{.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .minVersion = version,
                               .maxVersion = version};
      // Declared outside the inner block because it must outlive the first connection and stay
      // alive while the second uses it: `again.resume` is a plain pointer that owns nothing.
      std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(nullptr, SSL_SESSION_free);
      {
        RawTLSClient first(srv.port(), base);
        ASSERT_TRUE(first.connected());
        // TLS 1.3 tickets come after the handshake, with the first answer.
        first.write(std::string("GET / HTTP/1.1\r\nHost: x\r\n") + (serverCloses ? "Connection: close\r\n" : "") +
                    "\r\n");
        // Where the server closes, the client reads on to the close. In the other row the
        // connection stays open, so the read asks for one byte and the client is the side that
        // ends it, at the end of this block.
        EXPECT_NE(first.read(3000ms, serverCloses ? SIZE_MAX : 1).find("cn=alice"), std::string::npos);
        // The session is taken after the read, since a TLS 1.3 ticket has not been processed
        // before it. The holder frees it, so it must receive a reference of its own.
        session.reset(first.session());
      }
      // The server has let go of the first connection.
      std::this_thread::sleep_for(100ms);
      // Without a usable session the second client would make a full handshake, and the failure
      // would show far from its cause.
      ASSERT_TRUE(session && SSL_SESSION_is_resumable(session.get()));
      ClientOptions again = base;
      again.resume = session.get();
      RawTLSClient second(srv.port(), again);
      ASSERT_TRUE(second.connected());
      // Checked apart from the name: a full handshake would also report alice, because `again`
      // still carries her certificate.
      EXPECT_TRUE(second.resumed());
      second.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      // A resumed handshake transfers no client certificate, so the name in the answer has to come
      // from the saved session.
      EXPECT_NE(second.read().find("cn=alice cert=yes"), std::string::npos);
    }
  }
}

TEST_F(TLSHandshake, PlaintextOnTheTLSPort) {
  const std::string answer = "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
  struct Case {
    std::string sent;
    std::string want;
  };
  // The first five bytes, the size of a TLS record header, separate the rows: "GET /" gets the
  // plaintext answer, while "GET" with two spaces does not. DELETE and the HTTP/2 preface also end
  // in a silent close. The alert record is given with its length because it holds a NUL byte.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", answer},
      {"GET /api/hosts HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", answer},
      {"HEAD /healthz HTTP/1.0\r\n\r\n", answer},
      {"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", answer},
      {"PUT /api/hosts/x/desired HTTP/1.1\r\nHost: x\r\n\r\n", answer},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", answer},
      {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      {"GET  / HTTP/1.1\r\n\r\n", ""},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", ""},
      {std::string("\x15\x03\x03\x00\x02\x02\x28", 7), ""},  // an alert record first
      {"garbage bytes\r\n\r\n", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sent);
    auto conn = RawConn::dial(srv.port(), 2000ms);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(tc.sent, 2000ms));
    ReadResult got = conn->readUntilClose(3000ms);
    // Tells a close by the server from a read that ran out of time, which matters most in the rows
    // that expect no data.
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.data, tc.want);
  }
}

// The first bytes may arrive in pieces: the server waits for a record
// header's worth before it decides what the connection is, and hands all it
// read to the handshake.
TEST_F(TLSHandshake, FirstBytesInPieces) {
  // The sizes sit around the five bytes of a record header: 1 and 4 are too few to decide on, 5 is
  // exactly enough, and 64 splits later in the client's first message.
  for (size_t split : {1, 4, 5, 64}) {
    SCOPED_TRACE(split);
    RawTLSClient cl(srv.port(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile, .splitFirstWrite = split});
    ASSERT_TRUE(cl.connected());
    ASSERT_TRUE(cl.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_NE(cl.read().find("cn=alice cert=yes"), std::string::npos);
  }
  auto conn = RawConn::dial(srv.port(), 2000ms);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send("GE", 2000ms));
  // The pause makes it likely that the server reads "GE" by itself and has to wait for more. Sent
  // back to back, the two pieces could arrive as one.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(conn->send("T / HTTP/1.1\r\nHost: x\r\n\r\n", 2000ms));
  ReadResult got = conn->readUntilClose(3000ms);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.data, "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

// A client resumes its session on another I/O thread's context than the one
// that made it, over both versions, and the resumed session still names its
// client. The two sides talk through a pair of memory BIOs.
TEST(TLSSessions, ResumeOnAnotherThreadsContext) {
  Certs c;
  // Asks for two contexts, as for two I/O threads. The first makes the session and the second has
  // to accept it, which fails if the contexts do not share what resumption needs.
  auto ctxs = lib::http::detail::newServerContexts(*settingsFor(c.server, {c.adminCA}), 2);
  ASSERT_TRUE(ctxs) << ctxs.error().message();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(client.get(), c.alice.certFile.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(client.get(), c.alice.keyFile.c_str(), SSL_FILETYPE_PEM), 1);
  using SslPtr = std::unique_ptr<SSL, decltype(&SSL_free)>;
  // Runs a handshake against `server`, offering `resume` when set; then the
  // client reads what the server sent after it (its TLS 1.3 ticket).
  auto handshake = [&](SSL_CTX* server, SSL_SESSION* resume) {
    // The client is `first` and the server `second` in the pair, for both handshakes below.
    std::pair<SslPtr, SslPtr> p{SslPtr(SSL_new(client.get()), SSL_free), SslPtr(SSL_new(server), SSL_free)};
    BIO* cb = nullptr;
    BIO* sb = nullptr;
    EXPECT_EQ(BIO_new_bio_pair(&cb, 0, &sb, 0), 1);
    // Passing the same BIO for reading and writing hands over a single reference, and the SSL
    // object frees it. The BIOs therefore need no cleanup of their own.
    SSL_set_bio(p.first.get(), cb, cb);
    SSL_set_bio(p.second.get(), sb, sb);
    SSL_set_connect_state(p.first.get());
    SSL_set_accept_state(p.second.get());
    if (resume) SSL_set_session(p.first.get(), resume);
    bool clientDone = false;
    bool serverDone = false;
    // Neither side blocks: each call goes as far as the bytes from the other side allow, so the
    // two take turns. The limit of 50 rounds ends the loop when a handshake can never finish.
    for (int i = 0; i < 50 && !(clientDone && serverDone); ++i) {
      // A side that is done is not called again, and its flag stays set while the other catches
      // up.
      clientDone = clientDone || SSL_do_handshake(p.first.get()) == 1;
      serverDone = serverDone || SSL_do_handshake(p.second.get()) == 1;
    }
    EXPECT_TRUE(clientDone && serverDone);
    char byte;
    // No application data was sent, so the read returns nothing. Its use is that it makes the
    // client process the pending ticket, without which the TLS 1.3 session could not be resumed.
    EXPECT_LE(SSL_read(p.first.get(), &byte, 1), 0);
    // OpenSSL keeps errors in a queue per thread; emptying it keeps leftovers of this read from
    // being taken for errors of a later call.
    ERR_clear_error();
    return p;
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    SSL_CTX_set_min_proto_version(client.get(), version);
    SSL_CTX_set_max_proto_version(client.get(), version);
    auto first = handshake((*ctxs)[0].get(), nullptr);
    // `SSL_get1_session` adds a reference, so the holder can free the session independently of the
    // connection it came from.
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> session(SSL_get1_session(first.first.get()),
                                                                      SSL_SESSION_free);
    ASSERT_TRUE(session && SSL_SESSION_is_resumable(session.get()));
    auto again = handshake((*ctxs)[1].get(), session.get());
    // Both ends are asked, as each keeps its own view of whether the session was reused.
    EXPECT_EQ(SSL_session_reused(again.first.get()), 1);
    EXPECT_EQ(SSL_session_reused(again.second.get()), 1);
    // Borrowed from the connection, so it must not be freed here and is valid while `again` lives.
    // In a resumed handshake this certificate comes out of the session.
    X509* peer = SSL_get0_peer_certificate(again.second.get());
    ASSERT_NE(peer, nullptr);
    char cn[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "alice");
  }
}

TEST(TLSTimeLimit, DropsClientsThatDoNotFinishTheHandshakeInTime) {
  Certs c;
  lib::http::Limits limits;
  // The limit for request headers also bounds the handshake, and a short one keeps the test quick.
  limits.readHeaderTimeout = 300ms;
  TLSServer srv{echoTLS, settingsFor(c.server, {c.adminCA}), limits};
  // Built with its length because it contains NUL bytes, which would otherwise cut it short.
  const std::string partialHello("\x16\x03\x01\x02\x00\x01\x00", 7);
  // Three ways to stall: a client that says nothing, one that stops inside the record header, and
  // one that stops after the header with its message unfinished.
  for (const std::string& sent : {std::string(), std::string("\x16\x03"), partialHello}) {
    SCOPED_TRACE(sent.size());
    StderrCapture log;
    auto conn = RawConn::dial(srv.port(), 2000ms);
    ASSERT_TRUE(conn);
    // Measured from after the connection is made, when the server's own timer may already be
    // running. The lower bound below is therefore 250 ms and not the full 300.
    auto start = Clock::now();
    if (!sent.empty()) {
      ASSERT_TRUE(conn->send(sent, 2000ms));
    }
    ReadResult got = conn->readUntilClose(3000ms);
    auto took = Clock::now() - start;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.data, "");
    EXPECT_GE(took, 250ms);
    // Well under the 3000 ms that the read may take, so a close within this bound comes from the
    // server's limit and not from the client's patience.
    EXPECT_LT(took, 2000ms);
    EXPECT_TRUE(log.waitFor("http: TLS handshake error from 127.0.0.1:")) << log.text();
  }
}

}  // namespace

// An I/O thread does its TLS work in the library context of the server
// context it serves, and a thread that ran a loop gets its own default back
// when the server stops, before those contexts go: TLS work it does later
// must not reach a freed context.
TEST(TLSLibraryContext, LoopThreadUsesTheServersAndGetsItsOwnBack) {
  Certs c;
  // A thread that has set no default of its own reports the process-wide one, so this value can be
  // compared with what the serving thread reports later.
  OSSL_LIB_CTX* global = OSSL_LIB_CTX_set0_default(nullptr);  // only reports it
  // The promises carry values from the serving thread to the test. Each may be set once, so the
  // test must send exactly one request: a second call of the handler would throw.
  std::promise<OSSL_LIB_CTX*> inHandler;
  std::promise<OSSL_LIB_CTX*> afterServing;
  std::promise<unsigned short> listening;
  lib::http::ServerConfig cfg;
  // Port 0 lets the system pick a free port, and `onListening` passes the chosen number back.
  cfg.addr = "127.0.0.1:0";
  cfg.tls = settingsFor(c.server, {c.adminCA});
  cfg.ioThreads = 1;  // the calling thread runs the only loop
  cfg.handler = [&inHandler](ResponseWriter& w, Request&) {
    // A GET runs on the loop's own thread.
    inHandler.set_value(OSSL_LIB_CTX_set0_default(nullptr));
    w.writeHeader(204);
  };
  cfg.onListening = [&listening](unsigned short p) { listening.set_value(p); };
  lib::http::Server server(std::move(cfg));
  // `listenAndServe` returns after the server is closed, and the thread then reads its default
  // context before it ends. That makes the value reported the one the loop left behind.
  std::thread serving([&] {
    (void)server.listenAndServe();
    afterServing.set_value(OSSL_LIB_CTX_set0_default(nullptr));
  });
  auto port = listening.get_future();
  // Bounded, so a server that fails to start shows up as a failed check and not as a test that
  // hangs.
  ASSERT_EQ(port.wait_for(5s), std::future_status::ready);
  {
    RawTLSClient client(port.get(), {.certFile = c.alice.certFile, .keyFile = c.alice.keyFile});
    ASSERT_TRUE(client.connected());
    client.write("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(client.read().find("204"), std::string::npos);
  }
  auto during = inHandler.get_future();
  ASSERT_EQ(during.wait_for(5s), std::future_status::ready);
  // A different pointer shows that the loop's thread had switched to another library context while
  // it served the request.
  EXPECT_NE(during.get(), global);
  server.close();
  // Joining before the last check makes sure that the thread has stored its value, so the `get`
  // below does not wait.
  serving.join();
  EXPECT_EQ(afterServing.get_future().get(), global);
}
