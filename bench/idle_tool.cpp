// Resident memory per idle connection of a running server:
//
//   idle_tool --pid PID --port PORT --kind plain|h1|h2 [-n 5000] [-t 8]
//             [-r 1] [--cert C --key K] [--settle 2]
//
// It reads the server's resident memory (VmRSS and RssAnon of
// /proc/PID/status), then opens -n connections to 127.0.0.1:PORT from -t
// threads. Each connection makes -r requests one after the other (GET
// /healthz, then /healthz?2, /healthz?3 and so on: distinct targets, as a
// client's requests for different hosts are) and reads each whole answer, so
// that it has been used as a client would use it, and is then left open and
// idle: plain HTTP/1.1 ("plain"), HTTP/1.1 over TLS with
// the client certificate ("h1"), or HTTP/2 over TLS ("h2"). Once every
// connection is idle it waits --settle seconds, reads the figures again and
// prints them, with the growth divided by the number of connections that
// made it. All connections stay open until then; the server's idle limit
// (60 s) must not pass before, so the run checks how long it took.
//
// Output: "kind", "connections", "rss_before_kb", "rss_after_kb",
// "per_connection_kb" and "anon_per_connection_kb" lines. Exit status 0 when
// every connection made its request, 1 otherwise, 2 on bad usage.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int pid = 0;
  int port = 0;
  std::string kind;
  int connections = 5000;
  int requests = 1;  // per connection
  int threads = 8;
  int settle = 2;
  std::string cert, key;
};

struct Memory {
  long rssKB = -1;
  long anonKB = -1;
};

Memory memoryOf(int pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) m.rssKB = std::atol(line.c_str() + 6);
    if (line.starts_with("RssAnon:")) m.anonKB = std::atol(line.c_str() + 8);
  }
  return m;
}

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SessionFree {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

// One connection, kept open until the tool ends.
struct Conn {
  int fd = -1;
  std::unique_ptr<SSL, SslFree> ssl;
  std::unique_ptr<nghttp2_session, SessionFree> h2;
  bool streamDone = false;
  int status = 0;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(Conn& c, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = c.ssl ? SSL_write(c.ssl.get(), data.data(), static_cast<int>(data.size()))
                      : ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

ssize_t recvSome(Conn& c, char* buf, size_t len) {
  if (c.ssl) return SSL_read(c.ssl.get(), buf, static_cast<int>(len));
  return ::recv(c.fd, buf, len, 0);
}

// GET /healthz over HTTP/1.1, keep-alive; true when the whole answer came.
// The target of a connection's request `i` (from 0).
std::string targetOf(int i) { return i == 0 ? "/healthz" : "/healthz?" + std::to_string(i + 1); }

// GET of target `i` over HTTP/1.1, keep-alive; true when the whole answer
// came.
bool http1Request(Conn& c, int i) {
  if (!sendAll(c, "GET " + targetOf(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
  std::string got;
  char buf[4096];
  for (;;) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) return false;
      size_t want = end + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= want) return got.starts_with("HTTP/1.1 200");
    }
    ssize_t n = recvSome(c, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

// `requests` GETs, one after the other, on a fresh HTTP/2 session; true when
// every stream ended 200.
bool http2Requests(Conn& c, int requests) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name,
                                                           size_t namelen, const uint8_t* value, size_t valuelen,
                                                           uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      static_cast<Conn*>(user)->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    }
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t, uint32_t, void* user) {
    static_cast<Conn*>(user)->streamDone = true;
    return 0;
  });
  nghttp2_session* raw = nullptr;
  nghttp2_session_client_new(&raw, cbs, &c);
  nghttp2_session_callbacks_del(cbs);
  c.h2.reset(raw);
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0);
  auto nv = [](const char* n, const char* v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v)), std::strlen(n), std::strlen(v),
                      NGHTTP2_NV_FLAG_NONE};
  };
  auto flush = [&] {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(raw, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!sendAll(c, std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n)))) return false;
    }
  };
  char buf[16384];
  for (int i = 0; i < requests; ++i) {
    const std::string target = targetOf(i);
    const nghttp2_nv hdrs[] = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", "127.0.0.1"),
                               nv(":path", target.c_str())};
    c.streamDone = false;
    c.status = 0;
    if (nghttp2_submit_request(raw, nullptr, hdrs, 4, nullptr, nullptr) < 0) return false;
    while (!c.streamDone) {
      if (!flush()) return false;
      ssize_t n = recvSome(c, buf, sizeof buf);
      if (n <= 0) return false;
      if (nghttp2_session_mem_recv(raw, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) return false;
    }
    if (c.status != 200) return false;
  }
  // Acknowledgements of what came with the answer (the server's SETTINGS).
  return flush() && c.status == 200;
}

