// The guard in front of every state-changing route we add beyond the
// contract's: a browser that holds an admin certificate must not be made to
// change the inventory by a page of another site.
//
// A browser sends Sec-Fetch-Site and Origin with every cross-site POST, and a
// page of another site can send a body without a preflight only with a form
// content type (text/plain, form-urlencoded, multipart). So a request is
// refused when Sec-Fetch-Site says "cross-site", when its Origin is not the
// service's own, or when its Content-Type is not application/json. Clients
// that are not browsers (curl, scripts) send neither header and pass.
#pragma once

#include <optional>
#include <string_view>

#include "lib/http/http.h"

namespace korvane {

// Why a request is refused: the status and the error text of the answer.
struct CrossSiteRefusal {
  int status;
  std::string_view message;
};

// Why `r` is refused, or nothing when it may proceed. Sec-Fetch-Site and
// Origin are looked at first (403), then the content type (415).
std::optional<CrossSiteRefusal> crossSiteRefusal(const lib::http::Request& r);

// Answers the refusal, if any, with its status and a JSON error body; true
// when it answered, so the handler must stop.
bool refuseCrossSite(lib::http::ResponseWriter& w, const lib::http::Request& r);

}  // namespace korvane
