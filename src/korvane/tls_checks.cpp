/*
 * Completes admin TLS settings that were built elsewhere and reports on their certificates.
 * finishAdminTLS drives the rest: it passes an earlier error through, has addCRLs install the
 * revocation lists, then logs what certificateWarnings finds. That order matters, because the
 * warnings read the client CRLs from the same settings object. A bad CRL file is an error that
 * stops the sequence, while a certificate problem only yields a log line.
 */
#include "korvane/tls_checks.h"

#include <cstdlib>
#include <ctime>
#include <string_view>
#include <utility>

#include "korvane/ops.h"
#include "lib/fs.h"
#include "lib/log.h"

namespace korvane {
namespace {

using std::chrono::sys_seconds;

// Exactly 30 days left gives no notice yet, since the comparison below is strict.
constexpr auto kExpiryNotice = std::chrono::hours(24 * 30);

// "2026-07-01 12:00:00 UTC"
std::string timeText(sys_seconds t) {
  // sys_seconds counts whole seconds since the Unix epoch, so its count converts to time_t without
  // scaling.
  const std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // The text takes 23 characters and a terminating null, so 32 bytes hold it.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

lib::Result<void> addCRLs(lib::http::TLSSettings& settings, const std::string& crlFile) {
  auto pem = lib::readFile(crlFile);
  if (!pem) return lib::fail(std::move(pem).error());
  lib::http::CRLSet crls;
  auto added = crls.appendFromPEM(*pem);
  if (!added) return lib::fail("parse KORVANE_ADMIN_CRL " + crlFile + ": " + added.error().message());
  // A file without a single CRL block parses without error, so the count has to be checked
  // separately.
  if (*added == 0) return lib::fail("no CRLs parsed from KORVANE_ADMIN_CRL");
  // Only a CRL whose issuer is in the client CA pool can be checked against that CA's key; one
  // from an unknown issuer passes here.
  for (const auto& info : lib::http::describeCRLs(crls, settings.clientCAs)) {
    if (info.issuerInPool && !info.verifies) {
      return lib::fail("KORVANE_ADMIN_CRL: the CRL of " + quoted(info.issuer) +
                       " is not signed by that CA of KORVANE_ADMIN_CLIENT_CA");
    }
  }
  // Assigned only after every check, so a failure leaves the settings as they were. Lists set
  // earlier are replaced, not merged.
  settings.clientCRLs = std::move(crls);
  return {};
}

std::vector<std::string> certificateWarnings(const lib::http::TLSSettings& settings,
                                             std::chrono::system_clock::time_point now) {
  std::vector<std::string> out;
  const std::string prefix = "WARNING: admin TLS: ";
  if (auto leaf = lib::http::leafCertificate(settings.certificate)) {
    // At most one of these three messages is given, and expiry is tested first. A certificate
    // whose notAfter equals `now` already counts as expired.
    if (leaf->notAfter <= now) {
      out.push_back(prefix + "the server certificate (KORVANE_ADMIN_CERT) expired on " + timeText(leaf->notAfter) +
                    "; clients will refuse it");
    } else if (leaf->notBefore > now) {
      out.push_back(prefix + "the server certificate (KORVANE_ADMIN_CERT) is not valid until " +
                    timeText(leaf->notBefore) + "; clients will refuse it until then");
    } else if (leaf->notAfter - now < kExpiryNotice) {
      // Both steps round down: 47 hours left gives 47 / 24 = 1, "in 1 day", and 23 hours gives 0,
      // "in less than a day".
      const auto days = std::chrono::duration_cast<std::chrono::hours>(leaf->notAfter - now).count() / 24;
      out.push_back(
          prefix + "the server certificate (KORVANE_ADMIN_CERT) expires on " + timeText(leaf->notAfter) +
          (days == 0 ? ", in less than a day" : ", in " + std::to_string(days) + " day" + (days == 1 ? "" : "s")));
    }
  }
  for (size_t block : lib::http::skippedChainBlocks(settings.certificate)) {
    out.push_back(prefix + "CERTIFICATE block " + std::to_string(block) +
                  " of KORVANE_ADMIN_CERT does not parse; it is left out of the chain the server sends");
  }
  const auto pool = lib::http::poolCertificates(settings.clientCAs);
  for (const auto& ca : pool) {
    if (!ca.isCA) {
      out.push_back(prefix + quoted(ca.subject) +
                    " in KORVANE_ADMIN_CLIENT_CA is not a CA certificate: no client certificate can chain to it "
                    "(only a client presenting that very certificate is accepted)");
    }
  }
  // Without any CRL loaded revocation is not in use, so the CAs are not reported as lacking one.
  if (settings.clientCRLs.size() > 0) {
    const auto crls = lib::http::describeCRLs(settings.clientCRLs, settings.clientCAs);
    for (const auto& crl : crls) {
      if (crl.nextUpdate && *crl.nextUpdate <= now) {
        out.push_back(prefix + "the CRL of " + quoted(crl.issuer) + " in KORVANE_ADMIN_CRL was due for renewal on " +
                      timeText(*crl.nextUpdate) +
                      "; that CA's client certificates are refused until a fresh one is loaded");
      }
    }
    for (const auto& ca : pool) {
      // Pool entries that are not CAs have had their own warning above.
      if (!ca.isCA) continue;
      bool covered = false;
      // A CRL belongs to a CA when its issuer text equals the CA's subject text; an outdated CRL
      // still counts as cover, having been reported above.
      for (const auto& crl : crls) covered = covered || crl.issuer == ca.subject;
      if (!covered) {
        out.push_back(prefix + "no CRL in KORVANE_ADMIN_CRL for " + quoted(ca.subject) +
                      "; its client certificates are not checked for revocation");
      }
    }
  }
  return out;
}

lib::Result<std::shared_ptr<lib::http::TLSSettings>> finishAdminTLS(
    lib::Result<std::shared_ptr<lib::http::TLSSettings>> built) {
  if (!built) return built;
  const char* crlFile = std::getenv("KORVANE_ADMIN_CRL");
  if (crlFile != nullptr && *crlFile != '\0') {
    if (auto ok = addCRLs(**built, crlFile); !ok) return lib::fail(std::move(ok).error());
  }
  // Runs after addCRLs so that the new lists are among the settings examined.
  for (const auto& line : certificateWarnings(**built, std::chrono::system_clock::now())) lib::logLine(line);
  // For the metrics: these are the settings the server is about to take.
  if (auto leaf = lib::http::leafCertificate((*built)->certificate)) ops::setServerCertificateNotAfter(leaf->notAfter);
  return built;
}

}  // namespace korvane
