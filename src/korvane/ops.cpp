/*
 * Counts admin requests and inventory saves, and serves health, readiness and metrics text from a
 * small HTTP server of its own. Requests reach RequestMetrics through the wrapper that
 * instrument() makes, saves arrive through SaveObserver, and history and certificate facts through
 * the process-wide hooks. A scrape gathers the registry's kept metrics and then what collectLive()
 * reads at that moment. Impl holds the shared state: its mutex guards the last save error and the
 * cached host counts, while RequestMetrics has a mutex and atomics of its own. start() registers
 * the routes before it launches the serving thread, and the destructor stops and joins that
 * thread.
 */
#include "korvane/ops.h"

#include <prometheus/client_metric.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "korvane/admin.h"
#include "korvane/service.h"
#include "lib/http/server.h"
#include "lib/http/stats.h"

namespace korvane::ops {
namespace {

using lib::http::Request;
using lib::http::ResponseWriter;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Clock = std::chrono::steady_clock;

// --- The hooks' process-wide state ---

constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::min();

struct Hooks {
  std::atomic<uint64_t> historyAppends{0};
  std::atomic<uint64_t> historyFailures{0};
  std::atomic<int64_t> certNotAfter{kNoExpiry};  // seconds since the epoch
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// --- Requests ---

// Methods get a label each; any other text a client sends is "other", so
// no request can add series without bound.
constexpr std::array<std::string_view, 7> kMethods{"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH", "OPTIONS"};
constexpr size_t kOtherMethod = kMethods.size();

// Compares exactly, case included: "PUT" gives 2, while "put" falls through to kOtherMethod, which
// is 7, one past the table.
size_t methodIndex(std::string_view m) {
  for (size_t i = 0; i < kMethods.size(); ++i)
    if (kMethods[i] == m) return i;
  return kOtherMethod;
}

std::string_view methodLabel(size_t i) { return i < kMethods.size() ? kMethods[i] : "other"; }

// Upper bounds of the request duration buckets, in seconds.
constexpr std::array<double, 16> kRequestBounds{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,     10};
// Upper bounds of the save duration buckets, in seconds.
const std::vector<double> kSaveBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Status slots: 100-599 by code; 0 holds codes outside that range, and
// kAborted the handlers that threw.
constexpr size_t kStatusSlots = 600;
constexpr size_t kAborted = 1;

// One route and method: its answers by status and its durations. Only
// atomics, so the request path takes no lock.
struct Series {
  Series(std::string r, size_t m) : route(std::move(r)), method(m) {}
  const std::string route;  // empty: no route matched
  const size_t method;
  std::array<std::atomic<uint64_t>, kStatusSlots> byStatus{};
  std::array<std::atomic<uint64_t>, kRequestBounds.size() + 1> buckets{};  // per bucket, not cumulative
  std::atomic<uint64_t> sumNanos{0};
};

class RequestMetrics {
 public:
  // Ids start at 1, so none equals the 0 a fresh ThreadCache has as owner. An address would not do
  // as the id: a later RequestMetrics could be built in the same place, and a thread's cached
  // pointers into the earlier one would look valid.
  RequestMetrics() : id_(nextId().fetch_add(1) + 1) {}

  // statusSlot indexes byStatus unchecked, so it must be below kStatusSlots. The adds are relaxed
  // because no counter depends on another; a scrape in between may see the status counted and the
  // duration not yet.
  void observe(std::string_view route, std::string_view method, size_t statusSlot, Clock::duration took) {
    Series& s = series(route, methodIndex(method));
    s.byStatus[statusSlot].fetch_add(1, std::memory_order_relaxed);
    double secs = std::chrono::duration<double>(took).count();
    // Finds the first bound not below the time, so a bound belongs to its own bucket: 0.003 s and
    // exactly 0.005 s both land in slot 5, and 12 s gives 16, the extra slot for times above 10 s.
    size_t b = static_cast<size_t>(std::lower_bound(kRequestBounds.begin(), kRequestBounds.end(), secs) -
                                   kRequestBounds.begin());
    s.buckets[b].fetch_add(1, std::memory_order_relaxed);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    s.sumNanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(ns, 0)), std::memory_order_relaxed);
  }

