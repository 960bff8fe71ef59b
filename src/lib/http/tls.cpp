// PEM loading of the server's key pair and of the client CA pool, and the
// OpenSSL server context built from them.
//
// PEM blocks are parsed here rather than by OpenSSL's PEM reader so that the
// rules are exactly ours: which block types count, that headers disqualify a
// CA block, which key encodings are tried and in what order. Only DER reaches
// OpenSSL. The context's certificate check is our own verify callback, which
// runs OpenSSL's chain building and then adds the checks OpenSSL does not
// make the way we want (extended key usage, SHA-1 signatures, key sizes).
#include "lib/http/tls.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/fs.h"
#include "lib/http/connection.h"

namespace lib::http {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* d) const { OSSL_DECODER_CTX_free(d); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct NameStackFree {
  void operator()(STACK_OF(X509_NAME) * s) const { sk_X509_NAME_pop_free(s, X509_NAME_free); }
};
struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* l) const { OSSL_LIB_CTX_free(l); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct OpenSSLFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ---------------------------------------------------------------------------
// PEM blocks

struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string der;
};

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  s = trimRight(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Splits off the first line of `rest` (without its line ending).
std::string_view takeLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return trimRight(line);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; spaces, tabs and line breaks are ignored.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string in;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') in.push_back(c);
  }
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=' && last && j >= 2) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = base64Value(c);
      if (d < 0 || pad > 0) return std::nullopt;
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// Parses one block whose BEGIN line starts `text`; nullopt when it is not a
// well-formed block. On success `rest` is what follows the END line.
std::optional<PemBlock> parseBlock(std::string_view text, std::string_view& rest) {
  rest = text;
  std::string_view typeLine = takeLine(rest).substr(kBegin.size());
  if (!typeLine.ends_with(kDashes)) return std::nullopt;
  PemBlock b;
  b.type = std::string(typeLine.substr(0, typeLine.size() - kDashes.size()));

  // Optional "Name: value" headers, ended by the first line without a colon;
  // a blank line after them is skipped.
  bool sawHeader = false;
  for (;;) {
    if (rest.empty()) return std::nullopt;
    std::string_view probe = rest;
    std::string_view line = takeLine(probe);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (sawHeader && trim(line).empty()) rest = probe;
      break;
    }
    b.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    sawHeader = true;
    rest = probe;
  }

  std::string endLine = std::string(kEnd) + b.type + std::string(kDashes);
  size_t endAt;
  if (rest.starts_with(endLine)) {
    endAt = 0;
  } else {
    size_t nl = rest.find("\n" + endLine);
    if (nl == std::string_view::npos) return std::nullopt;
    endAt = nl + 1;
  }
  auto der = decodeBase64(rest.substr(0, endAt));
  if (!der) return std::nullopt;
  std::string_view after = rest.substr(endAt + endLine.size());
  std::string_view tail = after;
  if (!trim(takeLine(tail)).empty()) return std::nullopt;  // junk after the END line
  b.der = std::move(*der);
  rest = tail;
  return b;
}

// Every well-formed PEM block of `text`, in order. A BEGIN line that does not
// start a well-formed block is skipped and the search goes on after it.
std::vector<PemBlock> decodePEM(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = text.find(kBegin, pos);
    if (at == std::string_view::npos) break;
    if (at != 0 && text[at - 1] != '\n') {
      pos = at + kBegin.size();
      continue;
    }
    std::string_view rest;
    if (auto b = parseBlock(text.substr(at), rest)) {
      blocks.push_back(std::move(*b));
      pos = text.size() - rest.size();
    } else {
      pos = at + kBegin.size();
    }
  }
  return blocks;
}

// ---------------------------------------------------------------------------
// DER to OpenSSL objects

// A certificate from exactly the bytes of `der` (trailing bytes refused).
X509Ptr parseCertificate(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) x.reset();
  return x;
}

// A private key in the algorithm's own DER structure (PKCS#1 for RSA, SEC1
// for EC), and nothing else.
PkeyPtr decodeTypeSpecific(const std::string& der, const char* keyType) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return nullptr;
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  if (OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1 || len != 0) {
    EVP_PKEY_free(raw);
    return nullptr;
  }
  return PkeyPtr(raw);
}

