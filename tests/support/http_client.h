// HTTP requests for tests, made with libcurl: one call, one request, the
// whole answer back (status, header fields in order, body).
//
// Paths are sent exactly as given (no dot-segment removal), redirects are
// never followed, and every request is bounded by its timeout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

enum class HttpVersion {
  kHTTP1_0,
  kHTTP1_1,
  kHTTP2,  // over TLS, agreed by ALPN (falls back to HTTP/1.1 if refused)
};

struct HttpRequest {
  std::string method = "GET";  // HEAD asks for no body
  std::string url{};
  std::optional<std::string> body{};
  std::vector<std::string> headers{};  // "Name: value"; "Name:" removes a default
  HttpVersion version = HttpVersion::kHTTP1_1;
  std::chrono::milliseconds timeout{10000};

  // TLS. Empty paths leave the option unset.
  std::string caFile{};    // trust anchors for the server certificate
  std::string certFile{};  // client certificate (PEM)
  std::string keyFile{};   // client private key (PEM)
  bool verifyPeer = true;
  bool verifyHost = true;
  std::optional<long> sslVersion{};  // a CURL_SSLVERSION_* value (min, and max bits)
};

struct HttpResponse {
  long status = 0;        // 0 when the transfer failed (see error)
  std::string error;      // curl's text when the transfer failed
  long httpVersion = 0;   // CURL_HTTP_VERSION_* of the answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (compared without case), if present.
  std::optional<std::string> header(std::string_view name) const;
  // How many fields named `name` the answer carried.
  size_t headerCount(std::string_view name) const;
};

HttpResponse perform(const HttpRequest& req);

HttpResponse httpGet(const std::string& url);
HttpResponse httpPut(const std::string& url, std::string body);

}  // namespace testsupport
