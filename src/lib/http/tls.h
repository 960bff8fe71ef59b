// TLS settings for the server: the key pair it presents, the pool of CA
// certificates that client certificates must chain to, the revocation lists
// checked against them, and the PEM loading that builds these. The server
// turns TLSSettings into an OpenSSL context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

struct ssl_st;  // OpenSSL's SSL

namespace lib::http {

// A certificate chain (leaf first) and the matching private key.
class KeyPair {
 public:
  KeyPair();
  ~KeyPair();
  KeyPair(KeyPair&&) noexcept;
  KeyPair& operator=(KeyPair&&) noexcept;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// CA certificates in the order they were added, each at most once.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(CertPool&&) noexcept;
  CertPool& operator=(CertPool&&) noexcept;
  // Adds every CERTIFICATE block without PEM headers that parses; others are
  // skipped. Returns whether at least one certificate was parsed.
  bool appendCertsFromPEM(std::string_view pem);
  size_t size() const;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Certificate revocation lists, in the order they were added.
class CRLSet {
 public:
  CRLSet();
  ~CRLSet();
  CRLSet(CRLSet&&) noexcept;
  CRLSet& operator=(CRLSet&&) noexcept;
  // Adds every "X509 CRL" block of `pem`, other blocks skipped; fails,
  // adding none, when one of them does not parse. Returns how many it added.
  Result<size_t> appendFromPEM(std::string_view pem);
  size_t size() const;
  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

// Loads the chain from `certFile` (every CERTIFICATE block, in order) and the
// key from `keyFile` (the first "PRIVATE KEY" block: PKCS#1 RSA, PKCS#8 or
// SEC1 EC), and checks that the key matches the first certificate. Only the
// first certificate, the server's own, must parse: a later block that does
// not is left out of the chain (KeyPair info tells which). File read errors
// are returned unchanged.
Result<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// Server TLS: TLS 1.2-1.3, a client certificate required and verified against
// clientCAs, ALPN "h2" then "http/1.1" with the server's preference deciding.
//
// With clientCRLs, every certificate of a client's chain is also looked up
// in the revocation list of its issuer, and a revoked one is refused
// ("x509: certificate revoked"), as is any one whose issuer's list has
// expired or does not verify. A certificate whose issuer has no list in the
// set is not checked for revocation: a set holding the list of one CA
// leaves the others' certificates as they would be without it.
struct TLSSettings {
  KeyPair certificate;
  CertPool clientCAs;
  CRLSet clientCRLs;
};

// What a certificate says about itself, for checks and warnings.
struct CertificateInfo {
  std::string subject;  // one-line form: "O = Test Lab, CN = admin-ca"
  std::chrono::sys_seconds notBefore;
  std::chrono::sys_seconds notAfter;
  bool isCA = false;  // may sign certificates (a CA basic constraint, or an old self-signed one)
};

// The server's own certificate: the first of the chain. Null for an empty
// KeyPair.
std::optional<CertificateInfo> leafCertificate(const KeyPair& kp);
// The 1-based numbers, among the CERTIFICATE blocks of the certificate file,
// of those after the first that did not parse and so are not in the chain.
std::vector<size_t> skippedChainBlocks(const KeyPair& kp);
// The pool's certificates, in pool order.
std::vector<CertificateInfo> poolCertificates(const CertPool& pool);

// A revocation list, and what the pool says of its issuer.
struct CRLInfo {
  std::string issuer;  // one-line form
  std::optional<std::chrono::sys_seconds> nextUpdate;
  bool issuerInPool = false;  // a pool certificate has the issuer's name
  bool verifies = false;      // ...and its key signed the list
};
std::vector<CRLInfo> describeCRLs(const CRLSet& crls, const CertPool& pool);

namespace detail {

// Makes the client certificate check on `ssl` write why it refused the
// certificate into `*reason`, as the handshake error log line words it
// ("tls: failed to verify certificate: x509: ..."). `reason` must outlive
// the handshake; null stops the reporting.
void reportVerifyFailureTo(ssl_st* ssl, std::string* reason);

// Makes the library context that `ssl`'s server context was made in the
// calling thread's default, so that what the TLS library decodes without
// naming a context (a session read back, for one) stays within the thread's
// own context instead of contending with the other I/O threads for the
// process-wide one. Cheap when it already is.
void useLibraryContextOf(ssl_st* ssl);
// Gives the calling thread its previous default library context back; a
// thread that served TLS connections calls this before their contexts go.
void leaveLibraryContext();

}  // namespace detail
}  // namespace lib::http