// An unencrypted PKCS#8 key of any algorithm; null when `der` is not one.
PkeyPtr decodePKCS8(const std::string& der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!p8 || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return PkeyPtr(EVP_PKCS82PKEY(p8.get()));
}

// Tries PKCS#1 RSA, then PKCS#8 (RSA, ECDSA or Ed25519), then SEC1 EC, as the
// key file's block may hold any of them whatever its type line says.
Result<PkeyPtr> parsePrivateKey(const std::string& der) {
  if (auto k = decodeTypeSpecific(der, "RSA")) return k;
  if (auto k = decodePKCS8(der)) {
    int id = EVP_PKEY_get_base_id(k.get());
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
      return fail("tls: PKCS#8 private key of an unsupported algorithm");
    }
    return k;
  }
  if (auto k = decodeTypeSpecific(der, "EC")) return k;
  return fail("tls: failed to parse private key: not a PKCS#1, PKCS#8 or SEC1 key");
}

bool isEncrypted(const PemBlock& b) {
  if (b.type == "ENCRYPTED PRIVATE KEY") return true;
  for (const auto& [k, v] : b.headers) {
    if (k == "Proc-Type" && v.find("ENCRYPTED") != std::string::npos) return true;
  }
  return false;
}

// The chain of the certificate file: every CERTIFICATE block in order. The
// first is the server's own and must parse; a later one that does not is
// left out, and its number (among the CERTIFICATE blocks, from 1) noted in
// `skipped`.
Result<std::vector<X509Ptr>> parseChain(std::string_view pem, std::vector<size_t>& skipped) {
  std::vector<X509Ptr> chain;
  bool sawKey = false;
  size_t blocks = 0;
  for (const auto& b : decodePEM(pem)) {
    if (b.type != "CERTIFICATE") {
      sawKey = sawKey || b.type.ends_with("PRIVATE KEY");
      continue;
    }
    ++blocks;
    X509Ptr x = parseCertificate(b.der);
    if (!x) {
      if (blocks == 1) return fail("tls: failed to parse certificate in certificate file");
      skipped.push_back(blocks);
      continue;
    }
    chain.push_back(std::move(x));
  }
  if (chain.empty()) {
    if (sawKey) return fail("tls: no certificate in certificate file, but a private key: are the files swapped?");
    return fail("tls: no CERTIFICATE block in certificate file");
  }
  return chain;
}

Result<PkeyPtr> parseKeyFile(std::string_view pem) {
  bool sawCert = false;
  for (const auto& b : decodePEM(pem)) {
    if (b.type != "PRIVATE KEY" && !b.type.ends_with(" PRIVATE KEY")) {
      sawCert = sawCert || b.type == "CERTIFICATE";
      continue;
    }
    if (isEncrypted(b)) return fail("tls: encrypted private keys are not supported");
    return parsePrivateKey(b.der);
  }
  if (sawCert) return fail("tls: found a certificate rather than a private key in the key file");
  return fail("tls: no PRIVATE KEY block in key file");
}

