// The activity routes: pages of the change history over the admin API.
//
//   GET /api/activity                 {"activity": [...], "next": "..."}
//   GET /api/hosts/{serial}/activity  the same for one host
//
// Newest first, filtered by the query parameters serial (the first route
// only), by, action (exact matches), since and until (RFC 3339; since <= at
// < until), paged by limit (1-1000, default 100) and cursor (the "next" of
// the page before, opaque). "next" is there when entries may remain; a page
// may hold fewer than `limit` entries and still have one, while the index is
// still being built after start-up. Each entry is the line the file holds,
// with "applied" added to changes. A bad parameter is refused with 400 and an
// error that starts with its name, as the fleet routes do; an unknown one
// too, so that a misspelt filter never reads as no filter.
#pragma once

#include <memory>

#include "korvane/admin.h"
#include "korvane/history.h"
#include "lib/http/router.h"

namespace korvane {

// Registers both routes on `mux`. `history` may be null (history off): the
// routes then answer 404 with an error saying so. `srv` must outlive `mux`.
void activityRoutes(lib::http::Router& mux, const server& srv, std::shared_ptr<History> history);

// The query a request's parameters ask for, or the error text for a 400.
// `forHost` is the serial of the host route (which takes no `serial`).
Result<ActivityQuery> parseActivityQuery(std::string_view rawQuery, std::optional<std::string_view> forHost);

// The cursor text for a page that ends before `seq`, and back.
std::string encodeActivityCursor(uint64_t seq);
std::optional<uint64_t> decodeActivityCursor(std::string_view text);

}  // namespace korvane
