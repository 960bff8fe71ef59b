// Internal entry points between the server's parts: the listener hands each
// accepted connection to one of these, and they own it from then on (each
// keeps itself alive until the connection ends). Handlers never see these
// types.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "lib/http/handler_pool.h"
#include "lib/http/http.h"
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
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plaintext
  std::shared_ptr<InFlight> inFlight = std::make_shared<InFlight>();  // handler runs
};

struct ConnInfo {
  std::string remoteAddr;       // "ip:port"
  std::optional<TLSState> tls;  // set once the TLS handshake is done
};

// Whether `name` is a token, what a header field name may be made of.
bool validFieldName(std::string_view name);

// HTTP/1.x on an accepted connection. `buffered` holds bytes already read
// from the connection (after a TLS handshake: none; after sniffing: some).
void runHTTP1(TCPStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
              boost::beast::flat_buffer buffered);
void runHTTP1(TLSStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info,
              boost::beast::flat_buffer buffered);

// A TLS connection: detects plaintext HTTP sent to the TLS port, runs the
// handshake within the header time limit, logs failed handshakes, and hands
// the connection to HTTP/2 or HTTP/1.1 as ALPN agreed.
void runTLS(TCPStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info);

// HTTP/2 on a TLS connection that agreed on "h2".
void runHTTP2(TLSStream stream, std::shared_ptr<const ServeContext> ctx, ConnInfo info);

// Builds the OpenSSL server context from the settings (TLS 1.2-1.3, client
// certificate required and verified against the pool, ALPN h2/http1.1).
Result<std::shared_ptr<boost::asio::ssl::context>> newServerContext(const TLSSettings& settings);

}  // namespace lib::http::detail
