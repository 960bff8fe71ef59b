/*
 * Opens, probes and drives IPv4 loopback sockets without letting a test hang. Connecting goes
 * through one non-blocking attempt, which the port wait repeats and a raw connection makes once.
 * Reads and writes on that connection poll against a deadline fixed at entry, so retries and
 * partial transfers share one time budget.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Closes the descriptor it holds unless released.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Setting fd to -1 makes the destructor skip the close, so the caller now owns the descriptor.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// One non-blocking connect attempt bounded by `deadline`.
int connectOnce(uint16_t port, Clock::time_point deadline) {
  // The returned descriptor stays non-blocking, and RawConn::send relies on that to keep to its
  // deadline.
  FdGuard g{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (g.fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(g.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd p{g.fd, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) return -1;
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(g.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return -1;
  }
  return g.release();
}

}  // namespace

uint16_t freePort() {
  FdGuard g{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in a = loopback(0);
  // Returns 0 on failure, which the kernel never assigns, so callers can test for it.
  if (g.fd < 0 || ::bind(g.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  if (::getsockname(g.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool portFree(uint16_t port) {
  FdGuard g{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Without this, connections lingering in TIME_WAIT from an earlier listener could make the port
  // look taken.
  int one = 1;
  ::setsockopt(g.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  return g.fd >= 0 && ::bind(g.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool waitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = connectOnce(port, deadline);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // A refused connection fails at once, so the pause keeps this from spinning until the listener
    // opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A failed socket, bind or listen leaves fd_ at -1, which ok() reports.
PortHolder::PortHolder(uint16_t port) {
  FdGuard g{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in a = loopback(port);
  if (g.fd < 0 || ::bind(g.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(g.fd, 16) != 0)
    return;
  fd_ = g.release();
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) ::close(fd_);
}

lib::Result<RawConn> RawConn::dial(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = connectOnce(port, Clock::now() + timeout);
  if (fd < 0) return lib::fail("connect 127.0.0.1:" + std::to_string(port) + " failed");
  return RawConn(fd);
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

lib::Result<void> RawConn::send(std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, msLeft(deadline)) != 1) return lib::fail("send: timed out");
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return lib::fail(std::string("send: ") + std::strerror(errno));
    }
    // The kernel may take only part: if 4 of 10 bytes go out, the loop continues with the other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

ReadResult RawConn::readUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  ReadResult out;
  char buf[4096];
  // The whole buffer is searched, so a needle split over two reads is still found. An empty needle
  // would match at once, so it is handled apart and means "read until close or timeout".
  while (needle.empty() || out.data.find(needle) == std::string::npos) {
    int left = msLeft(deadline);
    if (left == 0) break;
    pollfd p{fd_, POLLIN, 0};
    int pr = ::poll(&p, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr != 1) break;
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 is an orderly close, and other errors such as a reset count as closed too. Data read
    // earlier is still returned.
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.data.append(buf, static_cast<size_t>(n));
  }
  return out;
}

ReadResult RawConn::readUntilClose(std::chrono::milliseconds timeout) { return readUntil({}, timeout); }

}  // namespace testsupport
