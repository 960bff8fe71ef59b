// Many slow PUT clients at once, for the flood figures of bench/slowput.sh:
//
//   slowput_tool --port P --pid PID [--h2 --cert C --key K --cacert CA]
//                [-n CLIENTS=10000] [-d SECONDS=10] [--hosts H=1000]
//
// Each client PUTs {"target_version": "slow-<i>"} to host bench<i % H> (the
// serials of gen_inventory_tool), its headers at once and its body in five
// pieces spread over -d seconds, each at a time of its own; then it waits for
// the answer. Over HTTP/1.1 (plaintext, the default) every client has a
// connection of its own; with --h2 (TLS with a client certificate) the
// clients are streams, 250 to a connection. One epoll loop drives them all.
// Meanwhile a thread checks GET /healthz every 20 ms on a kept-alive
// connection of its own, and another reads the server's thread count and
// resident memory from /proc/PID/status every 100 ms.
//
// At the end it prints the answers by status, the health check's latency
// (p50, p99, max), and the most threads and memory seen beside the figures
// before the flood. With --inventory FILE it then checks the inventory file:
// a host that was answered 200 must hold the version of one of its PUTs that
// was answered 200 (the last saved; or of one left unanswered, whose save may
// have finished after its client gave up), and no host may hold the version
// of a PUT that was shed or refused. Exit status 1 when that check fails or
// no PUT was answered 200.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "korvane/inventory.h"
#include "lib/fs.h"

namespace {

using Clock = std::chrono::steady_clock;
// The body is cut by count, not by content: dueBytes() releases this many equal shares, and each
// Put carries one due time per share.
constexpr int kPieces = 5;
// Decides how many connections runHTTP2 opens: 10000 clients make 40. nghttp2 itself holds back
// requests beyond the concurrent streams the server permits.
constexpr int kStreamsPerConnection = 250;

struct Options {
  int port = 0;
  int pid = 0;
  bool h2 = false;
  std::string cert, key, cacert, inventory;
  int clients = 10000;
  int seconds = 10;
  int hosts = 1000;
};

// One client's PUT: what it sends and when, and what it got.
struct Put {
  std::string head;  // HTTP/1.1 only
  std::string body;
  // Body bytes handed on so far, by send() or by feedBody. It grows only by what was accepted, so
  // the remainder is offered again on a later pass.
  size_t sent = 0;
  // Must be in ascending order, because dueBytes() stops at the first time still ahead; main sorts
  // the times before filling this.
  Clock::time_point due[kPieces];  // when each piece may go
  int status = 0;                  // 0: no answer (yet)
  bool done = false;
  // Also set when a stream closes without ever having brought a status.
  bool reset = false;  // HTTP/2: the stream was reset (REFUSED_STREAM or other)
  std::string in;      // HTTP/1.1: the answer so far
  int fd = -1;         // HTTP/1.1: its connection
  int32_t stream = 0;  // HTTP/2: its stream

  // Body bytes that may have gone by `now`.
  size_t dueBytes(Clock::time_point now) const {
    // Counts the pieces whose time has come and rounds their share down. For a 28-byte body, two
    // pieces due give 28 * 2 / 5 = 11 bytes; all five give exactly 28, so rounding loses nothing
    // at the end.
    int n = 0;
    while (n < kPieces && due[n] <= now) ++n;
    return body.size() * static_cast<size_t>(n) / kPieces;
  }
};

// Connects to the loopback address while still blocking, so the caller gets a connected socket or
// -1. The caller owns the descriptor and closes it.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Without this the kernel could hold a small body piece back until earlier data is acknowledged,
  // which would blur the times the pieces are meant to go out.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Keeps the descriptor's other flags. Call it only after the connect or the TLS handshake, both of
// which rely on blocking.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// --- the server's figures ---------------------------------------------------

struct ProcFigures {
  int threads = 0;
  long rssKiB = 0;
};

// When the process has gone the file does not open, the loop reads nothing and both figures stay
// 0.
ProcFigures readProc(int pid) {
  ProcFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The offsets 8 and 6 are the lengths of the two labels; atoi and atol skip the blanks that
    // follow them and stop at the unit.
    if (line.starts_with("Threads:")) f.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) f.rssKiB = std::atol(line.c_str() + 6);
  }
  return f;
}

// --- TLS --------------------------------------------------------------------

