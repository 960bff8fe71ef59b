// The service's entry point: configuration from the environment, start-up in
// a fixed order, and the admin TLS settings.
//
// Start-up locks and opens the inventory, optionally seeds the demo hosts,
// registers the routes, opens the operations port when one is configured and
// then serves, plaintext in insecure mode and mutual TLS otherwise, until
// serving fails. Every start-up failure is logged and ends the process with
// status 1; there is no other way out. The only arguments are --help and
// --version.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/activity.h"
#include "korvane/admin.h"
#include "korvane/fleet.h"
#include "korvane/history.h"
#include "korvane/observers.h"
#include "korvane/ops.h"
#include "korvane/reload.h"
#include "korvane/service.h"
#include "korvane/store.h"
#include "korvane/tls_checks.h"
#include "korvane/tuning.h"
#include "korvane/webui.h"
#include "lib/fs.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/tls.h"
#include "lib/log.h"
#include "lib/result.h"

namespace korvane {
namespace {

// A fixed error message: the error's text is the string itself.
struct errString {
  std::string_view text;
  operator lib::Error() const { return lib::Error(std::string(text)); }
};

constexpr errString errCertKeyRequired{
    "KORVANE_ADMIN_CERT and KORVANE_ADMIN_KEY are required (or set KORVANE_ADMIN_INSECURE=true for dev)"};
constexpr errString errClientCARequired{
    "KORVANE_ADMIN_CLIENT_CA is required — the dedicated admin CA that verifies admin browser certs "
    "(must NOT be the fleet CA)"};
constexpr errString errNoClientCACerts{"no certificates parsed from KORVANE_ADMIN_CLIENT_CA"};

constexpr const char* kDefaultAddr = "127.0.0.1:9500";
constexpr const char* kDefaultInventory = "/var/lib/korvane/inventory.json";
constexpr const char* kDefaultHostnqnBase = "nqn.2026-06.internal.lab:host-";

// The value of environment variable `k`, or `def` when it is unset or empty.
std::string env(const char* k, std::string_view def) {
  const char* v = std::getenv(k);
  if (v == nullptr || *v == '\0') return std::string(def);
  return v;
}

// Flags are on only for the exact text "true"; anything else leaves them off,
// so a typo never silently switches the admin plane to plaintext.
bool envFlag(const char* k) { return env(k, "") == "true"; }

config loadConfig() {
  config c;
  c.adminAddr = env("KORVANE_ADMIN_ADDR", kDefaultAddr);
  c.adminInsecure = envFlag("KORVANE_ADMIN_INSECURE");
  c.adminCert = env("KORVANE_ADMIN_CERT", "");
  c.adminKey = env("KORVANE_ADMIN_KEY", "");
  c.adminClientCA = env("KORVANE_ADMIN_CLIENT_CA", "");
  c.inventoryPath = env("KORVANE_INVENTORY", kDefaultInventory);
  c.seed = envFlag("KORVANE_SEED");
  c.hostnqnBase = env("HOSTNQN_BASE", kDefaultHostnqnBase);
  return c;
}

// Every variable the service reads, for --help: name, default, meaning.
struct envHelp {
  const char* name;
  const char* def;
  const char* meaning;
};
constexpr envHelp kEnvHelp[] = {
    {"KORVANE_ADMIN_ADDR", kDefaultAddr, "admin API listen address, host:port"},
    {"KORVANE_ADMIN_CERT", "none", "server certificate chain (PEM); required unless insecure"},
    {"KORVANE_ADMIN_KEY", "none", "server private key (PEM); required unless insecure"},
    {"KORVANE_ADMIN_CLIENT_CA", "none", "admin CA certificates (PEM) client certificates must chain to"},
    {"KORVANE_ADMIN_CRL", "none", "revocation lists (PEM) of the admin CA; revoked clients are refused"},
    {"KORVANE_ADMIN_INSECURE", "false", "exactly \"true\": plaintext HTTP, no client certificates (lab only)"},
    {"KORVANE_INVENTORY", kDefaultInventory, "the inventory file; its folder is made if missing"},
    {"KORVANE_SEED", "false", "exactly \"true\": add the two demo hosts if missing"},
    {"HOSTNQN_BASE", kDefaultHostnqnBase, "prefix of the demo hosts' NVMe qualified names"},
    {"KORVANE_OPS_ADDR", "off", "plain-HTTP operations port (/healthz, /readyz, /metrics), host:port"},
    {"KORVANE_ACTIVITY", "activity.jsonl beside the inventory", "the change history file; \"off\": no history"},
    {"KORVANE_ACTIVITY_MAX_BYTES", "67108864", "history size that starts a new file (the old one kept as .1)"},
    {"KORVANE_HANDLER_THREADS", "two per core", "threads that run handlers off the I/O threads"},
    {"KORVANE_HANDLER_QUEUE", "1024", "requests that may wait for a handler thread; beyond, 503"},
};

constexpr const char* kUsage = "usage: korvane [--help | --version]\n";

void printHelp() {
  std::fputs(kUsage, stdout);
  std::fputs("\nServes the admin API of the kiosk fleet's inventory. It takes no other\n"
             "arguments: the environment configures it, read once at start-up.\n\n",
             stdout);
  for (const envHelp& e : kEnvHelp) {
    std::printf("  %-26s %s\n  %-26s default: %s\n", e.name, e.meaning, "", e.def);
  }
  std::fputs("\nSee korvane(8) and /usr/share/doc/korvane/operations.md.\n", stdout);
}

// The command line: --help or --version print and give 0; anything else is
// refused with the usage line and 2.
int commandLine(int argc, char** argv) {
  const std::string_view arg = argv[1];
  if (argc == 2 && arg == "--version") {
    std::printf("korvane %.*s\n", static_cast<int>(version().size()), version().data());
    return 0;
  }
  if (argc == 2 && arg == "--help") {
    printHelp();
    return 0;
  }
  std::fprintf(stderr, "korvane: unexpected argument \"%s\"\n%s", argv[argc == 2 ? 1 : 2], kUsage);
  return 2;
}

// The TLS settings of the admin plane: the server's key pair and the pool of
// admin CA certificates that every client certificate must chain to. Both
// configuration checks come before any file is read.
Result<std::shared_ptr<lib::http::TLSSettings>> adminTLS(const config& cfg) {
  if (cfg.adminCert.empty() || cfg.adminKey.empty()) return lib::fail(errCertKeyRequired);
  if (cfg.adminClientCA.empty()) return lib::fail(errClientCARequired);
  auto pair = lib::http::loadX509KeyPair(cfg.adminCert, cfg.adminKey);
  if (!pair) return lib::fail(std::move(pair).error());
  auto pem = lib::readFile(cfg.adminClientCA);
  if (!pem) return lib::fail(std::move(pem).error());
  auto settings = std::make_shared<lib::http::TLSSettings>();
  settings->certificate = std::move(*pair);
  if (!settings->clientCAs.appendCertsFromPEM(*pem)) return lib::fail(errNoClientCACerts);
  return settings;
}

// Logs `message` and ends the process with status 1. _Exit skips static
// destructors: I/O and handler threads may still be running, and nothing
// needs saving since every change was written when it was made.
[[noreturn]] void fatal(std::string_view message) {
  lib::logLine(message);
  std::_Exit(1);
}

// Serves until the server stops, which is always fatal.
[[noreturn]] void serve(lib::http::ServerConfig sc) {
  lib::http::Server srv(std::move(sc));
  auto r = srv.listenAndServe();
  fatal(r ? std::string_view("http: server stopped") : std::string_view(r.error().message()));
}

[[noreturn]] void run() {
  // The logger stamps every line with the UTC date and time by itself.
  const config cfg = loadConfig();
  const std::string opsAddr = env("KORVANE_OPS_ADDR", "");

  // One instance per inventory file, from before it is read to the end.
  auto locked = lockInventory(cfg.inventoryPath);
  if (!locked) fatal("inventory: " + locked.error().message());
  static const InventoryLock lock = std::move(*locked);

  auto opened = newJSONStore(cfg.inventoryPath);
  if (!opened) fatal("inventory: " + opened.error().message());
  std::shared_ptr<Store> store = std::move(*opened);

  // Everything that watches changes is added to this chain; the ops
  // observer goes last, so that it times the file write alone.
  auto observers = std::make_shared<ObserverChain>();
  store->setObserver(observers);
  auto history = startHistory(*store, cfg.inventoryPath);
  if (!history) fatal("activity: " + history.error().message());
  observers->add(*history);
  if (*history) {
    // Each entry written counts as an append; a write that failed, as one that failed.
    (*history)->setAppendHook([](size_t lines, size_t, std::chrono::nanoseconds, bool ok) {
      for (size_t i = 0; i < (ok ? lines : 1); ++i) ops::countHistoryAppend(ok);
    });
  }
  static std::unique_ptr<ops::Ops> opsPort;
  if (!opsAddr.empty()) {
    opsPort = std::make_unique<ops::Ops>(cfg.inventoryPath, store);
    observers->add(opsPort->saveObserver());
  }

  if (cfg.seed) {
    if (int n = seedHosts(*store, cfg.hostnqnBase); n > 0)
      lib::logf("seeded %d demo host(s) (KORVANE_SEED=true — dev only)", n);
  }

  // Both live until the process ends; the handlers refer to them.
  static const server srv{cfg, store};
  static lib::http::Router mux;
  routes(mux, srv);
  fleetRoutes(mux, srv);
  activityRoutes(mux, srv, *history);
  webRoutes(mux, srv);

  lib::http::ServerConfig sc;
  sc.addr = cfg.adminAddr;
  sc.handler = [](lib::http::ResponseWriter& w, lib::http::Request& r) { mux.serve(w, r); };
  sc.limits = lib::http::Limits{};  // 5 s headers, 15 s request, 30 s write, 60 s idle
  if (auto tuned = tuneServer(sc, mux); !tuned) fatal(tuned.error().message());
  if (opsPort) sc.handler = opsPort->instrument(std::move(sc.handler));
  // Ready for the service manager once the admin listener accepts.
  sc.onListening = [addr = cfg.adminAddr](unsigned short) { notifyReady("serving on " + addr); };

  const int ioThreads = sc.ioThreads > 0 ? sc.ioThreads : lib::http::defaultIOThreads();
  const size_t hosts = store->Snap()->hosts.size();
  lib::logf("korvane %.*s starting: inventory %s (%zu host%s), %d I/O thread%s", static_cast<int>(version().size()),
            version().data(), cfg.inventoryPath.empty() ? "in memory" : cfg.inventoryPath.c_str(), hosts,
            hosts == 1 ? "" : "s", ioThreads, ioThreads == 1 ? "" : "s");
  if (auto writable = checkInventoryFolder(cfg.inventoryPath); !writable)
    lib::logf("WARNING: %s; changes will not be saved", writable.error().message().c_str());

  if (opsPort) {
    lib::logf("korvane ops listening on %s", opsAddr.c_str());
    auto started = opsPort->start(opsAddr, [](const lib::Error& e) { fatal("ops: " + e.message()); });
    if (!started) fatal("ops: " + started.error().message());
  }

  if (cfg.adminInsecure) {
    lib::logf("WARNING: admin plane INSECURE (plaintext, no client-cert auth) on %s — dev/lab only",
              cfg.adminAddr.c_str());
    lib::logf("korvane admin (insecure) listening on %s", cfg.adminAddr.c_str());
    serve(std::move(sc));
  }

  auto tls = finishAdminTLS(adminTLS(cfg));
  if (!tls) fatal("admin TLS: " + tls.error().message());
  sc.tls = std::move(*tls);
  sc.tlsReload = reloadTLSOnSIGHUP([cfg] { return finishAdminTLS(adminTLS(cfg)); });
  lib::logf("korvane admin (mTLS) listening on %s", cfg.adminAddr.c_str());
  serve(std::move(sc));
}

}  // namespace
}  // namespace korvane

int main(int argc, char** argv) {
  if (argc > 1) return korvane::commandLine(argc, argv);
  korvane::run();
}