  void collect(std::vector<MetricFamily>& out) const {
    MetricFamily total{"korvane_http_requests_total",
                       "Admin API requests answered, by route pattern, method and status.",
                       MetricType::Counter,
                       {}};
    MetricFamily duration{"korvane_http_request_duration_seconds",
                          "Time admin API handlers took, from start to return, by route pattern and method.",
                          MetricType::Histogram,
                          {}};
    // Keeps series() from inserting into the map during the walk. Requests whose series is already
    // cached take no lock and go on counting meanwhile.
    std::lock_guard lock(mu_);
    for (const auto& [key, s] : all_) {
      const std::string routeLabel = s->route.empty() ? "unmatched" : s->route;
      const std::string method(methodLabel(s->method));
      for (size_t code = 0; code < kStatusSlots; ++code) {
        uint64_t n = s->byStatus[code].load(std::memory_order_relaxed);
        // Statuses not seen yet are left out; otherwise each route and method would export 600
        // samples.
        if (n == 0) continue;
        ClientMetric m;
        std::string status = code == 0 ? "other" : code == kAborted ? "aborted" : std::to_string(code);
        m.label = {{"method", method}, {"route", routeLabel}, {"status", std::move(status)}};
        m.counter.value = static_cast<double>(n);
        total.metric.push_back(std::move(m));
      }
      ClientMetric h;
      h.label = {{"method", method}, {"route", routeLabel}};
      // Prometheus buckets are cumulative while the stored ones are not: stored counts 3, 2, 0 go
      // out as 3, 5, 5.
      uint64_t cumulative = 0;
      for (size_t b = 0; b < s->buckets.size(); ++b) {
        cumulative += s->buckets[b].load(std::memory_order_relaxed);
        double bound = b < kRequestBounds.size() ? kRequestBounds[b] : std::numeric_limits<double>::infinity();
        h.histogram.bucket.push_back({cumulative, bound});
      }
      // Taken from the running total, not from a separate counter, so it equals the infinity
      // bucket even when requests finish during the walk.
      h.histogram.sample_count = cumulative;
      h.histogram.sample_sum = static_cast<double>(s->sumNanos.load(std::memory_order_relaxed)) / 1e9;
      duration.metric.push_back(std::move(h));
    }
    out.push_back(std::move(total));
    out.push_back(std::move(duration));
  }

 private:
  // Compares the address of the pattern text, not its characters, which keeps a lookup cheap.
  // Equal texts at two addresses give two cache entries that lead to the same Series.
  struct CacheKey {
    const char* data;
    size_t size;
    size_t method;
    bool operator==(const CacheKey&) const = default;
  };
  struct CacheHash {
    size_t operator()(const CacheKey& k) const {
      return std::hash<const void*>()(k.data) ^ (k.size * 0x9e3779b97f4a7c15ULL) ^ (k.method << 1);
    }
  };
  // Each thread's map from the router's pattern text (which lives as long
  // as the router) to its series, so a request finds its series without a
  // lock; it belongs to one RequestMetrics at a time.
  struct ThreadCache {
    uint64_t owner = 0;
    std::unordered_map<CacheKey, Series*, CacheHash> map;
  };

  static std::atomic<uint64_t>& nextId() {
    static std::atomic<uint64_t> n{0};
    return n;
  }

