// What the admin TLS settings get beyond those start-up builds: the admin
// CA's revocation lists, from the PEM file KORVANE_ADMIN_CRL names (unset or
// empty: none), and WARNING lines about the certificates, logged at start-up
// and on each reload.
//
// Revocation: a client certificate the lists revoke is refused in the
// handshake ("tls: failed to verify certificate: x509: certificate
// revoked"), as is every certificate of a CA whose list is past its next
// update. A CA of KORVANE_ADMIN_CLIENT_CA that has no list in the file
// revokes nothing: its client certificates are accepted as they would be
// without KORVANE_ADMIN_CRL, and a warning names it. So during a change of
// admin CA both may sit in the CA file with a list for either or both.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/tls.h"
#include "lib/result.h"

namespace korvane {

// `built` (the settings as start-up makes them) with the revocation lists of
// KORVANE_ADMIN_CRL added, once their checks pass; then the warnings about
// the result are logged and the metrics take the server certificate's
// expiry. An error in `built`, or in the lists, is returned.
lib::Result<std::shared_ptr<lib::http::TLSSettings>> finishAdminTLS(
    lib::Result<std::shared_ptr<lib::http::TLSSettings>> built);

// Adds the revocation lists of `crlFile` to `settings`: the file must be
// readable (its error is returned unchanged), every X509 CRL block in it
// must parse, at least one must be there, and one whose issuer is a CA of
// the pool must be signed by that CA.
lib::Result<void> addCRLs(lib::http::TLSSettings& settings, const std::string& crlFile);

// The WARNING lines the settings call for at `now`: the server certificate
// expired, not yet valid or expiring within 30 days; blocks of the
// certificate file left out of the chain; pool certificates that are not
// CAs; revocation lists past their next update; CAs of the pool without a
// list (when there are lists).
std::vector<std::string> certificateWarnings(const lib::http::TLSSettings& settings,
                                             std::chrono::system_clock::time_point now);

}  // namespace korvane