SSL_CTX* makeContext(const Options& o, bool h2) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(ctx, o.cacert.c_str(), nullptr) != 1) {
    std::fprintf(stderr, "slowput_tool: TLS set-up failed\n");
    std::exit(2);
  }
  // A server certificate that does not chain to the given CA makes the handshake fail, and dialTLS
  // then returns null.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // ALPN lists are names with a length byte in front, not C strings, so the terminating zero is
  // left out of the size: 3 bytes are passed for h2.
  static const unsigned char kH2[] = "\x02h2";
  static const unsigned char kH1[] = "\x08http/1.1";
  if (h2) SSL_CTX_set_alpn_protos(ctx, kH2, sizeof kH2 - 1);
  else SSL_CTX_set_alpn_protos(ctx, kH1, sizeof kH1 - 1);
  // pumpOut needs both modes: SSL_write may report part of the text as taken, and a retry may come
  // from a different address once the string has moved its characters.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// A blocking TLS connection; null when the handshake fails.
SSL* dialTLS(SSL_CTX* ctx, int port, int& fd) {
  fd = connectTo(port);
  if (fd < 0) return nullptr;
  SSL* ssl = SSL_new(ctx);
  // SSL_free does not close a descriptor attached this way, so whoever frees the SSL object closes
  // the socket separately.
  SSL_set_fd(ssl, fd);
  // Chain verification alone would accept a certificate issued for another host; this also
  // requires one that names the address being dialled.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  }
  return ssl;
}

// --- the health check ---------------------------------------------------------

// Checks /healthz every 20 ms over one kept-alive HTTP/1.1 connection (TLS
// when the flood is), reconnecting when it is lost.
class Prober {
 public:
  // Keeps a reference to the options and borrows the context, so both must outlive the prober. A
  // null context means plaintext.
  Prober(const Options& o, SSL_CTX* ctx) : o_(o), ctx_(ctx) {}

  // Runs on a thread of its own until `stop` is set. The clock starts before once(), so a check
  // that has to reconnect includes the connect and handshake in its latency. The pause comes after
  // each check, making the real interval 20 ms plus the check's duration.
  void run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      auto t0 = Clock::now();
      if (once()) {
        std::lock_guard lock(mu_);
        ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      } else {
        // A failed check adds no latency sample, so timeouts show in the failure count and not in
        // the percentiles. The connection is dropped because a late or half-read answer would
        // otherwise be taken for the next check's.
        ++failures_;
        drop();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drop();
  }
  // Hands out a copy made under the lock, so the caller can sort or read it without holding
  // anything.
  std::vector<double> latencies() {
    std::lock_guard lock(mu_);
    return ms_;
  }
  int failures() const { return failures_.load(); }