  // Looks in the thread's cache first, then in the locked map, where the first request for a route
  // and method creates the entry. The reference stays valid as long as this object, since each
  // Series sits behind its own pointer.
  Series& series(std::string_view route, size_t method) {
    thread_local ThreadCache cache;
    // The thread has one cache for all instances, so pointers that belong to another owner are
    // dropped before the lookup could return one.
    if (cache.owner != id_) {
      cache.map.clear();
      cache.owner = id_;
    }
    const CacheKey key{route.data(), route.size(), method};
    // The text is compared too, in case the address in the key now holds a different pattern.
    if (auto it = cache.map.find(key); it != cache.map.end() && it->second->route == route) return *it->second;
    Series* s = nullptr;
    {
      std::lock_guard lock(mu_);
      auto& slot = all_[{std::string(route), method}];
      if (!slot) slot = std::make_unique<Series>(std::string(route), method);
      s = slot.get();
    }
    // Assigns rather than just inserts, so an entry whose text did not match above is replaced
    // instead of kept.
    cache.map.insert_or_assign(key, s);
    return *s;
  }

  const uint64_t id_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, size_t>, std::unique_ptr<Series>> all_;  // never shrinks: series stay put
};

// Sees the status a handler answers with.
class StatusRecorder final : public ResponseWriter {
 public:
  explicit StatusRecorder(ResponseWriter& inner) : inner_(inner) {}
  lib::http::Headers& header() override { return inner_.header(); }
  void writeHeader(int code) override {
    // The first code is the one recorded; later calls still reach the inner writer.
    if (code_ == 0) code_ = code;
    inner_.writeHeader(code);
  }
  Result<size_t> write(std::string_view data) override {
    if (code_ == 0) code_ = 200;
    return inner_.write(data);
  }
  void stream(std::unique_ptr<lib::http::BodySource> source) override {
    if (code_ == 0) code_ = 200;
    inner_.stream(std::move(source));
  }
  void requestTooLarge() override { inner_.requestTooLarge(); }
  // What the server answers: 200 when the handler wrote nothing.
  size_t statusSlot() const {
    int code = code_ == 0 ? 200 : code_;
    // Codes 1 to 99 also go to slot 0, so a handler cannot reach slot 1 and pass for one that
    // threw. For example, 404 stays 404, while 42 and 700 give 0.
    return code >= 100 && code < static_cast<int>(kStatusSlots) ? static_cast<size_t>(code) : 0;
  }

 private:
  ResponseWriter& inner_;
  int code_ = 0;
};

// --- Small builders for the families made at scrape time ---

MetricFamily gaugeFamily(std::string name, std::string help, double value) {
  ClientMetric m;
  m.gauge.value = value;
  return MetricFamily{std::move(name), std::move(help), MetricType::Gauge, {std::move(m)}};
}

MetricFamily counterFamily(std::string name, std::string help, double value) {
  ClientMetric m;
  m.counter.value = value;
  return MetricFamily{std::move(name), std::move(help), MetricType::Counter, {std::move(m)}};
}

template <class T>
double value(const std::atomic<T>& a) {
  return static_cast<double>(a.load(std::memory_order_relaxed));
}

struct HostCounts {
  uint64_t version = 0;
  size_t hosts = 0, online = 0, drifted = 0;
};

// Drift needs a target: with target "2.1" and image "2.0" a host counts as drifted, but with an
// empty target it does not, whatever it runs. Entries without a record are left out of all three
// counts.
HostCounts countHosts(const Snapshot& snap) {
  HostCounts c;
  c.version = snap.version;
  for (const auto& e : snap.hosts) {
    if (!e->host) continue;
    const Host& h = *e->host;
    ++c.hosts;
    if (h.Online) ++c.online;
    // A host runs another image than it should.
    if (!h.Desired.TargetVersion.empty() && h.Desired.TargetVersion != h.Version.ImageVersion) ++c.drifted;
  }
  return c;
}

void setPlainHeaders(ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
}

}  // namespace

// A failed append raises both counters, so the failures are a part of the appends, not an addition
// to them.
void countHistoryAppend(bool ok) {
  hooks().historyAppends.fetch_add(1, std::memory_order_relaxed);
  if (!ok) hooks().historyFailures.fetch_add(1, std::memory_order_relaxed);
}

void setServerCertificateNotAfter(std::chrono::system_clock::time_point notAfter) {
  hooks().certNotAfter.store(
      std::chrono::duration_cast<std::chrono::seconds>(notAfter.time_since_epoch()).count(),
      std::memory_order_relaxed);
}

