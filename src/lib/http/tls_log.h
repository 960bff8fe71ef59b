// The log lines of failed TLS handshakes, throttled so that a flood of bad
// clients cannot drown the log: up to a number of lines a second go out as
// they come, the others are only counted, and the count is logged in one
// line ("http: TLS handshake error: 123 more in the last 10s") when the
// period that began with the first of them ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "lib/http/server.h"

namespace lib::http::detail {

class HandshakeLog : public std::enable_shared_from_this<HandshakeLog> {
 public:
  explicit HandshakeLog(HandshakeLogLimits limits = {}) : limits_(limits) {}

  // Logs `line`, or counts it when this second's lines are used up; the
  // summary's timer runs on `ex`. Safe from any thread.
  void log(std::string_view line, const boost::asio::any_io_executor& ex);

 private:
  using Clock = std::chrono::steady_clock;

  void summarise();

  const HandshakeLogLimits limits_;
  std::mutex mu_;
  Clock::time_point second_{};  // when this second's window began
  int inSecond_ = 0;            // lines logged in it
  long long unlogged_ = 0;      // lines counted since the summary period began
  bool summaryDue_ = false;     // a summary's timer is running
};

}  // namespace lib::http::detail
