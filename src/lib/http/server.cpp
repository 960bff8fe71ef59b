// The listener: address parsing, binding, the accept loops with their retry
// on temporary errors, and the I/O threads. Each I/O thread's event loop
// accepts connections and serves them itself, as HTTP/1.x or TLS; a loop
// runs one thread at a time, which serialises a connection's work like a
// strand would.
#include "lib/http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/fs.h"
#include "lib/http/connection.h"
#include "lib/http/io_loops.h"
#include "lib/http/stats.h"
#include "lib/http/tls.h"
#include "lib/log.h"

namespace lib::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::milliseconds(1000);

// "1.2.3.4:80" or "[::1]:80"; IPv4 peers of a dual-stack socket show as IPv4.
std::string endpointText(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string port = std::to_string(ep.port());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + port;
  return a.to_string() + ":" + port;
}

std::string causeText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return lib::errnoText(ec.value());
  return ec.message();
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](const char* why) {
    return fail("listen tcp: address " + std::string(addr) + ": " + why);
  };
  HostPort hp;
  std::string_view rest;
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    hp.host = addr.substr(1, end - 1);
    rest = addr.substr(end + 1);
    if (rest.empty()) return bad("missing port in address");
    if (rest[0] != ':') return bad(rest.find(':') == std::string_view::npos ? "missing port in address"
                                                                             : "too many colons in address");
    rest.remove_prefix(1);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    hp.host = addr.substr(0, colon);
    if (hp.host.find(':') != std::string::npos) return bad("too many colons in address");
    rest = addr.substr(colon + 1);
  }
  hp.port = rest;
  return hp;
}