// The key must be of the leaf's public key algorithm and its other half.
Result<void> checkKeyMatches(X509* leaf, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(leaf);
  if (!pub) return fail("tls: failed to read the certificate's public key");
  int pubType = EVP_PKEY_get_base_id(pub);
  if (pubType != EVP_PKEY_RSA && pubType != EVP_PKEY_EC && pubType != EVP_PKEY_ED25519) {
    return fail("tls: unknown public key algorithm");
  }
  if (EVP_PKEY_get_base_id(key) != pubType) return fail("tls: private key type does not match public key type");
  if (EVP_PKEY_eq(pub, key) != 1) return fail("tls: private key does not match public key");
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// KeyPair and CertPool

struct KeyPair::Impl {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
  std::vector<size_t> skipped;  // CERTIFICATE blocks left out of the chain
};
KeyPair::KeyPair() : impl_(std::make_unique<Impl>()) {}
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;

struct CertPool::Impl {
  std::vector<X509Ptr> certs;
  std::vector<std::string> ders;  // same order, to refuse duplicates
};
CertPool::CertPool() : impl_(std::make_unique<Impl>()) {}
CertPool::~CertPool() = default;
CertPool::CertPool(CertPool&&) noexcept = default;
CertPool& CertPool::operator=(CertPool&&) noexcept = default;

bool CertPool::appendCertsFromPEM(std::string_view pem) {
  bool any = false;
  for (auto& b : decodePEM(pem)) {
    if (b.type != "CERTIFICATE" || !b.headers.empty()) continue;
    X509Ptr x = parseCertificate(b.der);
    if (!x) continue;
    any = true;
    bool dup = false;
    for (const auto& d : impl_->ders) dup = dup || d == b.der;
    if (dup) continue;
    impl_->certs.push_back(std::move(x));
    impl_->ders.push_back(std::move(b.der));
  }
  return any;
}

size_t CertPool::size() const { return impl_ ? impl_->certs.size() : 0; }

Result<KeyPair> loadX509KeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPEM = readFile(certFile);
  if (!certPEM) return fail(std::move(certPEM).error());
  auto keyPEM = readFile(keyFile);
  if (!keyPEM) return fail(std::move(keyPEM).error());

  std::vector<size_t> skipped;
  auto chain = parseChain(*certPEM, skipped);
  if (!chain) return fail(std::move(chain).error());
  auto key = parseKeyFile(*keyPEM);
  if (!key) return fail(std::move(key).error());
  if (auto ok = checkKeyMatches(chain->front().get(), key->get()); !ok) return fail(std::move(ok).error());

  KeyPair kp;
  kp.impl()->chain = std::move(*chain);
  kp.impl()->key = std::move(*key);
  kp.impl()->skipped = std::move(skipped);
  return kp;
}

// ---------------------------------------------------------------------------
// Revocation lists

namespace {

struct CRLFree {
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
using CRLPtr = std::unique_ptr<X509_CRL, CRLFree>;

// A revocation list from exactly the bytes of `der`, made in `lib`.
CRLPtr parseCRL(const std::string& der, OSSL_LIB_CTX* lib = nullptr) {
  X509_CRL* out = X509_CRL_new_ex(lib, nullptr);
  if (!out) return nullptr;
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // On failure d2i frees `out` and sets it to null.
  if (!d2i_X509_CRL(&out, &p, static_cast<long>(der.size()))) return nullptr;
  CRLPtr crl(out);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) crl.reset();
  return crl;
}

std::string oneLine(const X509_NAME* name) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE) < 0) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::optional<std::chrono::sys_seconds> timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm)));
}

CertificateInfo infoOf(X509* x) {
  CertificateInfo info;
  info.subject = oneLine(X509_get_subject_name(x));
  info.notBefore = timeOf(X509_get0_notBefore(x)).value_or(std::chrono::sys_seconds{});
  info.notAfter = timeOf(X509_get0_notAfter(x)).value_or(std::chrono::sys_seconds{});
  info.isCA = X509_check_ca(x) != 0;
  return info;
}

}  // namespace

struct CRLSet::Impl {
  std::vector<CRLPtr> crls;
  std::vector<std::string> ders;  // same order, to copy them into each context
};
CRLSet::CRLSet() : impl_(std::make_unique<Impl>()) {}
CRLSet::~CRLSet() = default;
CRLSet::CRLSet(CRLSet&&) noexcept = default;
CRLSet& CRLSet::operator=(CRLSet&&) noexcept = default;

Result<size_t> CRLSet::appendFromPEM(std::string_view pem) {
  Impl added;
  for (auto& b : decodePEM(pem)) {
    if (b.type != "X509 CRL") continue;
    CRLPtr crl = parseCRL(b.der);
    if (!crl) return fail("tls: failed to parse certificate revocation list");
    added.crls.push_back(std::move(crl));
    added.ders.push_back(std::move(b.der));
  }
  const size_t n = added.crls.size();
  for (size_t i = 0; i < n; ++i) {
    impl_->crls.push_back(std::move(added.crls[i]));
    impl_->ders.push_back(std::move(added.ders[i]));
  }
  return n;
}

size_t CRLSet::size() const { return impl_ ? impl_->crls.size() : 0; }

