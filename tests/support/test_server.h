// A lib::http::Server on 127.0.0.1 at a port of the system's choosing,
// serving on a thread of its own from construction until destruction.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "lib/http/server.h"
#include "lib/http/tls.h"

namespace testsupport {

class TestServer {
 public:
  // Changes to the configuration beyond handler, limits and TLS.
  using Tweak = std::function<void(lib::http::ServerConfig&)>;

  // With `tls`, the server speaks TLS only.
  explicit TestServer(lib::http::Handler handler, lib::http::Limits limits = {},
                      std::shared_ptr<lib::http::TLSSettings> tls = nullptr, const Tweak& tweak = nullptr)
      : tls_(tls != nullptr) {
    lib::http::ServerConfig cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.handler = std::move(handler);
    cfg.limits = limits;
    cfg.tls = std::move(tls);
    cfg.ioThreads = 2;
    if (tweak) tweak(cfg);
    auto listening = std::make_shared<std::promise<unsigned short>>();
    std::future<unsigned short> port = listening->get_future();
    cfg.onListening = [listening](unsigned short p) { listening->set_value(p); };
    server_ = std::make_unique<lib::http::Server>(std::move(cfg));
    thread_ = std::thread([this] { result_ = server_->listenAndServe(); });
    if (port.wait_for(std::chrono::seconds(5)) == std::future_status::ready) port_ = port.get();
  }
  ~TestServer() {
    server_->close();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // 0 when the server did not start listening.
  unsigned short port() const { return port_; }
  std::string url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  bool tls_;
  std::unique_ptr<lib::http::Server> server_;
  std::thread thread_;
  lib::Result<void> result_;
  unsigned short port_ = 0;
};

}  // namespace testsupport