struct Ops::Impl {
  class SaveObserver;

  Impl(std::string path, std::shared_ptr<Store> s)
      : inventoryPath(std::move(path)),
        store(std::move(s)),
        registry(std::make_shared<prometheus::Registry>()),
        saves(prometheus::BuildCounter()
                  .Name("korvane_inventory_saves_total")
                  .Help("Inventory file saves attempted, failed ones included.")
                  .Register(*registry)
                  .Add({})),
        saveFailures(prometheus::BuildCounter()
                         .Name("korvane_inventory_save_failures_total")
                         .Help("Inventory file saves that failed; the change stayed unsaved.")
                         .Register(*registry)
                         .Add({})),
        saveDuration(prometheus::BuildHistogram()
                         .Name("korvane_inventory_save_duration_seconds")
                         .Help("Time to write the inventory file, flushes and rename included.")
                         .Register(*registry)
                         .Add({}, kSaveBounds)) {}

  // Gathers both possible reasons instead of stopping at the first, joined by "; ", and an empty
  // text means ready. The folder is checked before mu is taken, so that file system work does not
  // hold up a save reporting its result.
  Result<void> ready() const {
    std::string why;
    if (auto folder = checkInventoryFolder(inventoryPath); !folder) why = folder.error().message();
    {
      std::lock_guard lock(mu);
      // A failed save keeps the service not ready until a later save succeeds, even if the folder
      // is fine again by then.
      if (lastSaveError) {
        if (!why.empty()) why += "; ";
        why += "last save failed: " + *lastSaveError;
      }
    }
    if (!why.empty()) return lib::fail(std::move(why));
    return {};
  }

  // Every family that is read at scrape time rather than kept up to date.
  void collectLive(std::vector<MetricFamily>& out) const {
    {
      ClientMetric m;
      m.label = {{"version", std::string(version())}};
      m.gauge.value = 1;
      out.push_back({"korvane_build_info", "The running program's version.", MetricType::Gauge, {std::move(m)}});
    }
    // ready() and hostCounts() each lock mu, so this function must not hold it when it calls them;
    // std::mutex is not recursive.
    out.push_back(gaugeFamily("korvane_ready", "1 while /readyz answers 200.", ready() ? 1 : 0));
    requests.collect(out);

    auto& c = lib::http::stats::counters();
    MetricFamily open{"korvane_http_open_connections", "Connections open now, by protocol.", MetricType::Gauge, {}};
    for (size_t p = 0; p < static_cast<size_t>(lib::http::stats::Protocol::kCount); ++p) {
      ClientMetric m;
      m.label = {{"protocol", std::string(lib::http::stats::protocolName(static_cast<lib::http::stats::Protocol>(p)))}};
      m.gauge.value = value(c.openConnections[p]);
      open.metric.push_back(std::move(m));
    }
    out.push_back(std::move(open));
    out.push_back(counterFamily("korvane_tls_handshakes_total", "TLS handshakes completed.", value(c.handshakes)));
    MetricFamily refused{"korvane_tls_handshake_failures_total", "TLS handshakes that failed, by reason.",
                         MetricType::Counter, {}};
    for (size_t f = 0; f < static_cast<size_t>(lib::http::stats::HandshakeFailure::kCount); ++f) {
      ClientMetric m;
      m.label = {{"reason", std::string(lib::http::stats::failureName(
                                static_cast<lib::http::stats::HandshakeFailure>(f)))}};
      m.counter.value = value(c.handshakeFailures[f]);
      refused.metric.push_back(std::move(m));
    }
    out.push_back(std::move(refused));
    out.push_back(counterFamily("korvane_http_shed_responses_total",
                                "Requests answered 503 because the server was full.", value(c.shedResponses)));
    out.push_back(counterFamily("korvane_http2_refused_streams_total",
                                "HTTP/2 streams refused because the server was full.", value(c.refusedStreams)));

    out.push_back(counterFamily("korvane_history_appends_total", "Entries appended to the change history.",
                                value(hooks().historyAppends)));
    out.push_back(counterFamily("korvane_history_append_failures_total",
                                "Appends to the change history that failed.", value(hooks().historyFailures)));
    // Until an end date has been stored the gauge is left out, since any number would read as a
    // real expiry. With one, 2592000 seconds left give 30 days, and a certificate 12 hours past
    // its end gives -0.5.
    if (int64_t notAfter = hooks().certNotAfter.load(std::memory_order_relaxed); notAfter != kNoExpiry) {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      out.push_back(gaugeFamily("korvane_tls_server_certificate_expiry_days",
                                "Days until the server certificate expires; negative once it has.",
                                static_cast<double>(notAfter - now) / 86400.0));
    }

    HostCounts hc = hostCounts();
    out.push_back(gaugeFamily("korvane_hosts", "Hosts in the inventory.", static_cast<double>(hc.hosts)));
    out.push_back(gaugeFamily("korvane_hosts_online", "Hosts marked online.", static_cast<double>(hc.online)));
    out.push_back(gaugeFamily("korvane_hosts_drifted",
                              "Hosts whose desired target version is set and differs from their image version.",
                              static_cast<double>(hc.drifted)));
  }