std::optional<CertificateInfo> leafCertificate(const KeyPair& kp) {
  if (!kp.impl() || kp.impl()->chain.empty()) return std::nullopt;
  return infoOf(kp.impl()->chain.front().get());
}

std::vector<size_t> skippedChainBlocks(const KeyPair& kp) { return kp.impl() ? kp.impl()->skipped : std::vector<size_t>{}; }

std::vector<CertificateInfo> poolCertificates(const CertPool& pool) {
  std::vector<CertificateInfo> out;
  if (!pool.impl()) return out;
  for (const auto& x : pool.impl()->certs) out.push_back(infoOf(x.get()));
  return out;
}

std::vector<CRLInfo> describeCRLs(const CRLSet& crls, const CertPool& pool) {
  std::vector<CRLInfo> out;
  if (!crls.impl()) return out;
  for (const auto& crl : crls.impl()->crls) {
    CRLInfo info;
    const X509_NAME* issuer = X509_CRL_get_issuer(crl.get());
    info.issuer = oneLine(issuer);
    info.nextUpdate = timeOf(X509_CRL_get0_nextUpdate(crl.get()));
    if (pool.impl()) {
      for (const auto& ca : pool.impl()->certs) {
        if (X509_NAME_cmp(X509_get_subject_name(ca.get()), issuer) != 0) continue;
        info.issuerInPool = true;
        EVP_PKEY* key = X509_get0_pubkey(ca.get());
        if (key && X509_CRL_verify(crl.get(), key) == 1) info.verifies = true;
      }
    }
    ERR_clear_error();
    out.push_back(std::move(info));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The server context

namespace {

// The connection that runs a handshake may point its SSL object at a string
// that receives the reason its client's certificate was refused, for the
// handshake error log line. The string is the connection's: SSL objects of
// the per-thread library contexts would not run an ex_data free callback
// registered in the default one.
int reasonIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// The library context a server context was made in, kept on the context.
int libraryIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Sessions kept for resumption, one store for the contexts of all I/O
// threads, so that a client resumes on whichever thread its next connection
// lands. A session lasts until it expires or, past the bound, is the oldest.
//
// Sessions are kept encoded (about a kilobyte each, client certificate
// included, where a decoded one takes ten times that) and decoded afresh
// when a client resumes, so OpenSSL never shares one between connections:
// it marks a connection's session unresumable whenever the connection ends
// without the server's close_notify, which is how nearly every connection
// here ends (the client closes it). A kept session therefore stays
// resumable as long as a sealed ticket would.
//
// An encoded session holds its secrets; every copy is wiped before its
// memory goes back.
class SessionStore {
 public:
  explicit SessionStore(size_t capacity) : capacity_(capacity) {}
  ~SessionStore() {
    for (auto& kept : order_) wipe(kept.der);
  }
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  void add(SSL_SESSION* s) {
    Kept kept{sessionId(s), {}, static_cast<std::int64_t>(SSL_SESSION_get_time(s)) + SSL_SESSION_get_timeout(s)};
    int n = i2d_SSL_SESSION(s, nullptr);
    if (n <= 0) return;
    kept.der.resize(static_cast<size_t>(n));
    auto* p = reinterpret_cast<unsigned char*>(kept.der.data());
    if (i2d_SSL_SESSION(s, &p) != n) {
      wipe(kept.der);
      return;
    }
    std::lock_guard lock(mu_);
    dropLocked(kept.id);
    order_.push_front(std::move(kept));
    byId_.emplace(order_.front().id, order_.begin());
    while (order_.size() > capacity_) dropLocked(order_.back().id);
  }
  // The unexpired session with this id, decoded for the caller; null when
  // none is kept.
  SSL_SESSION* find(std::string_view id) {
    std::string der;
    {
      std::lock_guard lock(mu_);
      auto it = byId_.find(std::string(id));
      if (it == byId_.end()) return nullptr;
      if (it->second->expires < static_cast<std::int64_t>(std::time(nullptr))) {
        dropLocked(it->first);
        return nullptr;
      }
      der = it->second->der;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    SSL_SESSION* decoded = d2i_SSL_SESSION(nullptr, &p, static_cast<long>(der.size()));
    wipe(der);
    return decoded;
  }

 private:
  struct Kept {
    std::string id;
    std::string der;
    std::int64_t expires;  // seconds since the epoch
  };

  static std::string sessionId(SSL_SESSION* s) {
    unsigned len = 0;
    const unsigned char* id = SSL_SESSION_get_id(s, &len);
    return std::string(reinterpret_cast<const char*>(id), len);
  }
  static void wipe(std::string& der) { OPENSSL_cleanse(der.data(), der.size()); }
  // `id` may be an entry's own key, so it is looked up before anything goes.
  void dropLocked(const std::string& id) {
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    auto entry = it->second;
    byId_.erase(it);
    wipe(entry->der);
    order_.erase(entry);
  }

  std::mutex mu_;
  std::list<Kept> order_;  // newest first
  std::unordered_map<std::string, std::list<Kept>::iterator> byId_;
  const size_t capacity_;
};

// OpenSSL's own default bound for a server's session cache.
constexpr size_t kKeptSessions = 20480;

// The session store of a server context, kept on the context.
int sessionsIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

SessionStore* sessionsOf(SSL_CTX* c) { return static_cast<SessionStore*>(SSL_CTX_get_ex_data(c, sessionsIndex())); }

int onNewSession(SSL* ssl, SSL_SESSION* s) {
  if (SessionStore* store = sessionsOf(SSL_get_SSL_CTX(ssl))) store->add(s);
  return 0;  // the store keeps no reference to `s`
}

SSL_SESSION* onGetSession(SSL* ssl, const unsigned char* id, int len, int* copy) {
  *copy = 0;  // the session find() decoded is OpenSSL's
  SessionStore* store = sessionsOf(SSL_get_SSL_CTX(ssl));
  if (store == nullptr || len <= 0) return nullptr;
  return store->find(std::string_view(reinterpret_cast<const char*>(id), static_cast<size_t>(len)));
}

void setReason(SSL* ssl, std::string reason) {
  if (auto* out = static_cast<std::string*>(SSL_get_ex_data(ssl, reasonIndex()))) *out = std::move(reason);
}

// Refuses the certificate: `code` is a verify error that OpenSSL turns into
// the alert we want (unknown_ca, certificate_expired or bad_certificate).
int refuse(X509_STORE_CTX* sctx, int code, std::string reason) {
  X509_STORE_CTX_set_error(sctx, code);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl) setReason(ssl, "tls: failed to verify certificate: " + std::move(reason));
  return 0;
}

constexpr int kAlertUnknownCA = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
constexpr int kAlertExpired = X509_V_ERR_CERT_HAS_EXPIRED;
constexpr int kAlertBadCertificate = X509_V_ERR_CERT_REJECTED;

std::string insecureAlgorithm(X509* x) {
  const char* name = x ? OBJ_nid2sn(X509_get_signature_nid(x)) : nullptr;
  return std::string("x509: certificate signed with insecure algorithm ") + (name ? name : "(unknown)");
}

// Turns OpenSSL's verify error into our reason and alert.
int refuseForVerifyError(X509_STORE_CTX* sctx, int err) {
  switch (err) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return refuse(sctx, kAlertUnknownCA, "x509: certificate signed by unknown authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return refuse(sctx, kAlertExpired, "x509: certificate has expired or is not yet valid");
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return refuse(sctx, kAlertBadCertificate, insecureAlgorithm(X509_STORE_CTX_get_current_cert(sctx)));
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return refuse(sctx, kAlertBadCertificate, "x509: certificate key is too small");
    case X509_V_ERR_INVALID_CA:
      return refuse(sctx, kAlertBadCertificate, "x509: certificate is not authorized to sign other certificates");
    case X509_V_ERR_CERT_REVOKED:
      // OpenSSL sends certificate_revoked for this one.
      return refuse(sctx, X509_V_ERR_CERT_REVOKED, "x509: certificate revoked");
    default:
      return refuse(sctx, kAlertBadCertificate, std::string("x509: ") + X509_verify_cert_error_string(err));
  }
}

// A certificate that names extended key usages must allow client
// authentication or any use.
bool allowsClientAuth(X509* x) {
  if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) == 0) return true;
  return (X509_get_extended_key_usage(x) & (XKU_SSL_CLIENT | XKU_ANYEKU)) != 0;
}

bool signedWithSHA1OrMD5(X509* x) {
  int mdNid = NID_undef;
  int pkNid = NID_undef;
  if (OBJ_find_sigid_algs(X509_get_signature_nid(x), &mdNid, &pkNid) != 1) return false;
  return mdNid == NID_sha1 || mdNid == NID_md5 || mdNid == NID_md5_sha1;
}

bool rsaKeyTooLarge(X509* x) {
  EVP_PKEY* k = X509_get0_pubkey(x);
  return k && EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA && EVP_PKEY_get_bits(k) > 8192;
}

// The whole client certificate check. OpenSSL builds and checks the chain
// (signatures, validity, CA constraints) against the pool; its purpose check
// is switched off in the context, so the key usage rule is the one below.
int verifyClientChain(X509_STORE_CTX* sctx, void*) {
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
    if (rsaKeyTooLarge(sk_X509_value(sent, i))) {
      return refuse(sctx, kAlertBadCertificate, "client sent a certificate with an RSA key larger than 8192 bits");
    }
  }
  if (X509_verify_cert(sctx) != 1) return refuseForVerifyError(sctx, X509_STORE_CTX_get_error(sctx));

  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx);
  int n = sk_X509_num(chain);
  for (int i = 0; i < n; ++i) {
    X509* x = sk_X509_value(chain, i);
    if (!allowsClientAuth(x)) {
      return refuse(sctx, kAlertBadCertificate, "x509: certificate specifies an incompatible key usage");
    }
    // The last certificate is the trust anchor; its own signature is not
    // what vouches for the chain.
    if (i + 1 < n && signedWithSHA1OrMD5(x)) return refuse(sctx, kAlertBadCertificate, insecureAlgorithm(x));
  }
  return 1;
}