 private:
  bool once() {
    if (fd_ < 0) {
      if (ctx_) {
        ssl_ = dialTLS(ctx_, o_.port, fd_);
        if (!ssl_) return false;
      } else {
        fd_ = connectTo(o_.port);
        if (fd_ < 0) return false;
      }
      // Limits each wait for data to two seconds. Without it a server that stops answering would
      // block this thread, and main's join with it.
      timeval tv{2, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    static constexpr std::string_view kReq = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (write(kReq) != static_cast<int>(kReq.size())) return false;
    std::string in;
    char buf[1024];
    // Reads up to the expected body, so that nothing of this answer is left on the connection for
    // the next check. An answer with another body never matches and ends as a failure, by timeout
    // or by close.
    while (in.find("\r\n\r\nok\n") == std::string::npos) {
      int n = read(buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return in.starts_with("HTTP/1.1 200");
  }
  int write(std::string_view s) {
    return ssl_ ? SSL_write(ssl_, s.data(), static_cast<int>(s.size()))
                : static_cast<int>(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL));
  }
  int read(char* buf, int n) {
    return ssl_ ? SSL_read(ssl_, buf, n) : static_cast<int>(::recv(fd_, buf, static_cast<size_t>(n), 0));
  }
  // Clearing both members is what makes the next once() dial again.
  void drop() {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const Options& o_;
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  // Guards ms_ alone; failures_ is atomic and is read without it.
  std::mutex mu_;
  std::vector<double> ms_;
  std::atomic<int> failures_{0};
};

// --- HTTP/1.1 clients ---------------------------------------------------------

void readAnswer(Put& p) {
  char buf[4096];
  for (;;) {
    // Drains the socket until it would block, since an answer can arrive in several parts; p.in
    // collects them across calls.
    ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
    if (n > 0) {
      p.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A close or an error ends the client even if no status came; it is then counted among those
    // with no answer.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) p.done = true;
    break;
  }
  size_t end = p.in.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // The status code starts at offset 9, right after "HTTP/1.1 ". It is taken as soon as the
  // headers are complete, before the body is.
  if (p.status == 0) p.status = std::atoi(p.in.c_str() + 9);
  // The answer is whole once the header block, its 4-byte end mark and the announced length are
  // in: headers ending at 60 with a length of 20 need 84 bytes. Without this header, only the
  // server closing the connection finishes the client.
  size_t cl = p.in.find("Content-Length: ");
  if (cl != std::string::npos && cl < end && p.in.size() >= end + 4 + std::stoul(p.in.substr(cl + 16))) {
    p.done = true;
  }
}

void runHTTP1(const Options& o, std::vector<Put>& puts, Clock::time_point until) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < puts.size(); ++i) {
    Put& p = puts[i];
    // Connections are made one after another, but due times count from main's start, so pieces
    // that fall due meanwhile go out together on the first pass below. All sockets stay open until
    // the end, so the process needs a descriptor limit above the number of clients.
    p.fd = connectTo(o.port);
    if (p.fd < 0) {
      p.done = true;
      continue;
    }
    setNonBlocking(p.fd);
    (void)::send(p.fd, p.head.data(), p.head.size(), MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index into `puts`, which finds the client again without a lookup by
    // descriptor.
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p.fd, &ev);
  }
  std::vector<epoll_event> events(1024);
  // Counted anew on each pass; the starting value only lets the loop begin.
  size_t left = puts.size();
  while (left > 0 && Clock::now() < until) {
    auto now = Clock::now();
    left = 0;
    for (Put& p : puts) {
      if (p.done) continue;
      ++left;
      size_t due = p.dueBytes(now);
      if (due > p.sent) {
        // A short or refused send needs no special handling: `sent` advances by what was taken and
        // the next pass offers the rest.
        ssize_t n = ::send(p.fd, p.body.data() + p.sent, due - p.sent, MSG_NOSIGNAL);
        if (n > 0) p.sent += static_cast<size_t>(n);
      }
    }
    // Pieces go out by the clock and not by an event, so the 10 ms limit bounds how long a due
    // piece waits when no answers arrive.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    for (int k = 0; k < n; ++k) {
      Put& p = puts[events[k].data.u64];
      if (p.done) continue;
      readAnswer(p);
      // Epoll is level-triggered here, so a finished socket that the server has closed would be
      // reported again on every wait if it stayed registered.
      if (p.done) ::epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
    }
  }
  for (Put& p : puts) {
    if (p.fd >= 0) ::close(p.fd);
  }
  ::close(ep);
}

// --- HTTP/2 clients -----------------------------------------------------------

struct H2Conn {
  // The connection owns its descriptor, SSL object and session, which runHTTP2 releases at its
  // end; the Put pointers are borrowed from main's vector, which must not be resized meanwhile.
  int fd = -1;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  std::vector<Put*> puts;
  std::string out;  // bytes nghttp2 gave that the socket has not taken yet
  bool dead = false;
};

// nghttp2 calls this when it can send DATA for a stream. It gives out only the bytes already due,
// which is how the slow body is paced over HTTP/2.
ssize_t feedBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* src,
                 void*) {
  Put& p = *static_cast<Put*>(src->ptr);
  size_t due = p.dueBytes(Clock::now());
  if (p.sent == p.body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // Deferring takes the stream out of nghttp2's sending until nghttp2_session_resume_data is
  // called, which runHTTP2's loop does once more bytes are due.
  if (due <= p.sent) return NGHTTP2_ERR_DEFERRED;
  size_t n = std::min(length, due - p.sent);
  std::memcpy(buf, p.body.data() + p.sent, n);
  p.sent += n;
  // Marking the end along with the last bytes spares an extra empty DATA frame.
  if (p.sent == p.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Gives null for a stream that has no Put attached, so the callbacks test the result before using
// it.
Put* putOf(nghttp2_session* s, int32_t id) { return static_cast<Put*>(nghttp2_session_get_stream_user_data(s, id)); }

// Writes until nghttp2 has nothing more to send or the socket would block. Leftover bytes stay in
// c.out, and runHTTP2 calls this on every pass, so there is no need to watch for writability.
void pumpOut(H2Conn& c) {
  for (;;) {
    // New data is fetched only after the old has gone, which keeps the frames in order. It is
    // copied because nghttp2's buffer is valid only until the next mem_send call.
    if (c.out.empty()) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c.session, &data);
      if (n <= 0) return;
      c.out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    int w = SSL_write(c.ssl, c.out.data(), static_cast<int>(c.out.size()));
    if (w <= 0) {
      int err = SSL_get_error(c.ssl, w);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) c.dead = true;
      return;
    }
    c.out.erase(0, static_cast<size_t>(w));
  }
}

// Reads until TLS reports that it would block: OpenSSL may hold decrypted bytes that epoll cannot
// see, and stopping early could leave them unread.
void pumpIn(H2Conn& c) {
  char buf[16384];
  for (;;) {
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n <= 0) {
      int err = SSL_get_error(c.ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) c.dead = true;
      return;
    }
    // This call runs the header and stream-close callbacks, which fill in the Puts. It may also
    // queue replies such as acknowledgements, so the caller runs pumpOut afterwards.
    if (nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
      c.dead = true;
      return;
    }
  }
}

void runHTTP2(const Options& o, std::vector<Put>& puts, Clock::time_point until) {
  SSL_CTX* ctx = makeContext(o, true);
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  // The callbacks are plain C function pointers and capture nothing; they reach their client
  // through the user data given to nghttp2_submit_request.
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void*) -> int {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          if (Put* p = putOf(s, f->hd.stream_id)) {
            p->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
          }
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session* s, int32_t id, uint32_t code, void*) -> int {
        if (Put* p = putOf(s, id)) {
          p->done = true;
          // An answered stream that is then closed with an error code keeps its status and also
          // has `reset` set; main's tally looks at the status first.
          p->reset = code != NGHTTP2_NO_ERROR || p->status == 0;
        }
        return 0;
      });
  // Rounds up, so 251 clients get (251 + 249) / 250 = 2 connections. The vector keeps this size,
  // because each session is given the address of its H2Conn.
  std::vector<H2Conn> conns((puts.size() + kStreamsPerConnection - 1) / kStreamsPerConnection);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < puts.size(); ++i) conns[i / kStreamsPerConnection].puts.push_back(&puts[i]);
  for (size_t k = 0; k < conns.size(); ++k) {
    H2Conn& c = conns[k];
    c.ssl = dialTLS(ctx, o.port, c.fd);
    if (!c.ssl) {
      c.dead = true;
      for (Put* p : c.puts) p->done = true;
      continue;
    }
    setNonBlocking(c.fd);
    nghttp2_session_client_new(&c.session, cbs, &c);
    // This limit applies to streams the server would open, not to the requests submitted below.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, 1);
    for (Put* p : c.puts) {
      // These strings may end with the loop body: with NGHTTP2_NV_FLAG_NONE nghttp2 copies names
      // and values when the request is submitted.
      std::string path = p->head;  // for HTTP/2, head holds the path
      std::string length = std::to_string(p->body.size());
      auto nv = [](std::string_view n, std::string_view v) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE};
      };
      const nghttp2_nv nva[] = {nv(":method", "PUT"), nv(":scheme", "https"), nv(":authority", "127.0.0.1"),
                                nv(":path", path), nv("content-length", length)};
      nghttp2_data_provider prd{};
      prd.source.ptr = p;
      prd.read_callback = feedBody;
      // Only queues the request; its headers leave at the first pumpOut. The last argument
      // attaches the Put to the stream for putOf, and the returned id is kept for resuming the
      // body.
      p->stream = nghttp2_submit_request(c.session, nullptr, nva, 5, &prd, p);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = k;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  std::vector<epoll_event> events(256);
  for (;;) {
    bool all = true;
    for (Put& p : puts) all = all && p.done;
    if (all || Clock::now() >= until) break;
    auto now = Clock::now();
    for (H2Conn& c : conns) {
      if (c.dead) continue;
      for (Put* p : c.puts) {
        // Resumes a stream only when feedBody would have something to give; otherwise it would
        // just be deferred again.
        if (!p->done && p->sent < p->body.size() && p->dueBytes(now) > p->sent) {
          nghttp2_session_resume_data(c.session, p->stream);
        }
      }
      pumpOut(c);
    }
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
    for (int k = 0; k < n; ++k) {
      H2Conn& c = conns[events[k].data.u64];
      if (c.dead) continue;
      pumpIn(c);
      pumpOut(c);
      if (c.dead) {
        // Unanswered clients of a lost connection end with status 0 and `reset` unset, so they
        // count as "none" and checkInventory accepts their version, as the server may have saved
        // it.
        for (Put* p : c.puts) p->done = true;
      }
    }
  }
  for (H2Conn& c : conns) {
    // The session goes first, then the TLS object, then the socket. Each is tested because a
    // connection whose dialling failed has no session.
    if (c.session) nghttp2_session_del(c.session);
    if (c.ssl) SSL_free(c.ssl);
    if (c.fd >= 0) ::close(c.fd);
  }
  nghttp2_session_callbacks_del(cbs);
  SSL_CTX_free(ctx);
  ::close(ep);
}

