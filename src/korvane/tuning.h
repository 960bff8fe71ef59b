// Serving settings beyond the configuration record: the handler pool's size
// and queue from the environment, and the router's word on each route.
#pragma once

#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/result.h"

namespace korvane {

// Fills `sc` from KORVANE_HANDLER_THREADS (handler pool threads) and
// KORVANE_HANDLER_QUEUE (requests that may wait for one), each a whole number,
// the server's default when unset or empty, and lets the server ask `mux`
// for each request's route options. `mux` must outlive serving. Fails on a
// value that is not a whole number in range.
lib::Result<void> tuneServer(lib::http::ServerConfig& sc, const lib::http::Router& mux);

}  // namespace korvane
