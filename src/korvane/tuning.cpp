/*
 * Reads the handler pool's limits from the environment into the server configuration and connects
 * the router's per-route options to it. Both numbers are parsed before either is stored, so an
 * error leaves the configuration untouched.
 */
#include "korvane/tuning.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace korvane {

namespace {

// The value of `name` as a whole number in [lo, hi]; `def` when unset or
// empty.
lib::Result<size_t> envCount(const char* name, size_t def, size_t lo, size_t hi) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  std::string_view text(v);
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no leading space or sign and stops at the first non-digit: "64k" parses as 64
  // but leaves `end` at the "k", so it is refused. Overflow shows in `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi) {
    return lib::fail(std::string(name) + ": \"" + std::string(text) + "\" is not a whole number from " +
                     std::to_string(lo) + " to " + std::to_string(hi));
  }
  return n;
}

}  // namespace

lib::Result<void> tuneServer(lib::http::ServerConfig& sc, const lib::http::Router& mux) {
  auto threads = envCount("KORVANE_HANDLER_THREADS", sc.handlerThreads, 1, 4096);
  if (!threads) return lib::fail(threads.error());
  auto queue = envCount("KORVANE_HANDLER_QUEUE", sc.handlerQueue, 0, 1 << 20);
  if (!queue) return lib::fail(queue.error());
  sc.handlerThreads = *threads;
  sc.handlerQueue = *queue;
  // Captures the router by reference and runs on later requests, hence the lifetime rule on `mux`.
  sc.routeOptions = [&mux](const lib::http::Request& r) { return mux.options(r); };
  return {};
}

}  // namespace korvane
