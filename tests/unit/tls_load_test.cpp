// Loading the server's key pair and the client CA pool from PEM files: which
// blocks count, which key encodings are accepted, and the errors otherwise.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/connection.h"
#include "lib/http/tls.h"
#include "support/pki.h"
#include "support/tempdir.h"

namespace {

using lib::http::CertPool;
using lib::http::loadX509KeyPair;
using namespace testsupport;

class KeyPairLoad : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir.file(name);
    EXPECT_TRUE(writeTextFile(path, text));
    return path;
  }

  TempDir dir;
  CertFactory pki{dir.path()};
  Cert ca = pki.ca("ca");
};

TEST_F(KeyPairLoad, AcceptsEveryKeyTypeInEveryUnencryptedForm) {
  struct Case {
    KeyType key;
    KeyForm form;
    const char* blockType;
  };
  const Case cases[] = {
      {KeyType::kRSA2048, KeyForm::kTraditional, "RSA PRIVATE KEY"},  // PKCS#1
      {KeyType::kRSA2048, KeyForm::kPKCS8, "PRIVATE KEY"},
      {KeyType::kECDSAP256, KeyForm::kTraditional, "EC PRIVATE KEY"},  // SEC1
      {KeyType::kECDSAP256, KeyForm::kPKCS8, "PRIVATE KEY"},
      {KeyType::kEd25519, KeyForm::kPKCS8, "PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    Cert leaf = pki.leaf(ca, "leaf", {.key = c.key});
    std::string keyFile = leaf.writeKey(c.form);
    SCOPED_TRACE(c.blockType);
    ASSERT_NE(readTextFile(keyFile).find(std::string("-----BEGIN ") + c.blockType + "-----"), std::string::npos);
    auto kp = loadX509KeyPair(leaf.certFile, keyFile);
    EXPECT_TRUE(kp) << kp.error().message();
  }
}

TEST_F(KeyPairLoad, KeyBlockTypeDoesNotDecideTheEncoding) {
  // A PKCS#8 body under an "EC PRIVATE KEY" line is still found by trying
  // PKCS#1, then PKCS#8, then SEC1.
  Cert leaf = pki.leaf(ca, "leaf");
  std::string pem = leaf.keyPEM();
  pem.replace(pem.find("BEGIN PRIVATE"), 5, "BEGIN EC");
  pem.replace(pem.find("END PRIVATE"), 3, "END EC");
  ASSERT_NE(pem.find("-----END EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_TRUE(loadX509KeyPair(leaf.certFile, write("relabelled.key", pem)));
}

const std::string kNotACertificate =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

// Only the first certificate, the server's own, must parse: a later block
// that does not is left out of the chain, and said so.
TEST_F(KeyPairLoad, ChainKeepsEveryCertificateThatParsesAndSkipsOthers) {
  Cert inter = pki.intermediate(ca, "inter");
  Cert leaf = pki.leaf(inter, "leaf");
  // Junk before, a key block and a CERTIFICATE block that is none between,
  // another block type at the end.
  std::string file = "junk text\n" + leaf.certPEM() + leaf.keyPEM() + kNotACertificate + inter.certPEM() +
                     "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  auto kp = loadX509KeyPair(write("chain.crt", file), leaf.keyFile);
  ASSERT_TRUE(kp) << kp.error().message();
  EXPECT_EQ(lib::http::skippedChainBlocks(*kp), std::vector<size_t>{2});
  auto own = lib::http::leafCertificate(*kp);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->subject, "O = Test Lab, CN = admin");
  EXPECT_FALSE(own->isCA);

  lib::http::TLSSettings settings;
  settings.certificate = std::move(*kp);
  settings.clientCAs.appendCertsFromPEM(ca.certPEM());
  // Every I/O thread's context presents the same chain.
  auto ctxs = lib::http::detail::newServerContexts(settings, 3);
  ASSERT_TRUE(ctxs) << ctxs.error().message();
  ASSERT_EQ(ctxs->size(), 3u);
  std::string want = inter.certPEM();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(want.data(), static_cast<int>(want.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> interCert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                       X509_free);
  ASSERT_TRUE(interCert);
  for (const auto& ctx : *ctxs) {
    STACK_OF(X509)* extra = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx.get(), &extra), 1);
    ASSERT_EQ(sk_X509_num(extra), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(extra, 0), interCert.get()), 0);
  }
}

