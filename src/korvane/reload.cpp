/*
 * Turns SIGHUP into a reload by way of a pipe: the handler writes one byte, and a detached thread
 * blocked in read wakes, runs the builder and passes the result to a TLSReload handle shared with
 * the caller. The two descriptors are globals because a signal handler gets no context argument.
 * Set-up goes pipe, thread, then handler, so the first signal handled finds a valid descriptor and
 * a reader.
 */
#include "korvane/reload.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "korvane/ops.h"
#include "lib/http/stats.h"
#include "lib/log.h"

namespace korvane {
namespace {

// The pipe the handler writes a byte to, and the reload thread reads.
int wakeRead = -1;
int wakeWrite = -1;

void onSIGHUP(int) {
  // The handler can interrupt code that is about to read errno, and write may change it.
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up: nothing is lost.
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

void reloadLoop(TLSSettingsBuilder build, std::shared_ptr<lib::http::TLSReload> target) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(wakeRead, buf, sizeof buf);  // every wake-up so far: one reload
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or zero for a closed write end, ends the thread.
    if (n <= 0) return;
    auto settings = build();
    if (!settings) {
      lib::logf("admin TLS: reload on SIGHUP failed, keeping the current certificates: %s",
                settings.error().message().c_str());
      continue;
    }
    if (auto ok = target->reload(**settings); !ok) {
      lib::logf("admin TLS: reload on SIGHUP failed, keeping the current certificates: %s",
                ok.error().message().c_str());
      // The metrics took the rejected certificate's expiry: back to the one served.
      if (int64_t notAfter = lib::http::stats::counters().serverCertificateNotAfter; notAfter != 0) {
        ops::setServerCertificateNotAfter(std::chrono::sys_seconds(std::chrono::seconds(notAfter)));
      }
      continue;
    }
    lib::logLine("admin TLS: reloaded on SIGHUP; new connections use the certificates just read");
  }
}

}  // namespace

std::shared_ptr<lib::http::TLSReload> reloadTLSOnSIGHUP(TLSSettingsBuilder build) {
  // Made first, so the caller gets a non-null handle even when the set-up below fails.
  auto target = std::make_shared<lib::http::TLSReload>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    lib::logf("admin TLS: no reload on SIGHUP: pipe: %s", std::strerror(errno));
    return target;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  wakeRead = fds[0];
  wakeWrite = fds[1];
  try {
    std::thread(reloadLoop, std::move(build), target).detach();
  } catch (const std::system_error& e) {
    lib::logf("admin TLS: no reload on SIGHUP: %s", e.what());
    return target;
  }
  struct sigaction sa {};
  sa.sa_handler = onSIGHUP;
  sigemptyset(&sa.sa_mask);
  // Restartable system calls that the signal interrupts resume instead of failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &sa, nullptr);
  return target;
}

}  // namespace korvane
