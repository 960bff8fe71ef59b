#include "lib/http/tls_log.h"

#include <string>

#include <boost/asio/steady_timer.hpp>

#include "lib/log.h"

namespace lib::http::detail {

namespace {

// "10s", or "500ms" for a period that is no whole number of seconds.
std::string periodText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

void HandshakeLog::log(std::string_view line, const boost::asio::any_io_executor& ex) {
  bool logNow = false;
  bool startSummary = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (now - second_ >= std::chrono::seconds(1)) {
      second_ = now;
      inSecond_ = 0;
    }
    if (inSecond_ < limits_.perSecond) {
      ++inSecond_;
      logNow = true;
    } else {
      ++unlogged_;
      startSummary = !summaryDue_;
      summaryDue_ = true;
    }
  }
  if (logNow) return lib::logLine(line);
  if (!startSummary) return;
  // The summary comes even when no failure follows; if the server stops
  // first, it is dropped with the loop's other work.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, limits_.summaryEvery);
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) { self->summarise(); });
}

void HandshakeLog::summarise() {
  long long n = 0;
  {
    std::lock_guard lock(mu_);
    n = unlogged_;
    unlogged_ = 0;
    summaryDue_ = false;
  }
  if (n > 0) {
    lib::logf("http: TLS handshake error: %lld more in the last %s", n, periodText(limits_.summaryEvery).c_str());
  }
}

}  // namespace lib::http::detail