// ALPN: "h2" if offered, else "http/1.1"; a client that offers neither is
// refused with no_application_protocol.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned inlen, void*) {
  for (std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == want.size() && std::memcmp(in + i + 1, want.data(), n) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string msg = "tls: " + std::string(what);
  if (e != 0) {
    const char* r = ERR_reason_error_string(e);
    msg += ": ";
    msg += r ? r : "unknown error";
  }
  return msg;
}

// The same certificate, decoded afresh into `lib`, so that its public key
// operations run in that library context.
X509Ptr certificateIn(OSSL_LIB_CTX* lib, X509* x) {
  unsigned char* raw = nullptr;
  int n = i2d_X509(x, &raw);
  if (n <= 0) return nullptr;
  std::unique_ptr<unsigned char, OpenSSLFree> der(raw);
  X509* out = X509_new_ex(lib, nullptr);
  if (!out) return nullptr;
  const unsigned char* p = der.get();
  // On failure d2i frees `out` and sets it to null.
  if (!d2i_X509(&out, &p, n)) return nullptr;
  return X509Ptr(out);
}

// The same private key, decoded afresh into `lib` by way of PKCS#8.
PkeyPtr keyIn(OSSL_LIB_CTX* lib, EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key));
  if (!p8) return nullptr;
  return PkeyPtr(EVP_PKCS82PKEY_ex(p8.get(), lib, nullptr));
}