bool open(Conn& c, const Options& o, SSL_CTX* ctx) {
  c.fd = dial(o.port);
  if (c.fd < 0) return false;
  if (ctx) {
    c.ssl.reset(SSL_new(ctx));
    SSL_set_fd(c.ssl.get(), c.fd);
    if (SSL_connect(c.ssl.get()) != 1) return false;
  }
  bool ok = true;
  if (o.kind == "h2") {
    ok = http2Requests(c, o.requests);
  } else {
    for (int i = 0; ok && i < o.requests; ++i) ok = http1Request(c, i);
  }
  ERR_clear_error();
  return ok;
}

int usage() {
  std::fprintf(stderr,
               "usage: idle_tool --pid PID --port PORT --kind plain|h1|h2 [-n 5000] [-t 8] [-r 1] "
               "[--cert C --key K] [--settle 2]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--pid")
      o.pid = std::atoi(v);
    else if (a == "--port")
      o.port = std::atoi(v);
    else if (a == "--kind")
      o.kind = v;
    else if (a == "-n")
      o.connections = std::atoi(v);
    else if (a == "-t")
      o.threads = std::atoi(v);
    else if (a == "-r")
      o.requests = std::atoi(v);
    else if (a == "--settle")
      o.settle = std::atoi(v);
    else if (a == "--cert")
      o.cert = v;
    else if (a == "--key")
      o.key = v;
    else
      return usage();
  }
  const bool tls = o.kind == "h1" || o.kind == "h2";
  if (o.pid <= 0 || o.port <= 0 || o.connections <= 0 || o.threads <= 0 || o.requests <= 0 || (!tls && o.kind != "plain") ||
      (tls && (o.cert.empty() || o.key.empty()))) {
    return usage();
  }

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
  if (tls) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "idle_tool: cannot load the client certificate or key\n");
      return 2;
    }
    static const unsigned char kH2[] = {2, 'h', '2'};
    static const unsigned char kH1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (o.kind == "h2")
      SSL_CTX_set_alpn_protos(ctx.get(), kH2, sizeof kH2);
    else
      SSL_CTX_set_alpn_protos(ctx.get(), kH1, sizeof kH1);
  }

  const Memory before = memoryOf(o.pid);
  if (before.rssKB < 0) {
    std::fprintf(stderr, "idle_tool: no /proc/%d/status\n", o.pid);
    return 2;
  }
  const auto start = Clock::now();
  std::vector<std::unique_ptr<Conn>> conns(static_cast<size_t>(o.connections));
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      for (int i; (i = next++) < o.connections;) {
        auto c = std::make_unique<Conn>();
        if (!open(*c, o, ctx.get())) failed++;
        conns[static_cast<size_t>(i)] = std::move(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double opening = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(o.settle));
  const Memory after = memoryOf(o.pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const int ok = o.connections - failed.load();
  std::printf("kind %s\n", o.kind.c_str());
  std::printf("connections %d (failed %d), opened in %.1f s\n", ok, failed.load(), opening);
  std::printf("rss_before_kb %ld\nrss_after_kb %ld\n", before.rssKB, after.rssKB);
  std::printf("per_connection_kb %.1f\n", ok > 0 ? double(after.rssKB - before.rssKB) / ok : 0.0);
  std::printf("anon_per_connection_kb %.1f\n", ok > 0 ? double(after.anonKB - before.anonKB) / ok : 0.0);
  if (elapsed >= 55) std::fprintf(stderr, "idle_tool: took %.0f s, near the server's 60 s idle limit\n", elapsed);
  return failed.load() == 0 ? 0 : 1;
}
