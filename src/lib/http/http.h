// The handler-facing HTTP types, the same for HTTP/1.1 and HTTP/2.
//
// A handler is one synchronous function of (ResponseWriter&, Request&). It
// may block: reading more body than the server gathered waits for the
// network, and the handler may wait on a lock; the server runs it where that
// stalls no other connection (see server.h). The transport (plain TCP or
// TLS, HTTP/1.1 or HTTP/2) stays hidden behind these two types.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace lib::http {

// Header fields in arrival (or setting) order; names compare without regard
// to letter case. A name may occur more than once.
class Headers {
 public:
  // The first value of `name`, if present.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every value of `name` with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { fields_.clear(); }
  // Room for `n` fields without growing.
  void reserve(size_t n);
  const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A request body as a blocking byte stream.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes, waiting for at least one; 0 means the body
  // has ended. Fails when the connection breaks, times out or the body is cut
  // short ("unexpected EOF").
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// What the TLS layer learned about a connection.
struct TLSState {
  std::string negotiatedProtocol;  // "h2", "http/1.1" or empty
  bool peerCertificatePresent = false;
  // Subject common name of the client's first certificate; when the subject
  // holds several common-name attributes, the last one. Empty when none.
  std::string peerCommonName;
};

class Request {
 public:
  std::string method;    // case as sent ("GET")
  std::string target;    // request-target as sent ("/api/hosts?x=1")
  std::string path;      // path of the target, still percent-encoded
  std::string rawQuery;  // text after '?', without it
  int protoMajor = 1;
  int protoMinor = 1;
  Headers headers;
  std::string host;        // Host header or :authority
  std::string remoteAddr;  // "ip:port" of the peer
  std::optional<TLSState> tls;  // set on TLS connections
  Body* body = nullptr;    // never null while a handler runs
  // The pattern of the route that matched ("GET /api/hosts/{serial}"), set
  // by the router before it runs the route's handler; empty otherwise.
  std::string_view route;

  // Values captured by the router's {name} wildcards.
  std::string_view pathValue(std::string_view name) const;
  void setPathValue(std::string_view name, std::string_view value);
  void clearPathValues() { pathCount_ = 0; }

 private:
  // The first pathCount_ are the values; the rest are kept for their room,
  // for the next request on the same connection.
  std::vector<std::pair<std::string, std::string>> pathValues_;
  size_t pathCount_ = 0;
};

// A response body made piece by piece while it is sent, so that a large
// answer is never held whole. The server asks for a piece only when the
// client has taken (nearly) all before it, so a source makes at most a few
// pieces ahead of a slow client. Pieces are asked for on any thread (the
// handler pool's, or the connection's loop), one at a time and in order;
// the source goes, on any thread, once its last piece is made or the answer
// is abandoned. A piece of some tens of KB suits; making one must not wait
// for the network or for long-held locks. An exception while making one
// ends the answer short: the connection (on HTTP/2, the stream) is dropped.
//
// A body whose pieces can be made apart (a list cut into ranges) says so
// with parts(): the server then makes several at once, on several threads,
// through makePart() instead of next().
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next piece to `out`, which the caller emptied; returns
  // false when that was the last piece (which may be empty).
  virtual bool next(std::string& out) = 0;
  // At least how many bytes the whole body holds (0 when unknown); lets the
  // server frame the answer, or answer HEAD, without making a piece first.
  virtual size_t sizeHint() const { return 0; }
  // How many parts the body is made of when they can be made apart, at
  // least one; 0 when they cannot (next() is then asked, in order).
  virtual size_t parts() const { return 0; }
  // Appends part `i` (< parts()) to `out`. Called for each part once, from
  // several threads at once. With `before`, also sets it to bytes that come
  // right before part i in the body (the end of part i - 1; empty for part
  // 0), which a compressor may refer back to: some hundreds of bytes suit.
  virtual void makePart(size_t i, std::string& out, std::string* before) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response header map; changes after writeHeader have no effect.
  virtual Headers& header() = 0;
  // Sends the status and headers; later calls are ignored.
  virtual void writeHeader(int code) = 0;
  // Appends body bytes, sending status 200 first if none was sent.
  virtual Result<size_t> write(std::string_view data) = 0;
  // The rest of the body is `source`'s pieces, after any bytes written so
  // far; status 200 is sent first if none was. Later writes fail. The
  // server frames the body itself (a Content-Length the handler set is
  // dropped), and for a HEAD request asks the source for nothing it can do
  // without. This default writes every piece through write() at once.
  virtual void stream(std::unique_ptr<BodySource> source);
  // The body went over its limit: close the connection after this answer
  // (HTTP/1.x answers carry "Connection: close").
  virtual void requestTooLarge() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A Body that fails with "http: request body too large" (errc::kBodyTooLarge)
// once more than `limit` bytes would be read, and then tells the writer.
class MaxBytesBody final : public Body {
 public:
  MaxBytesBody(ResponseWriter& w, Body& inner, size_t limit) : w_(w), inner_(inner), left_(limit) {}
  Result<size_t> read(std::span<char> buf) override;

 private:
  ResponseWriter& w_;
  Body& inner_;
  size_t left_;
  bool tripped_ = false;
};

// "Method Not Allowed", "Not Found", ... for a status code; empty if unknown.
std::string_view statusText(int code);

}  // namespace lib::http