Result<unsigned short> parsePort(const std::string& port) {
  if (port.empty()) return static_cast<unsigned short>(0);
  if (std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    if (port.size() > 5 || std::stoul(port) > 65535) {
      return fail("listen tcp: address " + port + ": invalid port");
    }
    return static_cast<unsigned short>(std::stoul(port));
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return fail("listen tcp: lookup tcp/" + port + ": unknown port");
  }
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

// A host name's first address, IPv4 preferred.
Result<asio::ip::address> lookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host"
                      : rc == EAI_SYSTEM ? lib::errnoText(errno)
                                         : std::string(::gai_strerror(rc));
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return fail("listen tcp: lookup " + host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  std::optional<asio::ip::address> v6;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      return asio::ip::address(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    }
    if (ai->ai_family == AF_INET6 && !v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(sin6->sin6_addr.s6_addr, 16, bytes.begin());
      v6 = asio::ip::address(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  if (v6) return *v6;
  return fail("listen tcp: lookup " + host + ": no suitable address");
}

// Where to listen: the endpoint, and how errors name it.
struct ListenAddr {
  tcp::endpoint endpoint;
  bool anyHost = false;  // empty host: every interface, IPv6 and IPv4
  std::string text;
};

Result<ListenAddr> resolveListenAddr(const std::string& addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return fail(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return fail(port.error());
  ListenAddr la;
  if (hp->host.empty()) {
    la.anyHost = true;
    la.endpoint = tcp::endpoint(tcp::v6(), *port);
    la.text = ":" + std::to_string(*port);
    return la;
  }
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  if (ec) {
    auto found = lookupHost(hp->host);
    if (!found) return fail(found.error());
    ip = *found;
  }
  la.endpoint = tcp::endpoint(ip, *port);
  la.text = endpointText(la.endpoint);
  return la;
}

// Errors after which accepting may work again: descriptor or memory
// exhaustion, and network errors that belong to one pending connection.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR:
    case EAGAIN: case ETIMEDOUT: case EPROTO: case EPERM: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The accept loops: every I/O loop accepts on the one listening socket
// (through a descriptor of its own) and serves what it accepts. A loop that
// is idle takes a new connection first, so under light load the connections
// gather on few loops that stay awake, and a connection is served by the
// thread that accepted it. Lives as long as the loops' handlers may refer to
// it.
class Listener {
 public:
  // `acceptor` is bound and listening, on loop 0.
  static Result<std::unique_ptr<Listener>> make(IOLoops& loops, tcp::acceptor acceptor, std::string addrText,
                                                std::shared_ptr<const detail::ServeContext> ctx) {
    auto l = std::unique_ptr<Listener>(new Listener(std::move(addrText), std::move(ctx)));
    const int fd = acceptor.native_handle();
    const auto protocol = acceptor.local_endpoint().protocol();
    l->acceptors_.push_back(std::make_unique<Acceptor>(*l, std::move(acceptor), 0));
    for (size_t i = 1; i < loops.size(); ++i) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return fail("listen tcp " + l->addrText_ + ": dup: " + std::strerror(errno));
      tcp::acceptor a(loops[i]);
      error_code ec;
      a.assign(protocol, copy, ec);
      if (ec) {
        ::close(copy);
        return fail("listen tcp " + l->addrText_ + ": " + causeText(ec));
      }
      l->acceptors_.push_back(std::make_unique<Acceptor>(*l, std::move(a), i));
    }
    l->loops_ = &loops;
    return l;
  }

  void start() {
    for (auto& a : acceptors_) asio::post(a->acceptor.get_executor(), [a = a.get()] { a->accept(); });
  }
  // The error that ended serving, if any.
  std::optional<Error> failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  // One loop's accept loop.
  struct Acceptor {
    Acceptor(Listener& l, tcp::acceptor a, size_t i)
        : owner(l), acceptor(std::move(a)), timer(acceptor.get_executor()), loop(i) {}

    void accept() {
      acceptor.async_accept(peer, [this](error_code ec, tcp::socket s) { onAccept(ec, std::move(s)); });
    }

    void onAccept(const error_code& ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        std::string what = "accept tcp " + owner.addrText_ + ": accept4: " + causeText(ec);
        if (!temporaryAcceptError(ec)) return owner.stopWith(Error(what));
        timer.expires_at(owner.backOff(what));
        timer.async_wait([this](error_code) { accept(); });
        return;
      }
      owner.accepted();
      owner.serve(std::move(socket), peer, loop);
      // The next accept queues behind what the new connection already has
      // queued (its first read and, over TLS, the answer to the client's
      // hello), so that answer is not held up by another connection; loops
      // with nothing to do are woken for new connections meanwhile.
      asio::post(acceptor.get_executor(), [this] { accept(); });
    }

    Listener& owner;
    tcp::acceptor acceptor;
    asio::steady_timer timer;
    size_t loop;  // the index of the I/O loop this accepts on
    tcp::endpoint peer;  // the address of the connection last accepted
  };

  // The listener backs off as one: every loop's accept fails alike when
  // descriptors run out, so they share one sequence of waits (5 ms, doubling
  // to 1 s), and each step is logged once. Returns when the caller may try
  // again: the end of the step under way, or of a new one.
  std::chrono::steady_clock::time_point backOff(const std::string& what) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (now < retryAt_) return retryAt_;
    delay_ = delay_.count() == 0 ? kFirstRetry : std::min(delay_ * 2, kMaxRetry);
    retryAt_ = now + delay_;
    backingOff_.store(true, std::memory_order_relaxed);
    lib::logf("http: Accept error: %s; retrying in %s", what.c_str(), durationText(delay_).c_str());
    return retryAt_;
  }
  // A connection was accepted: the next error starts the sequence afresh.
  void accepted() {
    if (!backingOff_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    delay_ = std::chrono::milliseconds(0);
    backingOff_.store(false, std::memory_order_relaxed);
  }

  Listener(std::string addrText, std::shared_ptr<const detail::ServeContext> ctx)
      : addrText_(std::move(addrText)), ctx_(std::move(ctx)) {}

  void stopWith(Error e) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(e);
    loops_->stop();
  }

  // `peer` is the client's address as accept gave it; `loop` is the index
  // of the I/O loop that `socket` belongs to.
  void serve(tcp::socket socket, const tcp::endpoint& peer, size_t loop) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    detail::ConnInfo info{endpointText(peer), std::nullopt};
    detail::TCPStream stream(std::move(socket));
    if (ctx_->tls) {
      detail::runTLS(std::move(stream), ctx_, std::move(info), ctx_->tls->forLoop(loop));
    } else {
      detail::runHTTP1(std::move(stream), ctx_, std::move(info), boost::beast::flat_buffer());
    }
  }

  IOLoops* loops_ = nullptr;
  std::string addrText_;
  std::shared_ptr<const detail::ServeContext> ctx_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  mutable std::mutex mu_;
  std::optional<Error> failure_;
  std::chrono::milliseconds delay_{0};  // the back-off step under way, 0 for none
  std::chrono::steady_clock::time_point retryAt_{};
  std::atomic<bool> backingOff_{false};
};

// The contexts a reload replaces: those of the server while it serves TLS.
struct TLSReload::Impl {
  std::mutex mu;  // one reload at a time, and `target`
  std::shared_ptr<detail::TLSContexts> target;
};

namespace {

// Publishes when the presented certificate expires, for monitoring.
void noteServerCertificate(const TLSSettings& settings) {
  auto leaf = leafCertificate(settings.certificate);
  stats::counters().serverCertificateNotAfter = leaf ? leaf->notAfter.time_since_epoch().count() : 0;
}

}  // namespace

TLSReload::TLSReload() : impl_(std::make_shared<Impl>()) {}
TLSReload::~TLSReload() = default;

Result<void> TLSReload::reload(const TLSSettings& settings) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->target) return fail("http: server is not serving TLS");
  auto ctxs = detail::newServerContexts(settings, impl_->target->libraries());
  if (!ctxs) return fail(ctxs.error());
  impl_->target->replace(std::move(*ctxs));
  noteServerCertificate(settings);
  return {};
}

struct Server::Impl {
  ServerConfig cfg;
  std::mutex mu;
  bool closed = false;
  // Kept until the Server goes, so that late work posted by handlers still
  // finishing has a live io_context to land in. Declared before the listener,
  // which must go first.
  std::unique_ptr<IOLoops> loops;
  std::unique_ptr<Listener> listener;
  std::shared_ptr<InFlight> inFlight;  // the serving context's handler runs
  std::shared_ptr<HandlerPool> pool;
};

