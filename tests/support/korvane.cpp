/*
 * Launches the korvane binary and hands back a service object once its admin port accepts
 * connections. Both start paths pick a free loopback port, build the environment, spawn the
 * process, wait for the listening log line and then try the port. The plain service object is
 * built last, while the TLS one is built first, because the child's environment has to name
 * certificate files that its members create.
 */
#include "support/korvane.h"

#include "support/net.h"

namespace testsupport {

std::string korvaneBin() {
#ifdef KORVANE_BIN
  return KORVANE_BIN;
#else
  return "korvane";
#endif
}

lib::Result<std::unique_ptr<Process>> startKorvane(const Env& env, const std::string& cwd) {
  return Process::start(ProcessOptions{.exe = korvaneBin(), .args = {}, .env = env, .cwd = cwd});
}

lib::Result<std::unique_ptr<LabService>> LabService::start(const std::string& inventory,
                                                           const Env& extra) {
  uint16_t port = freePort();
  if (port == 0) return lib::fail("no free port");
  Env env{{"KORVANE_ADMIN_INSECURE", "true"},
          {"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"KORVANE_INVENTORY", inventory}};
  // Appended, not merged: a name repeated in `extra` reaches the child twice, with the value above
  // coming first.
  env.insert(env.end(), extra.begin(), extra.end());
  auto proc = startKorvane(env);
  if (!proc) return lib::fail(proc.error());
  // The listening line is logged just before the listener opens, so the port
  // itself says when requests can be made.
  if (!(*proc)->waitForLog("korvane admin (insecure) listening on", kStartTimeout) ||
      !waitForPort(port, kStartTimeout))
    return lib::fail("korvane did not start; its log:\n" + (*proc)->log());
  return std::unique_ptr<LabService>(new LabService(port, std::move(*proc)));
}

std::string LabService::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// ca_ and server_ are declared before admin_, so the CA exists when this leaf is signed. With
// "alice", both the file names and the common name are "alice".
TLSService::TLSService(const std::string& admin) : admin_(factory_.leaf(ca_, admin, {.commonNames = {admin}})) {}

lib::Result<std::unique_ptr<TLSService>> TLSService::start(const std::string& inventory, const Env& extra,
                                                           const std::string& admin) {
  // proc_ is the last member and so the first destroyed: the child is dead before the certificate
  // members go.
  std::unique_ptr<TLSService> s(new TLSService(admin));
  s->port_ = freePort();
  if (s->port_ == 0) return lib::fail("no free port");
  Env env{{"KORVANE_ADMIN_ADDR", "127.0.0.1:" + std::to_string(s->port_)},
          {"KORVANE_INVENTORY", inventory},
          {"KORVANE_ADMIN_CERT", s->server_.chainFile},
          {"KORVANE_ADMIN_KEY", s->server_.keyFile},
          {"KORVANE_ADMIN_CLIENT_CA", s->ca_.certFile}};
  env.insert(env.end(), extra.begin(), extra.end());
  auto proc = startKorvane(env);
  if (!proc) return lib::fail(proc.error());
  s->proc_ = std::move(*proc);
  if (!s->proc_->waitForLog("korvane admin (mTLS) listening on", kStartTimeout) ||
      !waitForPort(s->port_, kStartTimeout))
    return lib::fail("korvane did not start; its log:\n" + s->proc_->log());
  return s;
}

std::string TLSService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// `r` is a copy, so the caller's request keeps its own URL and TLS files.
HttpResponse TLSService::send(HttpRequest r, std::string_view path) const {
  r.url = origin() + std::string(path);
  r.caFile = ca_.certFile;
  r.certFile = admin_.certFile;
  r.keyFile = admin_.keyFile;
  return perform(r);
}

}  // namespace testsupport
