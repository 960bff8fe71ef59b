/*
 * Builds X.509 certificates, keys and revocation lists with OpenSSL and writes them as PEM files.
 * The factory's public certificate methods only choose options; a single private routine generates
 * the key, fills in and signs the certificate, works out the chain and writes the files. The
 * resulting object also keeps the certificate and key in memory, which is how it can later act as
 * an issuer, sign a revocation list or export its key in another form. An issuer must therefore be
 * made before what it signs. OpenSSL failures throw.
 */
#include "support/pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

#include "support/tempdir.h"

namespace testsupport {
namespace {

// These deleters let unique_ptr own OpenSSL objects, so they are freed even when check throws
// halfway through.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Certificates are test fixtures: a failure to make one is a broken test, so
// it throws and the test fails with the reason.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("pki: ") + what);
}

// `k` stays null when a generator fails, so the one check at the end covers the short cases.
PkeyPtr generateKey(KeyType type) {
  EVP_PKEY* k = nullptr;
  switch (type) {
    case KeyType::kRSA2048: k = EVP_RSA_gen(2048); break;
    case KeyType::kECDSAP256: k = EVP_EC_gen("P-256"); break;
    case KeyType::kEd25519: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case KeyType::kRSA8200: {
      std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                     EVP_PKEY_CTX_free);
      // The context route is needed because EVP_RSA_gen takes no prime count. Size and primes can
      // be set only after keygen_init and must be set before keygen.
      check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 8200) == 1 &&
                EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 5) == 1 && EVP_PKEY_keygen(ctx.get(), &k) == 1,
            "key generation");
      break;
    }
  }
  check(k != nullptr, "key generation");
  return PkeyPtr(k);
}

// `write` gets a memory BIO and must return 1 on success, as the PEM_write_bio functions do.
template <class Write>
std::string toPEM(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM encoding");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which has no terminating NUL and goes away with the
  // BIO, so the text is copied out by length.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string certToPEM(X509* x) {
  return toPEM([&](BIO* b) { return PEM_write_bio_X509(b, x); });
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so `ext` is still freed here; -1 appends it after the existing extensions.
void addExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
  check(ext && X509_add_ext(x, ext.get(), -1) == 1, "certificate extension");
}

// Puts `prefix` before each part: {"a", "b"} with "DNS:" gives "DNS:a,DNS:b". No parts give an
// empty string, which make takes as "leave the extension out".
std::string join(const std::vector<std::string>& parts, const std::string& prefix) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ",";
    out += prefix + p;
  }
  return out;
}

// 63 random bits keep the serial positive and within 8 bytes. It is written straight into the
// certificate's own serial field, and crl later identifies a revoked certificate by it.
void setRandomSerial(X509* x) {
  std::unique_ptr<BIGNUM, BnFree> bn(BN_new());
  check(bn && BN_rand(bn.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) != nullptr, "serial");
}

// Edits the name inside the certificate in place. Entries are appended in order, so {"a", "b"}
// gives O=Test Lab, CN=a, CN=b.
void setSubject(X509* x, const std::vector<std::string>& commonNames) {
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](const char* field, const std::string& v) {
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()),
                                     -1, -1, 0) == 1,
          "subject");
  };
  add("O", "Test Lab");
  for (const auto& cn : commonNames) add("CN", cn);
}

}  // namespace

// Copies of a Cert share one State through the shared_ptr, so copying a Cert duplicates no key or
// certificate.
struct Cert::State {
  X509Ptr cert;
  PkeyPtr key;
  std::vector<X509Ptr> intermediates;  // issuers below the root, nearest first
  std::string dir;
};

std::string Cert::certPEM() const { return certToPEM(state->cert.get()); }

// Reads the file back, unlike certPEM, which encodes the certificate held in memory.
std::string Cert::keyPEM() const { return readTextFile(keyFile); }