Result<void> useKeyPair(SSL_CTX* c, OSSL_LIB_CTX* lib, const KeyPair& kp) {
  const auto* impl = kp.impl();
  if (!impl || impl->chain.empty() || !impl->key) return fail("tls: no server certificate");
  std::vector<X509Ptr> chain;
  for (const auto& x : impl->chain) {
    chain.push_back(certificateIn(lib, x.get()));
    if (!chain.back()) return fail(opensslError("server certificate"));
  }
  PkeyPtr key = keyIn(lib, impl->key.get());
  if (!key) return fail(opensslError("private key"));
  if (SSL_CTX_use_certificate(c, chain.front().get()) != 1) return fail(opensslError("server certificate"));
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(c, chain[i].get()) != 1) return fail(opensslError("certificate chain"));
  }
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1) return fail(opensslError("private key"));
  if (SSL_CTX_check_private_key(c) != 1) return fail(opensslError("private key"));
  return {};
}

// During the chain check: an issuer without a revocation list in the set
// revokes nothing, so its certificates pass that step (TLSSettings).
int allowMissingCRL(int ok, X509_STORE_CTX* sctx) {
  if (ok == 0 && X509_STORE_CTX_get_error(sctx) == X509_V_ERR_UNABLE_TO_GET_CRL) {
    X509_STORE_CTX_set_error(sctx, X509_V_OK);
    return 1;
  }
  return ok;
}