// See the file comment; returns the number of hosts that break the rule.
int checkInventory(const Options& o, const std::vector<Put>& puts) {
  auto text = lib::readFile(o.inventory);
  // An inventory that cannot be read or decoded counts as one violation, so the tool exits with 1.
  if (!text) {
    std::printf("inventory: %s\n", text.error().message().c_str());
    return 1;
  }
  auto inv = korvane::decodeInventory(*text);
  if (!inv) {
    std::printf("inventory: %s\n", inv.error().message().c_str());
    return 1;
  }
  int violations = 0;
  int checked = 0;
  for (int h = 0; h < o.hosts; ++h) {
    char serial[32];
    // Must match the serial main builds for the request path; host 7 is "bench00000000007".
    std::snprintf(serial, sizeof serial, "bench%011d", h);
    auto it = inv->find(std::string_view(serial));
    if (it == inv->end() || !it->second) continue;
    const std::string& v = it->second->Desired.TargetVersion;
    bool answered = false;
    bool allowed = false;  // the file's version is one its host may hold
    // Visits just the clients that wrote to this host: with 1000 hosts, host 3 was written by
    // clients 3, 1003, 2003 and so on.
    for (size_t i = static_cast<size_t>(h); i < puts.size(); i += static_cast<size_t>(o.hosts)) {
      answered = answered || puts[i].status == 200;
      // Versions are unique to a client, so at most one index matches. A 503, another refusal or a
      // reset stream leaves `allowed` false.
      if (v == "slow-" + std::to_string(i)) allowed = puts[i].status == 200 || (puts[i].status == 0 && !puts[i].reset);
    }
    bool fromFlood = v.starts_with("slow-");
    // Two ways to break the rule: the file holds a flood version that was not accepted for this
    // host, or a PUT was answered 200 and yet the host still holds a version from before the
    // flood.
    if ((fromFlood && !allowed) || (answered && !fromFlood)) {
      if (violations < 5) std::printf("inventory: %s holds \"%s\"\n", serial, v.c_str());
      ++violations;
    }
    ++checked;
  }
  std::printf("inventory: %d hosts checked, %d hold what they should not\n", checked, violations);
  return violations;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advances the loop's own `i`, so the value is not parsed again as an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "slowput_tool: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--h2") o.h2 = true;
    else if (a == "--port") o.port = std::atoi(value().c_str());
    else if (a == "--pid") o.pid = std::atoi(value().c_str());
    else if (a == "--cert") o.cert = value();
    else if (a == "--key") o.key = value();
    else if (a == "--cacert") o.cacert = value();
    else if (a == "--inventory") o.inventory = value();
    else if (a == "-n") o.clients = std::atoi(value().c_str());
    else if (a == "-d") o.seconds = std::atoi(value().c_str());
    else if (a == "--hosts") o.hosts = std::atoi(value().c_str());
    else {
      std::fprintf(stderr, "slowput_tool: unknown argument %s\n", argv[i]);
      std::exit(2);
    }
  }
  // atoi turns text that is not a number into 0, so this test also refuses such values.
  if (o.port <= 0 || o.pid <= 0 || o.clients <= 0 || o.seconds <= 0 || o.hosts <= 0 ||
      (o.h2 && (o.cert.empty() || o.key.empty() || o.cacert.empty()))) {
    std::fprintf(stderr,
                 "usage: slowput_tool --port P --pid PID [--h2 --cert C --key K --cacert CA]\n"
                 "                    [-n CLIENTS] [-d SECONDS] [--hosts H] [--inventory FILE]\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  // The prober speaks HTTP/1.1 even when the flood is HTTP/2, so it needs a context that offers
  // that protocol in ALPN.
  SSL_CTX* probeCtx = o.h2 ? makeContext(o, false) : nullptr;

  std::vector<Put> puts(static_cast<size_t>(o.clients));
  // A fixed seed gives the same piece times on every run with the same number of clients, so runs
  // can be compared.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> at(0.0, 1.0);
  const ProcFigures before = readProc(o.pid);
  const Clock::time_point start = Clock::now();
  const auto span = std::chrono::duration<double>(o.seconds);
  for (int i = 0; i < o.clients; ++i) {
    Put& p = puts[static_cast<size_t>(i)];
    char serial[32];
    std::snprintf(serial, sizeof serial, "bench%011d", i % o.hosts);
    std::string path = std::string("/api/hosts/") + serial + "/desired";
    p.body = "{\"target_version\": \"slow-" + std::to_string(i) + "\"}";
    p.head = o.h2 ? path
                  : "PUT " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Length: " + std::to_string(p.body.size()) +
                        "\r\n\r\n";
    std::vector<double> times(kPieces);
    for (double& t : times) t = at(rng);
    // dueBytes() relies on this order. Raising the last time afterwards keeps it; with -d 10 no
    // body is complete before second 8.
    std::sort(times.begin(), times.end());
    times.back() = std::max(times.back(), 0.8);  // every body is still arriving late in the run
    for (int k = 0; k < kPieces; ++k) {
      p.due[k] = start + std::chrono::duration_cast<Clock::duration>(span * times[static_cast<size_t>(k)]);
    }
  }

  std::atomic<bool> stop{false};
  Prober prober(o, probeCtx);
  std::thread probeThread([&] { prober.run(stop); });
  // Starts from the figures before the flood, so the maximum is never below them even if no sample
  // is taken.
  ProcFigures most = before;
  std::mutex mostMu;
  std::thread sampler([&] {
    while (!stop.load()) {
      ProcFigures f = readProc(o.pid);
      {
        std::lock_guard lock(mostMu);
        most.threads = std::max(most.threads, f.threads);
        most.rssKiB = std::max(most.rssKiB, f.rssKiB);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  // Leaves 45 seconds after the last piece can fall due for answers to arrive; whoever is still
  // waiting then counts as unanswered.
  const Clock::time_point until = start + std::chrono::seconds(o.seconds + 45);
  if (o.h2) runHTTP2(o, puts, until);
  else runHTTP1(o, puts, until);
  // Taken before the joins, so the helper threads' last sleep or check does not lengthen the
  // reported time.
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  probeThread.join();
  sampler.join();
  const ProcFigures after = readProc(o.pid);

  // Each client falls into exactly one of these, so the five counts add up to the number of
  // clients.
  int ok = 0, shed = 0, reset = 0, other = 0, none = 0;
  for (const Put& p : puts) {
    if (p.status == 200) ++ok;
    else if (p.status == 503) ++shed;
    else if (p.status != 0) ++other;
    else if (p.reset) ++reset;
    else ++none;
  }
  std::printf("slowput: %d %s clients, bodies over %d s, %d hosts; done in %.1f s\n", o.clients,
              o.h2 ? "HTTP/2 stream" : "HTTP/1.1 connection", o.seconds, o.hosts, took);
  std::printf("answers: 200 %d, 503 %d, other %d, reset (REFUSED_STREAM and the like) %d, none %d\n", ok, shed, other,
              reset, none);
  std::vector<double> ms = prober.latencies();
  std::printf("healthz: %zu checks, p50 %.2f ms, p99 %.2f ms, max %.2f ms, failures %d\n", ms.size(),
              percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0), prober.failures());
  std::printf("server threads: %d before, %d at most, %d after\n", before.threads, most.threads, after.threads);
  std::printf("server RSS: %.1f MiB before, %.1f MiB at most, %.1f MiB after\n", before.rssKiB / 1024.0,
              most.rssKiB / 1024.0, after.rssKiB / 1024.0);
  int violations = 0;
  if (!o.inventory.empty()) violations = checkInventory(o, puts);
  // Comes after the probe thread was joined, since its last connection used this context.
  if (probeCtx) SSL_CTX_free(probeCtx);
  return ok > 0 && violations == 0 ? 0 : 1;
}