Server::Server(ServerConfig cfg) : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  if (!impl_->cfg.tlsReload) impl_->cfg.tlsReload = std::make_shared<TLSReload>();
}

Result<void> Server::reloadTLS(const TLSSettings& settings) { return impl_->cfg.tlsReload->reload(settings); }

Server::~Server() {
  close();
  // Queued handlers are dropped unrun; those still running post their ends
  // to the event loops, which must outlive them.
  if (impl_->pool && !impl_->cfg.pool) impl_->pool->shutdown();
  if (impl_->inFlight) impl_->inFlight->waitIdle();
  impl_->listener.reset();
  impl_->loops.reset();
}

void Server::close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  if (impl_->loops) impl_->loops->stop();
}

namespace {

Result<tcp::acceptor> bindListener(asio::io_context& ioc, const ListenAddr& la) {
  auto failOp = [&](const char* op, const error_code& ec) {
    return fail("listen tcp " + la.text + ": " + op + ": " + causeText(ec));
  };
  tcp::acceptor acceptor(ioc);
  tcp::endpoint ep = la.endpoint;
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (ec && la.anyHost) {  // no IPv6 here: all IPv4 interfaces then
    ep = tcp::endpoint(tcp::v4(), ep.port());
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return failOp("socket", ec);
  if (ep.protocol() == tcp::v6() && la.anyHost) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return failOp("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failOp("listen", ec);
  return acceptor;
}

}  // namespace

int defaultIOThreads() {
  int cores = 0;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores);
}

Result<void> Server::listenAndServe() {
  const ServerConfig& cfg = impl_->cfg;
  auto la = resolveListenAddr(cfg.addr);
  if (!la) return fail(la.error());

  auto ctx = std::make_shared<detail::ServeContext>();
  ctx->handler = cfg.handler;
  ctx->limits = cfg.limits;
  ctx->routeOptions = cfg.routeOptions;
  ctx->bodyBudget = std::make_shared<detail::BodyBudget>(cfg.bodyMemory);
  ctx->bodyBudgetPerConnection = cfg.bodyMemoryPerConnection;
  ctx->handshakeLog = std::make_shared<detail::HandshakeLog>(cfg.handshakeLog);
  int threads = cfg.ioThreads > 0 ? cfg.ioThreads : defaultIOThreads();
  if (cfg.tls) {
    auto libs = detail::newLibraryContexts(static_cast<size_t>(threads));
    if (!libs) return fail(libs.error());
    auto tls = detail::newServerContexts(*cfg.tls, *libs);
    if (!tls) return fail(tls.error());
    ctx->tls = std::make_shared<detail::TLSContexts>(std::move(*libs), std::move(*tls));
  }
  ctx->pool = cfg.pool;
  if (!ctx->pool) {
    auto pool = HandlerPool::start(cfg.handlerThreads > 0 ? cfg.handlerThreads : HandlerPool::defaultThreads(),
                                   cfg.handlerQueue);
    if (!pool) return fail(pool.error());
    ctx->pool = std::move(*pool);
  }
  IOLoops* loops = nullptr;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return fail("http: Server closed");
    impl_->listener.reset();
    impl_->inFlight = ctx->inFlight;
    impl_->pool = ctx->pool;
    impl_->loops = std::make_unique<IOLoops>(static_cast<size_t>(threads),
                                             cfg.spareThreads.value_or(static_cast<size_t>(threads)));
    loops = impl_->loops.get();
  }

  auto acceptor = bindListener((*loops)[0], *la);
  if (!acceptor) return fail(acceptor.error());
  unsigned short port = acceptor->local_endpoint().port();
  std::string bound = endpointText(acceptor->local_endpoint());
  const std::shared_ptr<detail::TLSContexts> tlsContexts = ctx->tls;
  auto listener = Listener::make(*loops, std::move(*acceptor), bound, std::move(ctx));
  if (!listener) return fail(listener.error());
  impl_->listener = std::move(*listener);
  // Reloads reach the contexts from now until serving ends.
  if (tlsContexts) {
    std::lock_guard lock(cfg.tlsReload->impl_->mu);
    cfg.tlsReload->impl_->target = tlsContexts;
    noteServerCertificate(*cfg.tls);
  }
  if (cfg.onListening) cfg.onListening(port);
  impl_->listener->start();

  auto ran = loops->run();
  if (tlsContexts) {
    std::lock_guard lock(cfg.tlsReload->impl_->mu);
    cfg.tlsReload->impl_->target.reset();
    stats::counters().serverCertificateNotAfter = 0;
  }
  if (!ran) return fail(ran.error());
  // This thread ran a loop; the TLS contexts it may have served go with the
  // server.
  detail::leaveLibraryContext();

  if (auto failure = impl_->listener->failure()) return fail(*failure);
  return fail("http: Server closed");
}

}  // namespace lib::http
