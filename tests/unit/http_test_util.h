// Helpers for the HTTP server's tests: an in-process server on a loopback
// port, a raw HTTP/1.x client that reads one answer at a time off a
// connection (keeping what arrives after it), and a capture of the process's
// standard error, where the server logs.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/server.h"
#include "support/stderr_capture.h"
#include "support/test_server.h"

namespace httptest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

using testsupport::TestServer;

struct Response {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
};

// One raw TCP connection to the test server; every wait is bounded.
class Client {
 public:
  explicit Client(unsigned short port) {
    if (!connect(port)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // A socket not yet connected (see connect()).
  Client() = default;
  // Connects; makes the socket first when there is none.
  bool connect(unsigned short port) {
    if (fd_ < 0) fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Ends our sending side; the server sees the end of the request stream.
  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer. Its body is framed by Content-Length, chunking, or (when
  // neither is present and `head` is false) the end of the connection.
  std::optional<Response> read(Millis timeout = 3000ms, bool head = false) {
    auto deadline = Clock::now() + timeout;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Response r;
    std::string_view block(in_.data(), end);
    size_t eol = block.find("\r\n");
    r.statusLine = std::string(block.substr(0, eol));
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      if (e == std::string_view::npos) break;
      rest.remove_prefix(e + 2);
    }
    in_.erase(0, end + 4);
    bool noBody = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (noBody) return r;
    if (auto cl = r.header("Content-Length")) {
      size_t n = std::stoul(*cl);
      while (in_.size() < n) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = in_.substr(0, n);
      in_.erase(0, n);
      return r;
    }
    if (auto te = r.header("Transfer-Encoding"); te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        size_t e;
        while ((e = in_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        size_t size = std::stoul(in_.substr(0, e), nullptr, 16);
        while (in_.size() < e + 2 + size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body += in_.substr(e + 2, size);
        in_.erase(0, e + 2 + size + 2);
        if (size == 0) return r;
      }
    }
    while (fill(deadline)) {
    }
    if (!closed_) return std::nullopt;
    r.body = std::move(in_);
    in_.clear();
    return r;
  }

  // Waits for the server to close the connection; what arrives meanwhile is
  // kept in received(). True when it closed within `timeout`.
  bool closedWithin(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return closed_;
  }

  // Bytes received and not yet consumed by read().
  const std::string& received() const { return in_; }

 private:
  // Receives more bytes; false on close or at the deadline.
  bool fill(Clock::time_point deadline) {
    if (closed_) return false;
    for (;;) {
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return false;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      in_.append(buf, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string in_;
  bool closed_ = false;
};

// Sends `request` on a fresh connection and reads one answer.
inline std::optional<Response> roundTrip(unsigned short port, std::string_view request, bool head = false) {
  Client c(port);
  if (!c.ok() || !c.send(request)) return std::nullopt;
  return c.read(3000ms, head);
}

using testsupport::StderrCapture;

}  // namespace httptest
