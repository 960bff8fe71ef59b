// Internal entry points between the server's parts: the listener hands each
// accepted connection to one of these, and they own it from then on (each
// keeps itself alive until the connection ends). Handlers never see these
// types.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "lib/http/exchange.h"
#include "lib/http/handler_pool.h"
#include "lib/http/http.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/tls.h"
#include "lib/http/tls_log.h"
#include "lib/http/tls_stream.h"
#include "lib/result.h"

namespace lib::http::detail {

using TCPStream = boost::beast::tcp_stream;

// The TLS server contexts of the I/O loops, one for each, by loop index, and
// the OpenSSL library contexts they are made in, which last as long as the
// server: a thread that used one keeps state in it until the thread ends. A
// reload replaces the server contexts all at once, making the new ones in
// the same library contexts; a connection keeps the server context it began
// with for as long as it lasts. Safe from any thread.
class TLSContexts {
 public:
  TLSContexts(std::vector<std::shared_ptr<ossl_lib_ctx_st>> libs, std::vector<std::shared_ptr<ssl_ctx_st>> ctxs)
      : libs_(std::move(libs)), ctxs_(std::move(ctxs)) {}
  const std::vector<std::shared_ptr<ossl_lib_ctx_st>>& libraries() const { return libs_; }
  // The context for new connections of loop `loop`.
  std::shared_ptr<ssl_ctx_st> forLoop(size_t loop) const {
    std::lock_guard lock(mu_);
    return ctxs_[loop % ctxs_.size()];
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return ctxs_.size();
  }
  // `ctxs`, one for each library context, in the same order.
  void replace(std::vector<std::shared_ptr<ssl_ctx_st>> ctxs) {
    std::lock_guard lock(mu_);
    ctxs_.swap(ctxs);
  }  // the old ones go here, unless connections still hold them

 private:
  const std::vector<std::shared_ptr<ossl_lib_ctx_st>> libs_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ssl_ctx_st>> ctxs_;
};

// What every connection needs to know; shared, read-only while serving.
struct ServeContext {
  Handler handler;
  Limits limits;
  std::function<RouteOptions(const Request&)> routeOptions;
  std::shared_ptr<HandlerPool> pool;
  // Body bytes gathered before handlers run: all connections', and one
  // HTTP/2 connection's at most.
  std::shared_ptr<BodyBudget> bodyBudget = std::make_shared<BodyBudget>(size_t{128} << 20);
  size_t bodyBudgetPerConnection = size_t{4} << 20;
  std::shared_ptr<TLSContexts> tls;  // null for plaintext
  std::shared_ptr<HandshakeLog> handshakeLog = std::make_shared<HandshakeLog>();
  std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();  // handler runs

  RouteOptions optionsFor(const Request& r) const { return routeOptions ? routeOptions(r) : RouteOptions{}; }
};

struct ConnInfo {
  std::string remoteAddr;       // "ip:port"
  std::optional<TLSState> tls;  // set once the TLS handshake is done
};

// Whether `name` is a token, what a header field name may be made of.
bool validFieldName(std::string_view name);

// Whether the method changes nothing on the server (RFC 9110, 9.2.1). Such a
// request, its body in hand, is quick: its handler only reads, and runs on the
// I/O thread (io_loops.h).
bool safeMethod(std::string_view method);

// Whether every '%' in `path` starts an escape of two hex digits; a path that
// breaks this is a malformed request, refused before any handler.
bool validEscapes(std::string_view path);

// The answers the server gives of its own, counted for monitoring: a request
// shed because the handler pool or the body memory is full.
void countShed();
void countRefusedStream();

// HTTP/1.x on an accepted connection. `buffered` holds bytes already read
// from the connection (after a TLS handshake: none; after sniffing: some).
void runHTTP1(TCPStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
              boost::beast::flat_buffer buffered);
void runHTTP1(TLSStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
              boost::beast::flat_buffer buffered);

// A TLS connection: detects plaintext HTTP sent to the TLS port, runs the
// handshake within the header time limit, logs and counts failed
// handshakes, and hands the connection to HTTP/2 or HTTP/1.1 as ALPN
// agreed. `tls` is the context of the connection's I/O loop.
void runTLS(TCPStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
            std::shared_ptr<ssl_ctx_st> tls);

// HTTP/2 on a TLS connection that agreed on "h2".
void runHTTP2(TLSStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info);

// `count` (at least one) OpenSSL library contexts, one for each I/O thread,
// so that threads do not contend for the locks of OpenSSL's shared
// algorithm and decoder look-ups.
Result<std::vector<std::shared_ptr<ossl_lib_ctx_st>>> newLibraryContexts(size_t count);

// Builds OpenSSL server contexts from the settings (TLS 1.2-1.3, client
// certificate required and verified against the pool and the revocation
// lists, ALPN h2/http1.1), one in each library context of `libs`, each with
// its own copies of the certificates and key; all share one new store of
// the sessions clients may resume, so a session resumes on any thread.
Result<std::vector<std::shared_ptr<ssl_ctx_st>>> newServerContexts(
    const TLSSettings& settings, const std::vector<std::shared_ptr<ossl_lib_ctx_st>>& libs);
// The same in `count` library contexts of their own.
Result<std::vector<std::shared_ptr<ssl_ctx_st>>> newServerContexts(const TLSSettings& settings, size_t count);

}  // namespace lib::http::detail