// The form is part of the file name, so keyFile is left alone: "alice" as kPKCS8 goes to
// alice.pkcs8.key.
std::string Cert::writeKey(KeyForm form) const {
  EVP_PKEY* k = state->key.get();
  static constexpr char kPass[] = "secret";
  // The traditional writer wants a non-const unsigned char pointer. The lengths passed below use
  // sizeof minus 1 to leave out the terminating NUL.
  auto* pass = reinterpret_cast<unsigned char*>(const_cast<char*>(kPass));
  std::string pem;
  std::string suffix;
  switch (form) {
    case KeyForm::kPKCS8:
      suffix = "pkcs8";
      pem = toPEM([&](BIO* b) { return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
      break;
    case KeyForm::kTraditional:
      suffix = "traditional";
      // Ed25519 has no traditional encoding, so for such a key OpenSSL refuses and toPEM throws.
      pem = toPEM(
          [&](BIO* b) { return PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
      break;
    case KeyForm::kEncryptedPKCS8:
      suffix = "encrypted-pkcs8";
      pem = toPEM([&](BIO* b) {
        return PEM_write_bio_PKCS8PrivateKey(b, k, EVP_aes_256_cbc(), kPass, sizeof kPass - 1, nullptr, nullptr);
      });
      break;
    case KeyForm::kEncryptedPEM:
      suffix = "encrypted-pem";
      pem = toPEM([&](BIO* b) {
        return PEM_write_bio_PrivateKey_traditional(b, k, EVP_aes_256_cbc(), pass, sizeof kPass - 1, nullptr,
                                                    nullptr);
      });
      break;
  }
  std::string path = state->dir + "/" + name + "." + suffix + ".key";
  check(writeTextFile(path, pem), "writing key file");
  return path;
}

Cert CertFactory::ca(const std::string& name, KeyType key) const {
  CertOptions o;
  o.commonNames = {name};
  // Cleared because the CertOptions default is clientAuth, which would limit what the CA's
  // certificates may be used for.
  o.extKeyUsage = {};
  o.key = key;
  o.isCA = true;
  // 30 days, against the 24-hour default of the certificates it signs, so the root outlives them.
  o.notAfter = std::chrono::hours(24 * 30);
  return make(nullptr, name, o);
}

Cert CertFactory::intermediate(const Cert& issuer, const std::string& name) const {
  CertOptions o;
  o.commonNames = {name};
  o.extKeyUsage = {};
  o.isCA = true;
  return make(&issuer, name, o);
}

Cert CertFactory::leaf(const Cert& issuer, const std::string& name, CertOptions opts) const {
  return make(&issuer, name, opts);
}

// notBefore stays at its default of one hour ago, so a `notAfter` of -60 seconds gives a
// certificate that expired a minute ago.
Cert CertFactory::server(const Cert& issuer, const std::string& name, std::chrono::seconds notAfter) const {
  CertOptions o;
  o.commonNames = {"localhost"};
  o.extKeyUsage = {"serverAuth"};
  o.dnsNames = {"localhost"};
  o.ipAddresses = {"127.0.0.1"};
  o.notAfter = notAfter;
  return make(&issuer, name, o);
}

// Entries carry only serial numbers, so each certificate in `revoked` should be one that `ca`
// issued; this isn't checked. An empty list gives a valid CRL that revokes nothing.
std::string CertFactory::crl(const Cert& ca, const std::vector<const Cert*>& revoked, const std::string& name,
                             std::chrono::seconds nextUpdate) const {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> crl(X509_CRL_new(), X509_CRL_free);
  check(crl && X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) == 1, "CRL");
  check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.state->cert.get())) == 1, "CRL issuer");
  // With a null first argument X509_gmtime_adj allocates a new time, which is owned here. This one
  // also serves as the revocation date of each entry.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> last(X509_gmtime_adj(nullptr, -3600), ASN1_TIME_free);
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> next(
      X509_gmtime_adj(nullptr, static_cast<long>(nextUpdate.count())), ASN1_TIME_free);
  check(last && next && X509_CRL_set1_lastUpdate(crl.get(), last.get()) == 1 &&
            X509_CRL_set1_nextUpdate(crl.get(), next.get()) == 1,
        "CRL dates");
  for (const Cert* r : revoked) {
    X509_REVOKED* entry = X509_REVOKED_new();
    check(entry && X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(r->state->cert.get())) == 1 &&
              X509_REVOKED_set_revocationDate(entry, last.get()) == 1,
          "CRL entry");
    // add0 hands `entry` over to the CRL, so it must not be freed here.
    check(X509_CRL_add0_revoked(crl.get(), entry) == 1, "CRL entry");
  }
  // Sorting by serial has to come before signing, since the signature covers the encoded list.
  check(X509_CRL_sort(crl.get()) == 1, "CRL");
  check(X509_CRL_sign(crl.get(), ca.state->key.get(), EVP_sha256()) > 0, "CRL signing");
  std::string path = dir_ + "/" + name + ".crl";
  check(writeTextFile(path, toPEM([&](BIO* b) { return PEM_write_bio_X509_CRL(b, crl.get()); })), "writing CRL file");
  return path;
}

