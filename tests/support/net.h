// Loopback socket helpers for tests: free ports, waiting for a listener, and
// a raw TCP connection whose every send and receive is bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace testsupport {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back,
// closed). Another process could take it before the caller does; on loopback
// in a test run that is rare enough to accept.
uint16_t freePort();

// Whether 127.0.0.1:`port` can be bound right now.
bool portFree(uint16_t port);

// Retries connecting to 127.0.0.1:`port` until one succeeds or `timeout`
// passes.
bool waitForPort(uint16_t port, std::chrono::milliseconds timeout);

// Keeps 127.0.0.1:`port` bound and listening for as long as it lives, so that
// a service under test finds the address in use.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a bounded read saw.
struct ReadResult {
  std::string data;
  bool closed = false;  // the peer closed (or reset) the connection
};

// One TCP connection to 127.0.0.1.
class RawConn {
 public:
  static lib::Result<RawConn> dial(uint16_t port, std::chrono::milliseconds timeout);
  RawConn(RawConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConn& operator=(RawConn&&) = delete;
  RawConn(const RawConn&) = delete;
  ~RawConn();

  // Sends all of `data` within `timeout`.
  lib::Result<void> send(std::string_view data, std::chrono::milliseconds timeout);
  // Reads until the peer closes or `timeout` passes.
  ReadResult readUntilClose(std::chrono::milliseconds timeout);
  // Reads until what arrived contains `needle`, the peer closes, or `timeout`
  // passes.
  ReadResult readUntil(std::string_view needle, std::chrono::milliseconds timeout);

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace testsupport
