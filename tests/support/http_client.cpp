/*
 * Makes each request on a fresh libcurl easy handle, so no connection, cookie or option carries
 * over from one call to the next. perform() sets the options, runs the transfer while the two
 * callbacks fill the HttpResponse, then reads the status and version from the handle. What curl is
 * given by pointer (header list, body, error buffer, response) has to outlive the transfer.
 */
#include "support/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <strings.h>

namespace testsupport {
namespace {

void globalInit() {
  // Global setup must come before the first handle, and call_once keeps threads that start
  // together from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// Called once per piece of the body, so it appends. Returning any other count than it was given
// would make curl abort the transfer.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  static_cast<HttpResponse*>(user)->body.append(data, size * n);
  return size * n;
}

// Collects "Name: value" lines; a status line starts a fresh set, so only the
// final answer's fields remain (after a 100 Continue, for instance).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  // curl passes one header line at a time, without a terminating null. The blank line that ends
  // the head has no colon and so adds nothing.
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    resp->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

long curlVersion(HttpVersion v) {
  switch (v) {
    case HttpVersion::kHTTP1_0: return CURL_HTTP_VERSION_1_0;
    case HttpVersion::kHTTP1_1: return CURL_HTTP_VERSION_1_1;
    case HttpVersion::kHTTP2: return CURL_HTTP_VERSION_2TLS;
  }
  return CURL_HTTP_VERSION_1_1;
}

void setTLS(CURL* c, const HttpRequest& req) {
  if (!req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.caFile.c_str());
  if (!req.certFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, req.certFile.c_str());
  if (!req.keyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, req.keyFile.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, req.verifyPeer ? 1L : 0L);
  // The value 2 is what asks curl to match the host name against the certificate.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, req.verifyHost ? 2L : 0L);
  if (req.sslVersion) curl_easy_setopt(c, CURLOPT_SSLVERSION, *req.sslVersion);
}

void setMethodAndBody(CURL* c, const HttpRequest& req) {
  if (req.method == "HEAD") {
    // NOBODY also tells curl not to wait for the bytes a Content-Length announces, which changing
    // the method name alone would not do. A body set on a HEAD request is ignored.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.body) {
    // With the size given, a body holding null bytes goes out whole. POSTFIELDS keeps the pointer
    // without copying, so `req` must live until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
  }
  // POSTFIELDS turns the request into a POST, so even a GET with a body needs its name set again.
  if (req.method != "GET" || req.body) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Equal lengths are checked first, or "Content" would match "Content-Type"; they also bound
    // the compare, as a string_view need not end in a null.
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

size_t HttpResponse::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) ++n;
  }
  return n;
}

HttpResponse perform(const HttpRequest& req) {
  globalInit();
  HttpResponse resp;
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) {
    resp.error = "curl_easy_init failed";
    return resp;
  }
  curl_slist* raw = nullptr;
  // Bodies go out at once, never after a 100 Continue round trip.
  raw = curl_slist_append(raw, "Expect:");
  for (const auto& h : req.headers) raw = curl_slist_append(raw, h.c_str());
  // curl does not copy the list, so it is held here until perform returns.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  CURL* e = c.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl's timeouts from using signals, which do not mix with threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Ignores any proxy named in the environment, so requests go straight to the server under test.
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, curlVersion(req.version));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &resp);
  setMethodAndBody(e, req);
  setTLS(e, req);

  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // Not every failure writes to the buffer; the generic text for the code stands in then.
    // Headers and body received before the failure stay in the response.
    resp.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    resp.status = 0;
    return resp;
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &resp.httpVersion);
  return resp;
}

HttpResponse httpGet(const std::string& url) { return perform(HttpRequest{.url = url}); }

HttpResponse httpPut(const std::string& url, std::string body) {
  return perform(HttpRequest{.method = "PUT", .url = url, .body = std::move(body)});
}

}  // namespace testsupport