// A null `issuer` means self-signed. Files are named after `name` alone, so two certificates from
// one directory need different names to keep their files apart.
Cert CertFactory::make(const Cert* issuer, const std::string& name, const CertOptions& opts) const {
  auto st = std::make_shared<Cert::State>();
  st->dir = dir_;
  st->key = generateKey(opts.key);
  st->cert.reset(X509_new());
  X509* x = st->cert.get();
  check(x && X509_set_version(x, X509_VERSION_3) == 1, "certificate");
  setRandomSerial(x);
  check(X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(opts.notBefore.count())) &&
            X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(opts.notAfter.count())),
        "validity");
  setSubject(x, opts.commonNames);
  // For a self-signed certificate the issuer is `x` itself, so its subject must already be set
  // when it is copied as the issuer name.
  X509* issuerCert = issuer ? issuer->state->cert.get() : x;
  EVP_PKEY* issuerKey = issuer ? issuer->state->key.get() : st->key.get();
  check(X509_set_issuer_name(x, X509_get_subject_name(issuerCert)) == 1, "issuer");
  // Has to come before the extensions, because the subject key identifier is a hash of this key.
  check(X509_set_pubkey(x, st->key.get()) == 1, "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuerCert, x, nullptr, nullptr, 0);
  addExt(x, &ctx, NID_basic_constraints, opts.isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
  // Only an RSA key can have a session key encrypted to it, so only RSA leaves get
  // keyEncipherment.
  const bool rsa = opts.key == KeyType::kRSA2048 || opts.key == KeyType::kRSA8200;
  addExt(x, &ctx, NID_key_usage,
         opts.isCA ? "critical,keyCertSign,cRLSign"
                   : (rsa ? "critical,digitalSignature,keyEncipherment" : "critical,digitalSignature"));
  // The authority key identifier is taken from the issuer's subject key identifier. When
  // self-signed that issuer is `x`, so this extension goes in first.
  addExt(x, &ctx, NID_subject_key_identifier, "hash");
  addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!opts.extKeyUsage.empty()) addExt(x, &ctx, NID_ext_key_usage, join(opts.extKeyUsage, ""));
  std::string san = join(opts.dnsNames, "DNS:");
  std::string ips = join(opts.ipAddresses, "IP:");
  if (!ips.empty()) san += (san.empty() ? "" : ",") + ips;
  if (!san.empty()) addExt(x, &ctx, NID_subject_alt_name, san);

  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_base_id(issuerKey) == EVP_PKEY_ED25519 ? nullptr
                     : opts.sha1                                         ? EVP_sha1()
                                                                         : EVP_sha256();
  // The digest follows the issuer's key, not the new one: an Ed25519 leaf under a P-256 CA is
  // signed with SHA-256. X509_sign returns the signature's size, hence > 0. Later changes to `x`
  // would invalidate the signature.
  check(X509_sign(x, issuerKey, md) > 0, "signing");

  if (issuer && !issuer->state->intermediates.empty()) {
    for (const auto& i : issuer->state->intermediates) {
      // Both lists free their pointers, so each needs a reference of its own.
      X509_up_ref(i.get());
      st->intermediates.emplace_back(i.get());
    }
  }
  // An issuer that is not self-signed is itself an intermediate.
  if (issuer && X509_check_issued(issuer->state->cert.get(), issuer->state->cert.get()) != X509_V_OK) {
    X509_up_ref(issuer->state->cert.get());
    // Goes in front to keep the nearest issuer first. For root, A, B, leaf: B gets [A]; the leaf
    // copies [A] and puts B before it, giving [B, A]. The root is self-signed and never enters the
    // list.
    st->intermediates.emplace(st->intermediates.begin(), issuer->state->cert.get());
  }

  Cert c;
  c.name = name;
  c.certFile = dir_ + "/" + name + ".crt";
  c.chainFile = dir_ + "/" + name + "-chain.crt";
  c.keyFile = dir_ + "/" + name + ".key";
  c.state = st;
  std::string chain = certToPEM(x);
  // Leaf first and then each issuer in turn, the order TLS uses. Without intermediates the chain
  // file equals the certificate file.
  for (const auto& i : st->intermediates) chain += certToPEM(i.get());
  check(writeTextFile(c.certFile, certToPEM(x)) && writeTextFile(c.chainFile, chain), "writing certificate files");
  check(writeTextFile(c.keyFile, toPEM([&](BIO* b) {
                        return PEM_write_bio_PrivateKey(b, st->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                      })),
        "writing key file");
  return c;
}

}  // namespace testsupport
