// Counters the HTTP server keeps about itself, for monitoring: open
// connections by protocol, TLS handshakes and why they failed, and the
// requests it turned away to shed load. Process-wide and lock-free; any
// thread may read them at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lib::http::stats {

enum class Protocol : size_t { kHTTP1 = 0, kHTTP1TLS, kHTTP2, kCount };

// Why a TLS handshake failed, as far as monitoring cares.
enum class HandshakeFailure : size_t {
  kNoCertificate = 0,  // the client sent no certificate
  kBadCertificate,     // the certificate did not verify (unknown CA, expired, revoked, wrong use)
  kProtocol,           // no common version, cipher or application protocol
  kTimeout,            // not finished within the time limit
  kPlaintext,          // plain HTTP or other non-TLS bytes on the TLS port
  kOther,              // the client went away, or anything else
  kCount
};

struct Counters {
  std::array<std::atomic<int64_t>, static_cast<size_t>(Protocol::kCount)> openConnections{};
  std::atomic<uint64_t> handshakes{0};  // completed
  std::array<std::atomic<uint64_t>, static_cast<size_t>(HandshakeFailure::kCount)> handshakeFailures{};
  std::atomic<uint64_t> shedResponses{0};   // answered 503 because the server was full
  std::atomic<uint64_t> refusedStreams{0};  // HTTP/2 streams refused for the same reason
  // When the certificate the TLS server presents expires, in seconds since
  // the epoch; 0 while no server serves TLS. Follows reloads.
  std::atomic<int64_t> serverCertificateNotAfter{0};
};

// The process's counters.
inline Counters& counters() {
  static Counters c;
  return c;
}

// Days until the certificate the TLS server presents expires (negative once
// it has), from `now`; nullopt while no server serves TLS.
inline std::optional<double> daysUntilServerCertificateExpires(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  const int64_t notAfter = counters().serverCertificateNotAfter.load();
  if (notAfter == 0) return std::nullopt;
  const auto left = std::chrono::sys_seconds(std::chrono::seconds(notAfter)) - now;
  return std::chrono::duration<double>(left).count() / 86400.0;
}

inline std::string_view protocolName(Protocol p) {
  switch (p) {
    case Protocol::kHTTP1: return "http1";
    case Protocol::kHTTP1TLS: return "http1_tls";
    case Protocol::kHTTP2: return "h2";
    default: return "";
  }
}

inline std::string_view failureName(HandshakeFailure f) {
  switch (f) {
    case HandshakeFailure::kNoCertificate: return "no_certificate";
    case HandshakeFailure::kBadCertificate: return "bad_certificate";
    case HandshakeFailure::kProtocol: return "protocol";
    case HandshakeFailure::kTimeout: return "timeout";
    case HandshakeFailure::kPlaintext: return "plaintext";
    default: return "other";
  }
}

// Counts one open connection of `p` for as long as it lives.
class OpenConnection {
 public:
  explicit OpenConnection(Protocol p) : p_(p) { counters().openConnections[static_cast<size_t>(p_)]++; }
  ~OpenConnection() { counters().openConnections[static_cast<size_t>(p_)]--; }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  Protocol p_;
};

}  // namespace lib::http::stats
