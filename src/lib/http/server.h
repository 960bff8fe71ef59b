// The HTTP server: listener, connections and their time limits.
//
// Event loops, one per core (defaultIOThreads()), do all socket, TLS,
// parsing and timer work; each connection stays on one loop. Quick requests
// (safe methods whose whole request has arrived) run their handler on the
// loop; the others run on the handler pool (handler_pool.h), once the loop
// has gathered as much of the body as the route allows (RouteOptions). A
// loop whose handler blocks is handed to a spare thread (io_loops.h), so a
// blocked handler never stalls other connections. Every thread is started
// up front and their number is fixed; work beyond the pool's queue is shed
// (503 on HTTP/1.x, REFUSED_STREAM on HTTP/2). Plain connections speak
// HTTP/1.x; TLS connections speak HTTP/2 or HTTP/1.1 as agreed by ALPN.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/http/handler_pool.h"
#include "lib/http/http.h"
#include "lib/http/router.h"
#include "lib/http/tls.h"
#include "lib/result.h"

namespace lib::http {

struct Limits {
  // Request line and headers, from the first byte awaited.
  std::chrono::milliseconds readHeaderTimeout{5000};
  // The whole request, body included, from the same start.
  std::chrono::milliseconds readTimeout{15000};
  // Writing the response, from the end of the request headers.
  std::chrono::milliseconds writeTimeout{30000};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  // Header block limit is maxHeaderBytes + 4096; beyond it: 431.
  size_t maxHeaderBytes = 1 << 20;
};

// How the log lines of failed TLS handshakes are throttled: up to
// `perSecond` lines a second go out as they come; the rest are counted and
// summed up in one line ("http: TLS handshake error: 12 more in the last
// 10s") for each `summaryEvery` that has some.
struct HandshakeLogLimits {
  int perSecond = 20;
  std::chrono::milliseconds summaryEvery{10000};
};

// Gives a serving server new TLS settings, from any thread. Put one in
// ServerConfig::tlsReload to reach the server from elsewhere (a thread that
// waits for a signal, say); Server::reloadTLS does the same.
class TLSReload {
 public:
  TLSReload();
  ~TLSReload();
  TLSReload(const TLSReload&) = delete;
  TLSReload& operator=(const TLSReload&) = delete;

  // Builds the server's TLS contexts from `settings` and makes every
  // handshake that starts afterwards use them; connections already open, or
  // in their handshake, keep the ones they began with. Sessions made before
  // are not resumed afterwards: each client's next connection makes a full
  // handshake, so one that the new CA pool or revocation lists refuse is
  // refused at once. Fails, changing nothing, when the settings make no TLS
  // context or the server does not serve TLS (yet, or any more).
  Result<void> reload(const TLSSettings& settings);

  struct Impl;

 private:
  friend class Server;
  std::shared_ptr<Impl> impl_;
};

// The number of I/O threads a server runs unless told otherwise: one for
// every core this process may run on (its CPU affinity, so a service
// confined to some cores by taskset, systemd's CPUAffinity or a cpuset uses
// just those).
int defaultIOThreads();

struct ServerConfig {
  std::string addr;  // "host:port"
  Handler handler;
  Limits limits;
  std::shared_ptr<TLSSettings> tls;  // null: plaintext HTTP/1.x
  std::shared_ptr<TLSReload> tlsReload;  // null: only Server::reloadTLS reloads
  HandshakeLogLimits handshakeLog;
  int ioThreads = 0;                 // 0: defaultIOThreads()
  // What the server should know of a request's route before it runs the
  // handler (how much body to gather, whether the handler never blocks);
  // usually the router's options(). Unset: nothing is gathered.
  std::function<RouteOptions(const Request&)> routeOptions;
  // Handler pool threads; 0: HandlerPool::defaultThreads().
  size_t handlerThreads = 0;
  // Requests that may wait for a pool thread; beyond: shed.
  size_t handlerQueue = HandlerPool::kDefaultQueue;
  // Spare threads for loops whose handler blocks; unset: one per I/O thread.
  std::optional<size_t> spareThreads;
  // Request body bytes gathered for handlers not yet run, in all, and on
  // one HTTP/2 connection; a request that would go beyond either is shed.
  size_t bodyMemory = size_t{128} << 20;
  size_t bodyMemoryPerConnection = size_t{4} << 20;
  // A pool to use instead of one of the server's own (tests).
  std::shared_ptr<HandlerPool> pool;
  // Called once the listener is bound and listening, with its port (useful
  // with port 0); runs on the thread that called listenAndServe.
  std::function<void(unsigned short port)> onListening;
};

class Server {
 public:
  explicit Server(ServerConfig cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on cfg.addr and serves until serving fails; returns that failure
  // ("listen tcp 127.0.0.1:9500: bind: address already in use").
  Result<void> listenAndServe();

  // Stops serving: listenAndServe returns "http: Server closed" once its I/O
  // threads have stopped; open connections are dropped. Safe from any thread,
  // also before listenAndServe. Handlers still running must finish before the
  // Server is destroyed.
  void close();

  // TLSReload::reload for this server.
  Result<void> reloadTLS(const TLSSettings& settings);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http
