// The korvane binary under test: start it with a given environment, or
// start it in insecure mode on a free loopback port and wait until it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "support/http_client.h"
#include "support/pki.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace testsupport {

// How long a test waits for the service to start or to stop.
inline constexpr std::chrono::milliseconds kStartTimeout{10000};

// The korvane binary's path (the build puts it in KORVANE_BIN).
std::string korvaneBin();

// Starts the binary with exactly `env` (plus sanitizer settings) in `cwd`.
lib::Result<std::unique_ptr<Process>> startKorvane(const Env& env, const std::string& cwd = {});

// A running service in insecure mode on 127.0.0.1:<free port>.
class LabService {
 public:
  // Starts it with KORVANE_INVENTORY=`inventory`, KORVANE_ADMIN_INSECURE=true
  // and KORVANE_ADMIN_ADDR set, plus `extra`; returns once the port accepts
  // connections. Fails with the service's log when it does not come up.
  static lib::Result<std::unique_ptr<LabService>> start(const std::string& inventory,
                                                        const Env& extra = {});

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  Process& process() { return *proc_; }

 private:
  LabService(uint16_t port, std::unique_ptr<Process> proc) : port_(port), proc_(std::move(proc)) {}
  uint16_t port_;
  std::unique_ptr<Process> proc_;
};

// A running service with mutual TLS (HTTP/2 and HTTP/1.1) on
// 127.0.0.1:<free port>, with an admin CA, a server certificate and one
// administrator's client certificate made for it.
class TLSService {
 public:
  // Starts it with KORVANE_INVENTORY=`inventory`, the TLS settings and
  // KORVANE_ADMIN_ADDR, plus `extra`; the administrator's certificate names
  // `admin`. Returns once the port accepts connections; fails with the
  // service's log when it does not come up.
  static lib::Result<std::unique_ptr<TLSService>> start(const std::string& inventory, const Env& extra = {},
                                                        const std::string& admin = "alice");

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>".
  std::string origin() const;
  // Sends `r` to `path` on the service as the administrator.
  HttpResponse send(HttpRequest r, std::string_view path) const;
  Process& process() { return *proc_; }

 private:
  explicit TLSService(const std::string& admin);
  TempDir certs_;
  CertFactory factory_{certs_.path()};
  Cert ca_ = factory_.ca("admin-ca");
  Cert server_ = factory_.server(ca_, "server");
  Cert admin_;
  uint16_t port_ = 0;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
