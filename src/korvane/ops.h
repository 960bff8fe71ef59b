// The operations port: plain HTTP for probes and monitoring, apart from the
// admin API, with three read-only routes:
//
//   GET /healthz   "ok", as on the admin port
//   GET /readyz    200 "ok" while the inventory's folder can be written and
//                  the last save (if any) succeeded; 503 and why otherwise
//   GET /metrics   the Prometheus text format
//
// Ops also gathers what /metrics shows: the admin requests (through
// instrument()), the saves (through saveObserver()), the HTTP server's own
// counters (lib/http/stats.h), the hosts as the store holds them, and what
// other parts report through the process-wide hooks below.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "korvane/change.h"
#include "korvane/store.h"
#include "lib/http/http.h"
#include "lib/http/router.h"
#include "lib/result.h"

namespace korvane::ops {

// --- Hooks for other parts of the service; safe from any thread, cheap ---

// One append to the change history; `ok` false when it failed.
void countHistoryAppend(bool ok);
// When the server certificate now in use expires (at start-up, and again
// whenever the certificate is replaced). Until called, /metrics leaves the
// expiry out.
void setServerCertificateNotAfter(std::chrono::system_clock::time_point notAfter);

class Ops {
 public:
  // `inventoryPath` as configured (empty: in memory); `store` is read for
  // the host gauges.
  Ops(std::string inventoryPath, std::shared_ptr<Store> store);
  ~Ops();
  Ops(const Ops&) = delete;
  Ops& operator=(const Ops&) = delete;

  // Counts and times every save and keeps its outcome for /readyz. Add it
  // to the store's ObserverChain after the other observers, so that it
  // times the file write alone.
  std::shared_ptr<ChangeObserver> saveObserver();

  // `h`, counting every request by route pattern (Request::route; "unmatched"
  // when no route matched), method and status, and timing it from the
  // handler's start to its return. A handler that throws is counted with
  // status "aborted".
  lib::http::Handler instrument(lib::http::Handler h);

  // Ready, or the reason it is not ("last save failed: ...", "inventory
  // folder ... cannot be written: ...").
  Result<void> ready() const;

  // The /metrics body.
  std::string metricsText() const;

  // Registers the three routes on `mux`; `this` must outlive it.
  void routes(lib::http::Router& mux);

  // Listens on `addr` and serves the routes on a thread of its own. Returns
  // once the listener is bound, or the failure to bind ("listen tcp ...").
  // Should serving fail later, `onFailure` is called with why.
  Result<void> start(const std::string& addr, std::function<void(const lib::Error&)> onFailure);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::ops
