// Internal entry points between the server's parts: the listener hands each
// accepted connection to one of these, and they own it from then on (each
// keeps itself alive until the connection ends). Handlers never see these
// types.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/http/exchange.h"
#include "lib/http/handler_pool.h"
#include "lib/http/http.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/tls.h"
#include "lib/result.h"

namespace lib::http::detail {

using TCPStream = boost::beast::tcp_stream;
using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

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
  // One TLS context per I/O loop, by loop index; none for plaintext.
  std::vector<std::shared_ptr<boost::asio::ssl::context>> tls;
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
// handshake within the header time limit, logs failed handshakes, and hands
// the connection to HTTP/2 or HTTP/1.1 as ALPN agreed. `tls` is the context
// of the connection's I/O loop, one of ctx->tls.
void runTLS(TCPStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
            boost::asio::ssl::context& tls);

// HTTP/2 on a TLS connection that agreed on "h2".
void runHTTP2(TLSStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info);

// Builds `count` (at least one) OpenSSL server contexts from the settings
// (TLS 1.2-1.3, client certificate required and verified against the pool,
// ALPN h2/http1.1), one for each I/O thread. Each has its own OpenSSL library
// context with its own copies of the certificates and key, so that threads
// do not contend for the locks of OpenSSL's shared algorithm and decoder
// look-ups; all share one store of the sessions clients may resume, so a
// session resumes on any thread.
Result<std::vector<std::shared_ptr<boost::asio::ssl::context>>> newServerContexts(const TLSSettings& settings,
                                                                                  size_t count);

}  // namespace lib::http::detail