  // Counting walks the whole inventory, so the result is kept until the snapshot's version
  // changes. Snap() is called before mu is taken because committed() locks mu while the store's
  // lock is held; calling the store with mu held could take the two locks in the opposite order.
  HostCounts hostCounts() const {
    auto snap = store->Snap();
    std::lock_guard lock(mu);
    if (!counted || counted->version != snap->version) counted = countHosts(*snap);
    return *counted;
  }

  const std::string inventoryPath;
  const std::shared_ptr<Store> store;
  // Declared before the three references so that it is built first: their initialisers register
  // with it, and it keeps alive the metrics they refer to.
  const std::shared_ptr<prometheus::Registry> registry;
  prometheus::Counter& saves;
  prometheus::Counter& saveFailures;
  prometheus::Histogram& saveDuration;
  RequestMetrics requests;
  // Refers back to this Impl, so the Ops constructor sets it once Impl exists. Whoever keeps a
  // copy must not call it after the Ops is gone.
  std::shared_ptr<SaveObserver> observer;

  mutable std::mutex mu;
  std::optional<std::string> lastSaveError;  // the last save's error; none once one succeeds
  mutable std::optional<HostCounts> counted;  // for the snapshot version it names

  // Declared before server, so it is destroyed after the server whose handler uses it.
  lib::http::Router mux;
  std::unique_ptr<lib::http::Server> server;
  std::thread serving;
  std::atomic<bool> stopping{false};
};

// Runs under the store's lock, so one save at a time.
class Ops::Impl::SaveObserver final : public ChangeObserver {
 public:
  explicit SaveObserver(Impl& impl) : impl_(impl) {}
  Result<void> prepare(std::span<const Change>) override {
    // committed() measures from here, so whatever runs between the two calls is part of the time.
    started_ = Clock::now();
    return {};
  }
  // Each call counts as one save, whether it worked or not. The Prometheus metrics synchronise
  // themselves; mu is needed for lastSaveError, which ready() reads from other threads.
  void committed(std::span<const Change>, const Result<void>& saved) override {
    impl_.saveDuration.Observe(std::chrono::duration<double>(Clock::now() - started_).count());
    impl_.saves.Increment();
    if (!saved) impl_.saveFailures.Increment();
    std::lock_guard lock(impl_.mu);
    if (saved) impl_.lastSaveError.reset();
    else impl_.lastSaveError = saved.error().message();
  }

 private:
  Impl& impl_;
  Clock::time_point started_{};
};

Ops::Ops(std::string inventoryPath, std::shared_ptr<Store> store)
    : impl_(std::make_unique<Impl>(std::move(inventoryPath), std::move(store))) {
  impl_->observer = std::make_shared<Impl::SaveObserver>(*impl_);
}