TEST_F(KeyPairLoad, Refusals) {
  Cert leaf = pki.leaf(ca, "leaf");
  Cert other = pki.leaf(ca, "other");
  Cert rsa = pki.leaf(ca, "rsa", {.key = KeyType::kRSA2048});
  struct Case {
    const char* what;
    std::string certFile;
    std::string keyFile;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"key of another certificate", leaf.certFile, other.keyFile, "tls: private key does not match public key"},
      {"key of another type", leaf.certFile, rsa.keyFile, "tls: private key type does not match public key type"},
      {"encrypted PKCS#8", leaf.certFile, leaf.writeKey(KeyForm::kEncryptedPKCS8),
       "tls: encrypted private keys are not supported"},
      {"encrypted PEM headers", rsa.certFile, rsa.writeKey(KeyForm::kEncryptedPEM),
       "tls: encrypted private keys are not supported"},
      {"no certificate block", write("keyonly.crt", leaf.keyPEM()), leaf.keyFile, "tls: no certificate"},
      {"no key block", leaf.certFile, write("certonly.key", leaf.certPEM()), "tls: found a certificate"},
      {"empty key file", leaf.certFile, write("empty.key", ""), "tls: no PRIVATE KEY block"},
      {"key block of garbage", leaf.certFile,
       write("garbage.key", "-----BEGIN PRIVATE KEY-----\nAAAAAAAA\n-----END PRIVATE KEY-----\n"),
       "tls: failed to parse private key"},
      {"certificate block of garbage", write("garbage.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       leaf.keyFile, "tls: failed to parse certificate"},
      {"first of two certificate blocks garbage", write("garbage-first.crt", kNotACertificate + leaf.certPEM()),
       leaf.keyFile, "tls: failed to parse certificate"},
  };
  for (const auto& c : cases) {
    auto kp = loadX509KeyPair(c.certFile, c.keyFile);
    ASSERT_FALSE(kp) << c.what;
    EXPECT_EQ(kp.error().message().rfind(c.wantPrefix, 0), 0u) << c.what << ": " << kp.error().message();
  }
}

TEST_F(KeyPairLoad, ReadErrorsComeBackUnchangedCertificateFirst) {
  Cert leaf = pki.leaf(ca, "leaf");
  auto noCert = loadX509KeyPair(dir.file("missing.crt"), dir.file("missing.key"));
  ASSERT_FALSE(noCert);
  EXPECT_EQ(noCert.error().message(), "open " + dir.file("missing.crt") + ": no such file or directory");
  auto noKey = loadX509KeyPair(leaf.certFile, dir.file("missing.key"));
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "open " + dir.file("missing.key") + ": no such file or directory");
}

class Pool : public ::testing::Test {
 protected:
  TempDir dir;
  CertFactory pki{dir.path()};
  Cert a = pki.ca("a");
  Cert b = pki.ca("b");
};

TEST_F(Pool, TakesCertificatesInOrderOnceEach) {
  CertPool pool;
  EXPECT_TRUE(pool.appendCertsFromPEM(a.certPEM() + b.certPEM() + a.certPEM()));
  EXPECT_EQ(pool.size(), 2u);
  // Only duplicates: they still parse, so the call reports success.
  EXPECT_TRUE(pool.appendCertsFromPEM(b.certPEM()));
  EXPECT_EQ(pool.size(), 2u);
}

