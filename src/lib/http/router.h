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

class Router {
 public:
  // Registers `h` for `pattern` ("METHOD /literal/{name}/literal").
  void handle(std::string_view pattern, Handler h);
  // Routes one request.
  void serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" marks a wildcard
    Handler handler;
  };
  // Whether the decoded path segments fit the route's pattern.
  static bool pathMatches(const Route& route, const std::vector<std::string_view>& segs);

  std::vector<Route> routes_;
};

// The canonical form of a URL path: "/" for empty, repeated slashes folded,
// "." and ".." resolved, a trailing slash kept.
std::string cleanPath(std::string_view p);

}  // namespace lib::http
