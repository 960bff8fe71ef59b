// Certificate rotation on SIGHUP: the admin TLS settings are built again,
// with the same checks as at start-up, and handed to the running server.
// New handshakes then use them; open connections keep what they began with.
// When the files fail a check the server keeps the settings it has, and a
// line says why.
//
// The signal handler only wakes a thread of this file, which does the work.
#pragma once

#include <functional>
#include <memory>

#include "lib/http/server.h"
#include "lib/http/tls.h"
#include "lib/result.h"

namespace korvane {

// Makes the settings afresh from the files: at start-up's `adminTLS` and
// `finishAdminTLS`.
using TLSSettingsBuilder = std::function<lib::Result<std::shared_ptr<lib::http::TLSSettings>>()>;

// From this call on, SIGHUP no longer ends the process: each one rebuilds
// the settings with `build` and reloads the server that was given the
// returned handle (ServerConfig::tlsReload), logging "admin TLS: reloaded
// on SIGHUP ..." or "admin TLS: reload on SIGHUP failed, keeping the
// current certificates: ...". Signals that arrive while a reload runs are
// served by one more reload. Call it once, from the main thread.
std::shared_ptr<lib::http::TLSReload> reloadTLSOnSIGHUP(TLSSettingsBuilder build);

}  // namespace korvane