TEST_F(Pool, SkipsWhatIsNotAPlainCertificate) {
  std::string withHeaders = a.certPEM();
  withHeaders.insert(withHeaders.find('\n') + 1, "Comment: hello\n\n");
  const std::string malformed = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    std::string pem;
    size_t want;
  };
  const Case cases[] = {
      {"only a private key", a.keyPEM(), 0},
      {"only malformed blocks", malformed + badBase64, 0},
      {"headers", withHeaders, 0},
      {"empty", "", 0},
      {"unterminated block", a.certPEM().substr(0, a.certPEM().size() - 10), 0},
      {"good among bad", malformed + withHeaders + a.keyPEM() + b.certPEM() + badBase64, 1},
  };
  for (const auto& c : cases) {
    CertPool pool;
    EXPECT_EQ(pool.appendCertsFromPEM(c.pem), c.want > 0) << c.what;
    EXPECT_EQ(pool.size(), c.want) << c.what;
  }
}

TEST_F(Pool, DescribesItsCertificatesInOrder) {
  Cert leaf = pki.leaf(a, "leaf");
  CertPool pool;
  ASSERT_TRUE(pool.appendCertsFromPEM(a.certPEM() + leaf.certPEM()));
  auto certs = lib::http::poolCertificates(pool);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].subject, "O = Test Lab, CN = a");
  EXPECT_TRUE(certs[0].isCA);
  EXPECT_FALSE(certs[1].isCA);
  const auto now = std::chrono::system_clock::now();
  EXPECT_LT(certs[0].notBefore, now);
  EXPECT_GT(certs[0].notAfter, now + std::chrono::hours(24 * 29));
}

class CRLs : public Pool {};

// Every X509 CRL block must parse, or none is taken.
TEST_F(CRLs, TakesEveryListOrNone) {
  const std::string good = readTextFile(pki.crl(a, {}, "a"));
  const std::string other = readTextFile(pki.crl(b, {}, "b"));
  const std::string garbage = "-----BEGIN X509 CRL-----\nbm90IGEgQ1JM\n-----END X509 CRL-----\n";
  struct Case {
    const char* what;
    std::string pem;
    long want;  // lists taken; -1: refused
  };
  const Case cases[] = {
      {"one list among other blocks", a.certPEM() + good + a.keyPEM(), 1},
      {"two lists", good + other, 2},
      {"none", a.certPEM(), 0},
      {"a list that does not parse", good + garbage, -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    lib::http::CRLSet set;
    auto n = set.appendFromPEM(tc.pem);
    if (tc.want < 0) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message(), "tls: failed to parse certificate revocation list");
      EXPECT_EQ(set.size(), 0u);
    } else {
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, static_cast<size_t>(tc.want));
      EXPECT_EQ(set.size(), static_cast<size_t>(tc.want));
    }
  }
}

// Whether a list's issuer is in the pool, and signed it: a CA made again
// under the same name has another key.
TEST_F(CRLs, SayWhetherThePoolSignedThem) {
  Cert again = pki.ca("a");
  lib::http::CRLSet set;
  ASSERT_TRUE(set.appendFromPEM(readTextFile(pki.crl(a, {}, "a", std::chrono::hours(-1))) +
                                readTextFile(pki.crl(again, {}, "again")) + readTextFile(pki.crl(b, {}, "b"))));
  CertPool pool;
  ASSERT_TRUE(pool.appendCertsFromPEM(a.certPEM()));
  auto infos = lib::http::describeCRLs(set, pool);
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0].issuer, "O = Test Lab, CN = a");
  EXPECT_TRUE(infos[0].issuerInPool && infos[0].verifies);
  ASSERT_TRUE(infos[0].nextUpdate);
  EXPECT_LT(*infos[0].nextUpdate, std::chrono::system_clock::now());
  EXPECT_TRUE(infos[1].issuerInPool);
  EXPECT_FALSE(infos[1].verifies);
  EXPECT_FALSE(infos[2].issuerInPool);
}

}  // namespace
