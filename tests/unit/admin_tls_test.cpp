// What the admin TLS settings get beyond start-up's own: the admin CRL file
// and its checks, and the WARNING lines about the certificates.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvane/tls_checks.h"
#include "lib/fs.h"
#include "support/pki.h"
#include "support/tempdir.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using korvane::addCRLs;
using korvane::certificateWarnings;

// The members are built in order: the directory, the factory that is given its path, then the CA
// the factory issues. Destruction runs backwards, so the directory goes last. Keep that order when
// adding members.
class AdminTLS : public ::testing::Test {
 protected:
  // Settings with `server`'s key pair and the CAs of `pool`.
  lib::http::TLSSettings settings(const Cert& server, const std::vector<const Cert*>& pool) {
    lib::http::TLSSettings s;
    auto kp = lib::http::loadX509KeyPair(server.chainFile, server.keyFile);
    // Not an ASSERT, which needs a function returning void. The test is marked as failed and the
    // certificate is left unset, so an unusable key pair is never dereferenced.
    EXPECT_TRUE(kp) << kp.error().message();
    if (kp) s.certificate = std::move(*kp);
    for (const Cert* ca : pool) s.clientCAs.appendCertsFromPEM(ca->certPEM());
    return s;
  }
  std::vector<std::string> warnings(const lib::http::TLSSettings& s) {
    return certificateWarnings(s, std::chrono::system_clock::now());
  }

  TempDir dir;
  CertFactory pki{dir.path()};
  Cert ca = pki.ca("admin-ca");
};

