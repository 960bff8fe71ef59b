// Certificates for tests, made in-process with OpenSSL and written as PEM
// files into a directory the test owns.
//
//   testsupport::CertFactory pki(dir.path());
//   auto ca = pki.ca("admin-ca");
//   auto server = pki.server(ca, "server");   // localhost and 127.0.0.1
//   auto admin = pki.leaf(ca, "alice", {.commonNames = {"alice"}});
//   // admin.certFile, admin.keyFile, ca.certFile ...
//   auto crlFile = pki.crl(ca, {&admin});        // alice revoked
//
// Every certificate gets a fresh key and a random serial. File names are the
// given name plus ".crt" (the certificate), "-chain.crt" (the certificate
// followed by its intermediates, without the root) and ".key" (PKCS#8).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

enum class KeyType {
  kRSA2048,
  kECDSAP256,
  kEd25519,
  // RSA over the 8192-bit limit some servers set, made from five primes so
  // that it takes seconds rather than a minute.
  kRSA8200,
};

// How writeKey encodes a private key.
enum class KeyForm {
  kPKCS8,           // "PRIVATE KEY"
  kTraditional,     // PKCS#1 "RSA PRIVATE KEY" or SEC1 "EC PRIVATE KEY"
  kEncryptedPKCS8,  // "ENCRYPTED PRIVATE KEY"
  kEncryptedPEM,    // traditional block with Proc-Type and DEK-Info headers
};

struct CertOptions {
  // Subject common-name attributes in order; empty for a subject without one
  // (the subject then holds only an organization).
  std::vector<std::string> commonNames{"admin"};
  // Extended key usages by OpenSSL short name ("clientAuth", "serverAuth",
  // "anyExtendedKeyUsage"); empty for no extension at all.
  std::vector<std::string> extKeyUsage{"clientAuth"};
  KeyType key = KeyType::kECDSAP256;
  bool sha1 = false;  // issuer signs with SHA-1 instead of SHA-256
  // Validity relative to now.
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{24 * 3600};
  bool isCA = false;
  std::vector<std::string> dnsNames{};     // subjectAltName DNS entries
  std::vector<std::string> ipAddresses{};  // subjectAltName IP entries
};

// An issued certificate and its key, on disk and in memory.
class Cert {
 public:
  std::string name;
  std::string certFile;   // this certificate alone
  std::string chainFile;  // this certificate, then its intermediates
  std::string keyFile;    // the key as unencrypted PKCS#8

  // PEM texts of the files above.
  std::string certPEM() const;
  std::string keyPEM() const;
  // Writes the key to `<name>.<suffix>.key` in form `form` (encrypted forms
  // use the passphrase "secret") and returns the path.
  std::string writeKey(KeyForm form) const;

  struct State;
  std::shared_ptr<State> state;
};

class CertFactory {
 public:
  explicit CertFactory(std::string dir) : dir_(std::move(dir)) {}

  // A self-signed CA: CA:TRUE, keyCertSign, no extended key usage.
  Cert ca(const std::string& name, KeyType key = KeyType::kECDSAP256) const;
  // A CA certificate issued by `issuer`.
  Cert intermediate(const Cert& issuer, const std::string& name) const;
  // A certificate issued by `issuer` with the given options.
  Cert leaf(const Cert& issuer, const std::string& name, CertOptions opts = {}) const;
  // A TLS server certificate for localhost and 127.0.0.1, valid from an
  // hour ago until `notAfter` from now.
  Cert server(const Cert& issuer, const std::string& name = "server",
              std::chrono::seconds notAfter = std::chrono::hours(24)) const;
  // A revocation list of `ca` revoking `revoked`, issued an hour ago, whose
  // next update is `nextUpdate` from now; written to `<name>.crl` (PEM) and
  // its path returned.
  std::string crl(const Cert& ca, const std::vector<const Cert*>& revoked, const std::string& name = "ca",
                  std::chrono::seconds nextUpdate = std::chrono::hours(24)) const;

 private:
  Cert make(const Cert* issuer, const std::string& name, const CertOptions& opts) const;
  std::string dir_;
};

}  // namespace testsupport