// The trust store holds exactly the pool; each pool certificate is an anchor
// even when it is not self-signed. The acceptable-authorities list names the
// pool's subjects in pool order. Revocation lists, when there are any, are
// checked for every certificate of the chain.
Result<void> useClientCAs(SSL_CTX* c, OSSL_LIB_CTX* lib, const CertPool& pool, const CRLSet& crls) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509_NAME), NameStackFree> names(sk_X509_NAME_new_null());
  if (!store || !names) return fail(opensslError("trust store"));
  if (const auto* impl = pool.impl()) {
    for (const auto& pooled : impl->certs) {
      X509Ptr x = certificateIn(lib, pooled.get());
      if (!x || X509_STORE_add_cert(store.get(), x.get()) != 1) return fail(opensslError("trust store"));
      X509_NAME* name = X509_NAME_dup(X509_get_subject_name(x.get()));
      if (!name || sk_X509_NAME_push(names.get(), name) <= 0) {
        X509_NAME_free(name);
        return fail(opensslError("client CA names"));
      }
    }
  }
  unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
  if (const auto* impl = crls.impl(); impl && !impl->ders.empty()) {
    for (const auto& der : impl->ders) {
      CRLPtr crl = parseCRL(der, lib);
      if (!crl || X509_STORE_add_crl(store.get(), crl.get()) != 1) return fail(opensslError("revocation list"));
    }
    flags |= X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL;
    X509_STORE_set_verify_cb(store.get(), allowMissingCRL);
  }
  X509_STORE_set_flags(store.get(), flags);
  SSL_CTX_set_cert_store(c, store.release());
  SSL_CTX_set_client_CA_list(c, names.release());
  return {};
}

// What a server context owns besides itself, freed after it: its library
// context and the session store it shares.
struct ContextOwned {
  std::shared_ptr<OSSL_LIB_CTX> lib;
  std::shared_ptr<SessionStore> sessions;
};

ContextOwned* ownedOf(const SSL_CTX* c) {
  return static_cast<ContextOwned*>(SSL_CTX_get_ex_data(c, libraryIndex()));
}