Ops::~Ops() {
  if (impl_->server) {
    // Set before close(), or the serving thread could see the server end first and report a
    // failure. The join below must follow, because that thread uses Impl through a plain pointer
    // and destroying a joinable std::thread ends the process.
    impl_->stopping = true;
    impl_->server->close();
  }
  if (impl_->serving.joinable()) impl_->serving.join();
}

std::shared_ptr<ChangeObserver> Ops::saveObserver() { return impl_->observer; }

// The returned handler holds a plain pointer to Impl, so this Ops must outlive it. Route and
// method are read after h has run, so a route set by the router inside h is seen.
lib::http::Handler Ops::instrument(lib::http::Handler h) {
  return [impl = impl_.get(), h = std::move(h)](ResponseWriter& w, Request& r) {
    const auto start = Clock::now();
    StatusRecorder rec(w);
    try {
      h(rec, r);
    } catch (...) {
      // Counts as aborted even if a status was already written. The exception is then thrown on,
      // so the caller still sees it.
      impl->requests.observe(r.route, r.method, kAborted, Clock::now() - start);
      throw;
    }
    impl->requests.observe(r.route, r.method, rec.statusSlot(), Clock::now() - start);
  };
}

Result<void> Ops::ready() const { return impl_->ready(); }

// The registry's save metrics come first, then the values made for this scrape. They are read one
// after another, not at one instant, so two families may differ by a request or a save.
std::string Ops::metricsText() const {
  std::vector<MetricFamily> families = impl_->registry->Collect();
  impl_->collectLive(families);
  return prometheus::TextSerializer().Serialize(families);
}

// Two of the handlers keep `this`, so the router must not serve them after this Ops is gone.
void Ops::routes(lib::http::Router& mux) {
  mux.handle("GET /healthz", handleHealth);
  mux.handle("GET /readyz", [this](ResponseWriter& w, Request&) {
    // Asked once, so that status and body describe the same moment.
    auto r = ready();
    setPlainHeaders(w);
    w.writeHeader(r ? 200 : 503);
    (void)w.write(r ? std::string("ok\n") : r.error().message() + "\n");
  });
  mux.handle("GET /metrics", [this](ResponseWriter& w, Request&) {
    std::string text = metricsText();
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    (void)w.write(text);
  });
}

// Returns once the port is bound or binding has failed. A stop after a successful bind goes to
// onFailure instead, on the serving thread.
Result<void> Ops::start(const std::string& addr, std::function<void(const lib::Error&)> onFailure) {
  if (impl_->server) return lib::fail("ops: already started");
  routes(impl_->mux);

  // Told once: bound, or why not. Both sides run on the serving thread.
  struct Outcome {
    std::promise<Result<void>> bound;
    bool told = false;
  };
  // Shared, because the callback and the serving thread still hold it after this function has
  // returned.
  auto outcome = std::make_shared<Outcome>();
  auto bound = outcome->bound.get_future();

  lib::http::ServerConfig sc;
  sc.addr = addr;
  sc.handler = [impl = impl_.get()](ResponseWriter& w, Request& r) { impl->mux.serve(w, r); };
  sc.ioThreads = 1;  // probes and scrapes are few
  sc.onListening = [outcome](unsigned short) {
    outcome->told = true;
    outcome->bound.set_value({});
  };
  // Stored before the thread starts, since the thread reads it through impl.
  impl_->server = std::make_unique<lib::http::Server>(std::move(sc));
  impl_->serving = std::thread([impl = impl_.get(), outcome, onFailure = std::move(onFailure)] {
    auto r = impl->server->listenAndServe();
    lib::Error why = r ? lib::Error("http: server stopped") : r.error();
    // Tells a failed bind from a later stop. It also keeps set_value() to one call; a second on
    // the same promise would throw std::future_error.
    if (!outcome->told) {
      outcome->told = true;
      outcome->bound.set_value(lib::fail(std::move(why)));
      return;
    }
    if (!impl->stopping && onFailure) onFailure(why);
  });
  return bound.get();
}

}  // namespace korvane::ops
