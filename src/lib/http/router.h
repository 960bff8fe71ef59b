// The router: method-and-path patterns such as "GET /api/hosts/{serial}".
//
// Requests are routed on their cleaned, per-segment percent-decoded path.
// Non-canonical paths are redirected (307) to their cleaned form; a path that
// matches a pattern under another method gets 405 with an Allow header; any
// other path gets 404. GET patterns also take HEAD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.h"

namespace lib::http {

// What the server should know of a route's handler before it runs it.
struct RouteOptions {
  // Request body bytes the server gathers on its I/O thread before the
  // handler runs; the handler may read further, which then waits on the
  // network. 0: none are gathered.
  size_t bodyLimit = 0;
  // The body is one JSON value: gathering stops as soon as the first value
  // is complete or cannot become valid, or bodyLimit + 1 bytes are in hand.
  bool jsonValue = false;
  // The handler never blocks (no lock, no disk, no body): it always runs
  // right on the I/O thread.
  bool nonBlocking = false;
};

class Router {
 public:
  // Registers `h` for `pattern` ("METHOD /literal/{name}/literal").
  void handle(std::string_view pattern, Handler h, RouteOptions opts = {});
  // Routes one request.
  void serve(ResponseWriter& w, Request& r) const;
  // The options of the route serve() would run for `r`; the defaults when it
  // would run none (a redirect, 404, 405).
  RouteOptions options(const Request& r) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a wildcard
    std::string pattern;                 // as registered, for Request::route
    Handler handler;
    RouteOptions options;
  };
  // Whether the decoded path segments fit the route's pattern.
  static bool pathMatches(const Route& route, const std::vector<std::string_view>& segs);
  // The route for `method` among those whose path fits `segs`, if any.
  const Route* match(std::string_view method, const std::vector<std::string_view>& segs) const;

  std::vector<Route> routes_;
};

// The canonical form of a URL path: "/" for empty, repeated slashes folded,
// "." and ".." resolved, a trailing slash kept.
std::string cleanPath(std::string_view p);

}  // namespace lib::http