// One server context in the library context `lib`, which it keeps until it
// is gone. `sessions` is the store of all the server's contexts.
Result<std::shared_ptr<SSL_CTX>> newContextIn(std::shared_ptr<OSSL_LIB_CTX> lib, const TLSSettings& settings,
                                              std::shared_ptr<SessionStore> sessions) {
  std::unique_ptr<SSL_CTX, SslCtxFree> owned(SSL_CTX_new_ex(lib.get(), nullptr, TLS_server_method()));
  if (!owned) return fail(opensslError("context"));
  SSL_CTX* c = owned.get();
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
    return fail(opensslError("protocol versions"));
  }
  // Renegotiation has no place under HTTP/2 and no use here.
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION);
  // A connection waiting for its next request keeps no record buffers.
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  if (auto ok = useKeyPair(c, lib.get(), settings.certificate); !ok) return fail(std::move(ok).error());
  if (auto ok = useClientCAs(c, lib.get(), settings.clientCAs, settings.clientCRLs); !ok) {
    return fail(std::move(ok).error());
  }
  // The server presents exactly the chain of its certificate file; without
  // this OpenSSL would complete it from the client-CA store on every
  // handshake.
  SSL_CTX_set_mode(c, SSL_MODE_NO_AUTO_CHAIN);
  // Sessions stay with the server, in the store all I/O threads share: a
  // TLS 1.3 ticket names a kept session, and a TLS 1.2 client resumes by
  // session id. A ticket that carried the session sealed would cost an
  // encoding of the session, client certificate and all, on every handshake.
  // One ticket a handshake: a client resumes with one.
  SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 1);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  if (SSL_CTX_set_ex_data(c, sessionsIndex(), sessions.get()) != 1) return fail(opensslError("session store"));
  SSL_CTX_sess_set_new_cb(c, onNewSession);
  SSL_CTX_sess_set_get_cb(c, onGetSession);

  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(c, verifyClientChain, nullptr);
  // OpenSSL's "ssl_client" purpose would also demand key usage bits and
  // refuse anyExtendedKeyUsage on the leaf; verifyClientChain applies the
  // key usage rule instead.
  X509_VERIFY_PARAM_set_purpose(SSL_CTX_get0_param(c), X509_PURPOSE_ANY);
  // Sessions resumed under client authentication must belong to this
  // context; without an id context OpenSSL refuses to resume them.
  static constexpr unsigned char kSessionContext[] = "lib::http server";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(c, selectProtocol, nullptr);

  // The library context must outlive the server context and every object
  // made in it, so the deleter keeps it until the server context is gone;
  // the session store lives as long as any context that points at it.
  auto extras = std::make_shared<ContextOwned>(ContextOwned{std::move(lib), std::move(sessions)});
  if (SSL_CTX_set_ex_data(c, libraryIndex(), extras.get()) != 1) return fail(opensslError("library context"));
  return std::shared_ptr<SSL_CTX>(owned.release(), [extras](SSL_CTX* p) { SSL_CTX_free(p); });
}

// What this thread made its default library context, and what it had before.
thread_local OSSL_LIB_CTX* threadLibrary = nullptr;
thread_local OSSL_LIB_CTX* threadLibraryBefore = nullptr;

}  // namespace

namespace detail {

void reportVerifyFailureTo(ssl_st* ssl, std::string* reason) {
  if (ssl) SSL_set_ex_data(ssl, reasonIndex(), reason);
}

void useLibraryContextOf(ssl_st* ssl) {
  const ContextOwned* owned = ssl ? ownedOf(SSL_get_SSL_CTX(ssl)) : nullptr;
  OSSL_LIB_CTX* lib = owned ? owned->lib.get() : nullptr;
  if (lib == nullptr || lib == threadLibrary) return;
  OSSL_LIB_CTX* before = OSSL_LIB_CTX_set0_default(lib);
  if (threadLibrary == nullptr) threadLibraryBefore = before;
  threadLibrary = lib;
}

void leaveLibraryContext() {
  if (threadLibrary == nullptr) return;
  OSSL_LIB_CTX_set0_default(threadLibraryBefore);
  threadLibrary = nullptr;
  threadLibraryBefore = nullptr;
}

Result<std::vector<std::shared_ptr<ossl_lib_ctx_st>>> newLibraryContexts(size_t count) {
  std::vector<std::shared_ptr<ossl_lib_ctx_st>> out;
  for (size_t i = 0; i < std::max<size_t>(count, 1); ++i) {
    std::shared_ptr<OSSL_LIB_CTX> lib(OSSL_LIB_CTX_new(), LibCtxFree{});
    if (!lib) return fail(opensslError("library context"));
    out.push_back(std::move(lib));
  }
  return out;
}

Result<std::vector<std::shared_ptr<ssl_ctx_st>>> newServerContexts(
    const TLSSettings& settings, const std::vector<std::shared_ptr<ossl_lib_ctx_st>>& libs) {
  auto sessions = std::make_shared<SessionStore>(kKeptSessions);
  std::vector<std::shared_ptr<ssl_ctx_st>> out;
  for (const auto& lib : libs) {
    auto ctx = newContextIn(lib, settings, sessions);
    if (!ctx) return fail(std::move(ctx).error());
    out.push_back(std::move(*ctx));
  }
  return out;
}

Result<std::vector<std::shared_ptr<ssl_ctx_st>>> newServerContexts(const TLSSettings& settings, size_t count) {
  auto libs = newLibraryContexts(count);
  if (!libs) return fail(std::move(libs).error());
  return newServerContexts(settings, *libs);
}

}  // namespace detail
}  // namespace lib::http