TEST_F(AdminTLS, WarnsOfAServerCertificateThatExpiredOrSoonWill) {
  struct Case {
    const char* what;
    std::chrono::seconds notAfter;
    std::string want;  // how the warning starts and what it holds; empty: none
    std::string holds;
  };
  // Lifetimes count from now. The spare hour in "in 10 days" keeps the remaining time at 10 whole
  // days while the test runs. The last two rows place the start of the warnings between 10 and 31
  // days.
  const Case cases[] = {
      {"expired", -1h, "WARNING: admin TLS: the server certificate (KORVANE_ADMIN_CERT) expired on ",
       " UTC; clients will refuse it"},
      {"in 10 days", 10 * 24h + 1h, "WARNING: admin TLS: the server certificate (KORVANE_ADMIN_CERT) expires on ",
       " UTC, in 10 days"},
      {"in an hour", 1h, "WARNING: admin TLS: the server certificate (KORVANE_ADMIN_CERT) expires on ",
       ", in less than a day"},
      {"in 31 days", 31 * 24h, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto w = warnings(settings(pki.server(ca, "server", tc.notAfter), {&ca}));
    // No expected text means that no warnings at all may appear, not merely none about expiry.
    if (tc.want.empty()) {
      EXPECT_TRUE(w.empty()) << ::testing::PrintToString(w);
      continue;
    }
    ASSERT_EQ(w.size(), 1u) << ::testing::PrintToString(w);
    EXPECT_TRUE(w[0].starts_with(tc.want)) << w[0];
    EXPECT_NE(w[0].find(tc.holds), std::string::npos) << w[0];
  }
}

TEST_F(AdminTLS, WarnsOfClientCACertificatesThatAreNoCAAndOfSkippedChainBlocks) {
  Cert alice = pki.leaf(ca, "alice", {.commonNames = {"alice"}});
  // 90 days is far enough off that no expiry warning joins the ones this test expects.
  Cert server = pki.server(ca, "server", 90 * 24h);
  // The first block is the good server certificate, so the broken one behind it is reported as
  // block 2. The key pair must still load, with the bad block skipped and not fatal.
  ASSERT_TRUE(writeTextFile(dir.file("chain.crt"),
                            server.certPEM() + "-----BEGIN CERTIFICATE-----\nbm8=\n-----END CERTIFICATE-----\n"));
  lib::http::TLSSettings s;
  s.certificate = std::move(*lib::http::loadX509KeyPair(dir.file("chain.crt"), server.keyFile));
  // The pool holds a real CA and a leaf certificate. Only the leaf may be warned of; the
  // comparison below is exact, so a warning about the real CA would fail it too.
  s.clientCAs.appendCertsFromPEM(ca.certPEM() + alice.certPEM());
  EXPECT_EQ(warnings(s), (std::vector<std::string>{
                             "WARNING: admin TLS: CERTIFICATE block 2 of KORVANE_ADMIN_CERT does not parse; it is left "
                             "out of the chain the server sends",
                             "WARNING: admin TLS: \"O = Test Lab, CN = alice\" in KORVANE_ADMIN_CLIENT_CA is not a CA "
                             "certificate: no client certificate can chain to it (only a client presenting that very "
                             "certificate is accepted)",
                         }));
}

TEST_F(AdminTLS, CRLsAreCheckedAndTheirGapsWarnedOf) {
  // No case supplies a CRL for this CA, so each accepted list must also produce a warning that its
  // clients are not checked.
  Cert second = pki.ca("second-ca");
  // Never put in the pool; it only signs the forged list. Its name equals the admin CA's, so
  // comparing names alone would take that list, and only the signature check can refuse it.
  Cert sameName = pki.ca("admin-ca");  // another key under the admin CA's name
  Cert server = pki.server(ca, "server", 90 * 24h);
  const std::string good = pki.crl(ca, {}, "good");
  // The negative time makes the list due for renewal an hour ago. It is still taken, and the
  // problem shows up as a warning.
  const std::string stale = pki.crl(ca, {}, "stale", -1h);
  const std::string forged = pki.crl(sameName, {}, "forged");
  const std::string foreign = pki.crl(pki.ca("elsewhere"), {}, "foreign");
  // Readable PEM, but holding a certificate and no CRL, so it must give a different error from a
  // missing or broken file.
  ASSERT_TRUE(writeTextFile(dir.file("none.pem"), ca.certPEM()));
  // A good list followed by a broken one. The good part must not save the file: the whole load
  // fails.
  ASSERT_TRUE(writeTextFile(dir.file("broken.crl"),
                            readTextFile(good) + "-----BEGIN X509 CRL-----\nbm8=\n-----END X509 CRL-----\n"));
  struct Case {
    const char* what;
    std::string file;
    std::string error;                  // empty: taken
    std::vector<std::string> warnings;  // then
  };
  const std::string w = "WARNING: admin TLS: ";
  // Accepted lists come first, then the refused ones. A CA outside the pool is no error, but its
  // list covers neither pool CA, so both are warned of, in pool order. "STALE" is a marker for a
  // warning whose text contains a date and cannot be compared whole.
  const Case cases[] = {
      {"the admin CA's list",
       good,
       "",
       {w + "no CRL in KORVANE_ADMIN_CRL for \"O = Test Lab, CN = second-ca\"; its client certificates are not "
            "checked for revocation"}},
      {"a stale list",
       stale,
       "",
       {"STALE", w + "no CRL in KORVANE_ADMIN_CRL for \"O = Test Lab, CN = second-ca\"; its client certificates are "
                     "not checked for revocation"}},
      {"a list of a CA outside the pool",
       foreign,
       "",
       {w + "no CRL in KORVANE_ADMIN_CRL for \"O = Test Lab, CN = admin-ca\"; its client certificates are not "
            "checked for revocation",
        w + "no CRL in KORVANE_ADMIN_CRL for \"O = Test Lab, CN = second-ca\"; its client certificates are not "
            "checked for revocation"}},
      {"missing", dir.file("missing.crl"), "open " + dir.file("missing.crl") + ": no such file or directory", {}},
      {"no list in it", dir.file("none.pem"), "no CRLs parsed from KORVANE_ADMIN_CRL", {}},
      {"a list that does not parse",
       dir.file("broken.crl"),
       "parse KORVANE_ADMIN_CRL " + dir.file("broken.crl") + ": tls: failed to parse certificate revocation list",
       {}},
      {"a list in the admin CA's name signed by another key",
       forged,
       "KORVANE_ADMIN_CRL: the CRL of \"O = Test Lab, CN = admin-ca\" is not signed by that CA of "
       "KORVANE_ADMIN_CLIENT_CA",
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // addCRLs changes the settings it is given, so each case starts from new ones; otherwise lists
    // from an earlier case would hide missing ones.
    auto s = settings(server, {&ca, &second});
    auto ok = addCRLs(s, tc.file);
    if (!tc.error.empty()) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), tc.error);
      // A refused file must leave no list behind, not even one that parsed before the error was
      // met.
      EXPECT_EQ(s.clientCRLs.size(), 0u);
      continue;
    }
    ASSERT_TRUE(ok) << ok.error().message();
    auto got = warnings(s);
    // Stops the test on a mismatch, since the loop below uses the same index for both vectors.
    ASSERT_EQ(got.size(), tc.warnings.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      // The renewal date lies between the two fixed parts, so only the start and the end are
      // compared.
      if (tc.warnings[i] == "STALE") {
        EXPECT_TRUE(got[i].starts_with(w + "the CRL of \"O = Test Lab, CN = admin-ca\" in KORVANE_ADMIN_CRL was due "
                                           "for renewal on "))
            << got[i];
        EXPECT_TRUE(got[i].ends_with("; that CA's client certificates are refused until a fresh one is loaded"))
            << got[i];
      } else {
        EXPECT_EQ(got[i], tc.warnings[i]);
      }
    }
  }
}

}  // namespace
