// A small HTTPS load client that presents a client certificate, for load runs
// against servers that require one:
//
//   load_tool https://127.0.0.1:9500/api/hosts/X --cert C --key K --cacert CA
//             [--h2 | --http1] [-c 64] [-t 4] [-d 10] [-m 10]
//
// It opens -c connections once (a full handshake each, before the clock
// starts) and reuses them for -d seconds: over HTTP/1.1 each connection keeps
// one keep-alive GET in flight; over HTTP/2 (the default) each connection
// keeps -m GETs in flight as concurrent streams. Connections are shared out
// over -t threads, each running its own poll() loop over non-blocking
// sockets. Every response is timed from the moment its request was queued
// until its last byte arrived, into a per-thread vector merged at the end.
// Only responses completed within the duration count; requests still in
// flight at the end are dropped. A response whose status is not 2xx, a reset
// stream and a lost connection each count as an error; a lost connection is
// not replaced.
//
// Output: a header line, then "requests:", "Requests/sec:", "latency p50:"
// and "latency p99:" lines (milliseconds). Exit status 0 when at least one
// response arrived, 1 otherwise, 2 on bad usage.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/result.h"

namespace {

using Clock = std::chrono::steady_clock;
using lib::Result;

// Filled once by parseArgs and then shared read-only: each worker and each Conn holds a reference
// to the same object, so it has to outlive them all.
struct Options {
  // host is the bare name or address used for resolving and the certificate check; authority is
  // the host and port exactly as written in the URL, sent as the Host or :authority header.
  std::string host, port, path, authority;
  std::string cert, key, cacert;
  bool h2 = true;
  int connections = 64;
  int threads = 4;
  int seconds = 10;
  int streams = 10;
};

// ---- RAII handles ----

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without the self check, reset() would close the descriptor that is about to be taken over.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// These deleters hand each C handle back to its library, so the early error returns below release
// whatever was already created.
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct SessionFree {
  void operator()(nghttp2_session* p) const { nghttp2_session_del(p); }
};
struct CallbacksFree {
  void operator()(nghttp2_session_callbacks* p) const { nghttp2_session_callbacks_del(p); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SessionPtr = std::unique_ptr<nghttp2_session, SessionFree>;
using CallbacksPtr = std::unique_ptr<nghttp2_session_callbacks, CallbacksFree>;

// Drains the calling thread's OpenSSL error queue, oldest entry first, into one line joined by ";
// ". An empty queue, as when the failure came from the socket and not from TLS, gives the fixed
// text.
std::string sslErrors() {
  std::string s;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    s += buf;
  }
  return s.empty() ? "unknown TLS error" : s;
}

// ---- Options ----

Result<void> parseURL(std::string_view url, Options& o) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme)) return lib::fail("URL must start with https://");
  url.remove_prefix(scheme.size());
  // With no slash, find returns npos, so the substr below takes the whole rest as host and port,
  // and the path becomes "/".
  size_t slash = url.find('/');
  std::string_view hostport = url.substr(0, slash);
  o.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  o.authority = std::string(hostport);
  // The last colon is the one before the port: [::1]:9500 splits into [::1] and 9500.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    o.host = std::string(hostport);
    o.port = "443";
  } else {
    o.host = std::string(hostport.substr(0, colon));
    o.port = std::string(hostport.substr(colon + 1));
  }
  // getaddrinfo and inet_pton want an IPv6 address without brackets. The authority was saved
  // earlier and keeps them, as the request header needs.
  if (o.host.size() > 2 && o.host.front() == '[' && o.host.back() == ']')
    o.host = o.host.substr(1, o.host.size() - 2);
  if (o.host.empty() || o.port.empty()) return lib::fail("URL needs a host");
  return {};
}

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s URL --cert FILE --key FILE --cacert FILE [--h2|--http1]\n"
               "          [-c CONNECTIONS=64] [-t THREADS=4] [-d SECONDS=10] [-m STREAMS=10]\n"
               "  URL: https://HOST:PORT/PATH; -m: HTTP/2 streams in flight per connection\n",
               argv0);
}

Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  bool haveURL = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Advances the loop's own i, so the value is consumed here and is not seen again as an
    // argument.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return lib::fail(std::string(a) + " needs a value");
      return std::string(argv[++i]);
    };
    // Accepts whole decimal numbers from 1 to 1,000,000. "64x" fails because parsing stops at the
    // x, and a number too big for long is clamped by strtol and then fails the upper bound.
    auto number = [&](int& out) -> Result<void> {
      auto v = value();
      if (!v) return lib::fail(v.error());
      char* end = nullptr;
      long n = std::strtol(v->c_str(), &end, 10);
      if (end == v->c_str() || *end != '\0' || n < 1 || n > 1'000'000)
        return lib::fail(std::string(a) + ": not a positive number: " + *v);
      out = static_cast<int>(n);
      return {};
    };
    Result<void> r;
    if (a == "--h2") {
      o.h2 = true;
    } else if (a == "--http1") {
      o.h2 = false;
    } else if (a == "-c") {
      r = number(o.connections);
    } else if (a == "-t") {
      r = number(o.threads);
    } else if (a == "-d") {
      r = number(o.seconds);
    } else if (a == "-m") {
      r = number(o.streams);
    } else if (a == "--cert" || a == "--key" || a == "--cacert") {
      auto v = value();
      if (!v) return lib::fail(v.error());
      (a == "--cert" ? o.cert : a == "--key" ? o.key : o.cacert) = *v;
    } else if (!a.starts_with("-") && !haveURL) {
      haveURL = true;
      r = parseURL(a, o);
    } else {
      return lib::fail("unknown argument: " + std::string(a));
    }
    if (!r) return lib::fail(r.error());
  }
  if (!haveURL) return lib::fail("no URL given");
  if (o.cert.empty() || o.key.empty() || o.cacert.empty())
    return lib::fail("--cert, --key and --cacert are required");
  // Gives every worker at least one connection to dial: -c 2 -t 4 runs two threads.
  o.threads = std::min(o.threads, o.connections);
  return o;
}

// ---- TLS set-up ----

Result<CtxPtr> makeContext(const Options& o) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return lib::fail(sslErrors());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1 ||
      SSL_CTX_load_verify_locations(ctx.get(), o.cacert.c_str(), nullptr) != 1)
    return lib::fail(sslErrors());
  // Makes the handshake fail unless the server's chain verifies against --cacert; dial adds the
  // check of the name or address.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Every connection makes a full handshake: no session is kept or offered.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  // ALPN lists are length-prefixed names: a byte of 2 and then "h2", a byte of 8 and then
  // "http/1.1". sizeof also counts the literal's closing NUL, hence the - 1 below.
  static const unsigned char h2[] = "\x02h2";
  static const unsigned char h1[] = "\x08http/1.1";
  // Unlike most OpenSSL calls, this one returns 0 on success, so a true result is the failure.
  if (o.h2 ? SSL_CTX_set_alpn_protos(ctx.get(), h2, sizeof h2 - 1)
           : SSL_CTX_set_alpn_protos(ctx.get(), h1, sizeof h1 - 1))
    return lib::fail("setting ALPN failed");
  // Partial writes let flush advance through out_ piece by piece. The moving buffer mode is needed
  // because out_ can grow and be reallocated between a write that had to wait and its retry, which
  // OpenSSL would otherwise reject.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// A blocking TCP connect and TLS handshake; the socket is made non-blocking
// afterwards.
Result<std::pair<Fd, SslPtr>> dial(const Options& o, SSL_CTX* ctx) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res); rc != 0)
    return lib::fail(std::string("resolve: ") + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addrs(res, freeaddrinfo);
  // Uses the first address of the list; if connecting to it fails, the whole dial fails.
  Fd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return lib::fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) != 0)
    return lib::fail(std::string("connect: ") + std::strerror(errno));
  int one = 1;
  // Sends small requests at once; otherwise Nagle's algorithm could hold them back and add to the
  // measured latency.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return lib::fail(sslErrors());
  // Only a scratch buffer to test whether the host parses as an address; in6_addr is large enough
  // for the IPv4 result too.
  in6_addr ip{};
  bool literal = inet_pton(AF_INET, o.host.c_str(), &ip) == 1 || inet_pton(AF_INET6, o.host.c_str(), &ip) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is matched against the certificate's IP entries. A name is matched as a host name
  // and also sent as SNI, which does not allow literal addresses.
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), o.host.c_str());
    X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), 0);
  }
  // The SSL object borrows the descriptor and does not close it; Fd stays the owner.
  SSL_set_fd(ssl.get(), fd.get());
  if (SSL_connect(ssl.get()) != 1) return lib::fail("handshake: " + sslErrors());
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl.get(), &proto, &len);
  std::string_view got(reinterpret_cast<const char*>(proto), len);
  // A server that selects no protocol leaves len at 0 and is refused as well, so a run never mixes
  // protocols.
  if (got != (o.h2 ? "h2" : "http/1.1"))
    return lib::fail("server chose protocol \"" + std::string(got) + "\"");
  // Done last because SSL_connect above is called once and relies on blocking until the handshake
  // ends.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  return std::pair<Fd, SslPtr>(std::move(fd), std::move(ssl));
}

// ---- Connections ----

struct Tally {
  std::vector<double> latencyMs;  // completed within the duration
  // Includes the lost connections; main adds the failed dials on top.
  uint64_t errors = 0;
  uint64_t lost = 0;       // connections that failed during the run
  uint64_t bodyBytes = 0;  // of counted responses
};

// Moves bytes between TLS and a protocol subclass: feed() receives what was read, and the subclass
// queues its output in out_, which flush() writes. Each object is used by a single worker thread.
class Conn {
 public:
  // Keeps references to the options and the tally, which must outlive it, but copies the deadline,
  // so the deadline has to be final before construction.
  Conn(const Options& o, Fd fd, SslPtr ssl, Tally& tally, Clock::time_point deadline)
      : o_(o), fd_(std::move(fd)), ssl_(std::move(ssl)), tally_(tally), deadline_(deadline) {}
  virtual ~Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_.get(); }
  bool alive() const { return alive_; }
  // The unsent part of out_ starts at outOff_. The worker also uses this to decide whether to poll
  // for POLLOUT.
  bool wantWrite() const { return outOff_ < out_.size(); }

  // Queues the first requests; the worker calls flush() right after it.
  virtual void start() = 0;

  // Reads all that is available and hands it to the protocol.
  void onReadable() {
    char buf[16384];
    // Reads until OpenSSL wants more from the socket. Stopping earlier could leave decrypted bytes
    // inside the SSL object, which poll() cannot see, and the connection could stall.
    while (alive_) {
      int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n > 0) {
        if (!feed(std::string_view(buf, static_cast<size_t>(n)))) return lose();
        continue;
      }
      int err = SSL_get_error(ssl_.get(), n);
      if (err == SSL_ERROR_WANT_READ) break;
      if (err == SSL_ERROR_WANT_WRITE) break;  // retried on the next poll round
      return lose();
    }
    // feed() usually queues the next request or protocol replies, so they are sent now without
    // waiting for another poll round.
    flush();
  }

  // Writes as much of the pending output as the socket takes.
  void flush() {
    while (alive_ && wantWrite()) {
      int n = SSL_write(ssl_.get(), out_.data() + outOff_, static_cast<int>(out_.size() - outOff_));
      if (n > 0) {
        outOff_ += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_.get(), n);
      // out_ and outOff_ stay as they are, so the next call resumes there: after 60 of 100 bytes,
      // it offers the remaining 40.
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return;
      return lose();
    }
    if (!wantWrite()) {
      out_.clear();
      outOff_ = 0;
    }
  }

 protected:
  // Takes bytes read from the connection; false on a protocol failure.
  virtual bool feed(std::string_view data) = 0;

  // Called once per finished response or stream. After the deadline it counts nothing, failures
  // included; a failure adds no latency sample.
  void record(Clock::time_point started, bool ok, size_t body) {
    auto now = Clock::now();
    if (now > deadline_) return;
    if (!ok) {
      ++tally_.errors;
      return;
    }
    tally_.latencyMs.push_back(std::chrono::duration<double, std::milli>(now - started).count());
    tally_.bodyBytes += body;
  }
  bool running() const { return Clock::now() < deadline_; }
  // Repeated calls do nothing. A loss before the deadline adds one error however many streams were
  // in flight, and the worker then leaves the connection out of its poll set.
  void lose() {
    if (!alive_) return;
    alive_ = false;
    if (running()) {
      ++tally_.lost;
      ++tally_.errors;
    }
  }

  const Options& o_;
  std::string out_;
  size_t outOff_ = 0;

 private:
  // Declared before ssl_ so that it is destroyed after it: the SSL object is freed while its
  // descriptor is still open.
  Fd fd_;
  SslPtr ssl_;
  Tally& tally_;
  Clock::time_point deadline_;
  bool alive_ = true;
};

// HTTP/1.1: one keep-alive GET in flight at a time.
class Http1Conn final : public Conn {
 public:
  using Conn::Conn;

  // The request text is the same every time, so it is built once and send() only appends it.
  void start() override {
    request_ = "GET " + o_.path + " HTTP/1.1\r\nHost: " + o_.authority + "\r\n\r\n";
    send();
  }

 private:
  // Clears in_, so it may run only once the previous response has been fully dealt with.
  void send() {
    in_.clear();
    started_ = Clock::now();
    out_ += request_;
  }

  // Collects bytes in in_ and parses again from the start on each call. Returning true with the
  // response incomplete means wait for more; false makes onReadable drop the connection.
  bool feed(std::string_view data) override {
    in_.append(data);
    size_t head = in_.find("\r\n\r\n");
    // Waits for the blank line that ends the head, but gives up when 1 MiB has arrived without
    // one.
    if (head == std::string::npos) return in_.size() < (1 << 20);
    // Keeps the last header line's CRLF, which header() uses to find the end of that line.
    std::string_view h(in_.data(), head + 2);
    // Twelve characters are just enough for "HTTP/1.1 200"; the status digits sit at offset 9.
    if (!h.starts_with("HTTP/1.") || h.size() < 12) return false;
    int status = std::atoi(std::string(h.substr(9, 3)).c_str());
    size_t bodyStart = head + 4, bodyLen = 0, total = 0;
    if (auto cl = header(h, "content-length"); !cl.empty()) {
      bodyLen = std::strtoull(std::string(cl).c_str(), nullptr, 10);
      total = bodyStart + bodyLen;
      if (in_.size() < total) return true;
    } else if (header(h, "transfer-encoding").find("chunked") != std::string_view::npos) {
      // Walks the chunks; returns early when they are not all here yet.
      size_t p = bodyStart;
      // For a body of 5, CRLF, hello, CRLF, 0, CRLF, CRLF, counted from bodyStart: the first size
      // line ends at 1, so p becomes 1 + 2 + 5 + 2 = 10. The zero chunk's line ends at 11, where
      // the closing blank line is found, and the response ends at 15.
      for (;;) {
        size_t eol = in_.find("\r\n", p);
        if (eol == std::string::npos) return true;
        size_t n = std::strtoull(in_.c_str() + p, nullptr, 16);
        if (n == 0) {
          size_t end = in_.find("\r\n\r\n", eol);  // optional trailers
          if (end == std::string::npos) {
            if (in_.size() < eol + 4) return true;
            end = eol;
          }
          total = end + 4;
          break;
        }
        p = eol + 2 + n + 2;
        bodyLen += n;
        if (in_.size() < p) return true;
      }
    } else {
      return false;  // a body up to end of connection is of no use here
    }
    if (in_.size() > total) return false;  // nothing was asked for
    record(started_, status >= 200 && status < 300, bodyLen);
    // h points into in_, which send() clears, so this test must come before the next send. The
    // response is already recorded; before the deadline, the close then counts as a lost
    // connection.
    if (header(h, "connection").find("close") != std::string_view::npos) return false;
    if (running()) send();
    return true;
  }

  // The value of header `name` (lower case) in the head `h`, or empty.
  static std::string_view header(std::string_view h, std::string_view name) {
    size_t p = h.find("\r\n");
    // Starts after the status line, and stops when p reaches the final CRLF, which has nothing
    // behind it.
    while (p != std::string_view::npos && p + 2 < h.size()) {
      size_t start = p + 2, end = h.find("\r\n", start);
      std::string_view line = h.substr(start, end - start);
      size_t colon = line.find(':');
      if (colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(),
                     [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); })) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        return v;
      }
      p = end;
    }
    return {};
  }

  std::string request_, in_;
  Clock::time_point started_;
};

// HTTP/2: an nghttp2 client session keeping -m streams in flight.
class H2Conn final : public Conn {
 public:
  H2Conn(const Options& o, Fd fd, SslPtr ssl, Tally& tally, Clock::time_point deadline)
      : Conn(o, std::move(fd), std::move(ssl), tally, deadline), slots_(static_cast<size_t>(o.streams)) {
    nghttp2_session_callbacks* raw = nullptr;
    nghttp2_session_callbacks_new(&raw);
    CallbacksPtr cbs(raw);
    nghttp2_session_callbacks_set_on_header_callback(cbs.get(), onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs.get(), onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs.get(), onClose);
    nghttp2_session* s = nullptr;
    nghttp2_session_client_new(&s, cbs.get(), this);
    session_.reset(s);
    nva_ = {nv(":method", "GET"), nv(":scheme", "https"), nv(":authority", o_.authority),
            nv(":path", o_.path)};
  }

  void start() override {
    // Raises the per-stream window to 16 MiB, and the call for stream 0 below raises the
    // connection's to 1 GiB, so that flow control is unlikely to hold back responses.
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 24}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, iv, 2);
    nghttp2_session_set_local_window_size(session_.get(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
    for (size_t i = 0; i < slots_.size(); ++i) free_.push_back(i);
    submitFree();
    pump();
  }

 private:
  struct Slot {
    Clock::time_point started;
    int status = 0;
    size_t body = 0;
  };

  static nghttp2_nv nv(const char* name, const std::string& value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.c_str())), std::strlen(name), value.size(),
            NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  }

  // Fills every free slot until the deadline. If the server allows fewer streams, nghttp2 holds
  // the surplus requests back, and that wait counts in their latency because started is set here.
  void submitFree() {
    if (!running()) return;
    while (!free_.empty()) {
      size_t i = free_.back();
      free_.pop_back();
      slots_[i] = Slot{Clock::now(), 0, 0};
      // The slot's address becomes the stream's user data, which is why slots_ must never be
      // resized after construction.
      if (nghttp2_submit_request(session_.get(), nullptr, nva_.data(), nva_.size(), nullptr, &slots_[i]) < 0) {
        free_.push_back(i);
        return;
      }
    }
  }

  // Moves what the session has to send into the output buffer.
  void pump() {
    for (;;) {
      const uint8_t* data = nullptr;
      // The returned bytes stay valid only until the next call, so they are copied to out_. Zero
      // means nothing is left to send.
      ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n <= 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }

  bool feed(std::string_view data) override {
    // Runs the callbacks below before it returns. New requests and output wait until afterwards,
    // since nghttp2 does not allow its send functions to be called from a callback.
    ssize_t n = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const uint8_t*>(data.data()),
                                         data.size());
    if (n < 0) return false;
    submitFree();
    pump();
    return true;
  }

  static Slot* slotOf(nghttp2_session* s, int32_t id) {
    return static_cast<Slot*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    // The slot is null for a stream that was not opened by submitFree. An interim 1xx status is
    // overwritten when the final one arrives.
    Slot* slot = slotOf(s, f->hd.stream_id);
    if (slot && namelen == 7 && std::memcmp(name, ":status", 7) == 0)
      slot->status = std::atoi(std::string(reinterpret_cast<const char*>(value), valuelen).c_str());
    return 0;
  }

  static int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t*, size_t len, void*) {
    if (Slot* slot = slotOf(s, id)) slot->body += len;
    return 0;
  }

  // Success needs both a clean close (error 0) and a 2xx status. The slot is freed either way, so
  // a failed stream is replaced by the next submitFree.
  static int onClose(nghttp2_session* s, int32_t id, uint32_t error, void* user) {
    auto* self = static_cast<H2Conn*>(user);
    Slot* slot = slotOf(s, id);
    if (!slot) return 0;
    self->record(slot->started, error == 0 && slot->status >= 200 && slot->status < 300, slot->body);
    // The distance from the start of slots_ gives back the slot's index.
    self->free_.push_back(static_cast<size_t>(slot - self->slots_.data()));
    return 0;
  }

  SessionPtr session_;
  std::vector<Slot> slots_;
  std::vector<size_t> free_;
  std::vector<nghttp2_nv> nva_;
};

// ---- The run ----

struct Shared {
  const Options* o;
  SSL_CTX* ctx;
  std::atomic<int> dialFailures{0};
  Clock::time_point begin, deadline;
};

void worker(Shared& sh, int index, std::barrier<>& ready, std::barrier<>& go, Tally& tally) {
  const Options& o = *sh.o;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::pair<Fd, SslPtr>> dialed;
  // Deals connections out in strides: with -c 10 -t 4, worker 1 dials numbers 1, 5 and 9, and
  // worker 3 dials 3 and 7.
  for (int i = index; i < o.connections; i += o.threads) {
    auto d = dial(o, sh.ctx);
    if (!d) {
      // Only the first failure across all threads is printed, so a server that is down does not
      // flood stderr; each one is still counted.
      if (sh.dialFailures.fetch_add(1) == 0) std::fprintf(stderr, "load_tool: %s\n", d.error().message().c_str());
      continue;
    }
    dialed.push_back(std::move(*d));
  }
  ready.arrive_and_wait();  // all handshakes done: the main thread sets the clock
  go.arrive_and_wait();
  // The Conn objects are built only now because they copy the deadline, which is not set until
  // main passes the go barrier.
  for (auto& [fd, ssl] : dialed) {
    if (o.h2)
      conns.push_back(std::make_unique<H2Conn>(o, std::move(fd), std::move(ssl), tally, sh.deadline));
    else
      conns.push_back(std::make_unique<Http1Conn>(o, std::move(fd), std::move(ssl), tally, sh.deadline));
  }
  // Room for 1,048,576 samples, so that the vector does not reallocate during the run until it
  // outgrows that.
  tally.latencyMs.reserve(1 << 20);
  for (auto& c : conns) {
    c->start();
    c->flush();
  }
  std::vector<pollfd> fds;
  std::vector<Conn*> byIndex;
  for (;;) {
    auto now = Clock::now();
    if (now >= sh.deadline) break;
    fds.clear();
    byIndex.clear();
    for (auto& c : conns) {
      if (!c->alive()) continue;
      // POLLOUT is requested only while output is pending; an idle socket is nearly always
      // writable, and poll() would return at once and spin.
      fds.push_back({c->fd(), static_cast<short>(POLLIN | (c->wantWrite() ? POLLOUT : 0)), 0});
      // Kept in step with fds, so index i names the same connection in both; dead connections are
      // in neither.
      byIndex.push_back(c.get());
    }
    if (fds.empty()) break;
    // The cast rounds down, so with 0.4 ms left the timeout would be 0 and the loop would spin;
    // the + 1 makes it 1 ms. The wait is also capped at 100 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sh.deadline - now).count() + 1;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents & POLLOUT) byIndex[i]->flush();
      // Errors and hang-ups go through the read path too, where SSL_read delivers any remaining
      // data or reports the failure that marks the connection lost.
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) byIndex[i]->onReadable();
    }
  }
}

// Picks the sample nearest to rank q * (size - 1): for 10 samples, q = 0.99 gives 8.91, which
// rounds to index 9, the largest. It partly reorders v, which does not disturb a later call.
double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseArgs(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "load_tool: %s\n", parsed.error().message().c_str());
    usage(argv[0]);
    return 2;
  }
  const Options& o = *parsed;
  auto ctx = makeContext(o);
  if (!ctx) {
    std::fprintf(stderr, "load_tool: %s\n", ctx.error().message().c_str());
    return 1;
  }
  Shared sh;
  sh.o = &o;
  sh.ctx = ctx->get();
  // One place per worker plus one for main, so neither barrier opens until main arrives as well.
  std::barrier<> ready(o.threads + 1), go(o.threads + 1);
  // Sized before any thread starts, so the references handed to the workers stay valid.
  std::vector<Tally> tallies(static_cast<size_t>(o.threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i)
    threads.emplace_back(worker, std::ref(sh), i, std::ref(ready), std::ref(go), std::ref(tallies[static_cast<size_t>(i)]));
  ready.arrive_and_wait();
  // Every worker is now waiting at go, so handshake time stays out of the measured period.
  sh.begin = Clock::now();
  sh.deadline = sh.begin + std::chrono::seconds(o.seconds);
  go.arrive_and_wait();
  for (auto& t : threads) t.join();

  std::vector<double> all;
  uint64_t errors = 0, lost = 0, bytes = 0;
  for (auto& t : tallies) {
    // Percentiles cannot be combined from per-thread results, so all the samples are gathered
    // first.
    all.insert(all.end(), t.latencyMs.begin(), t.latencyMs.end());
    errors += t.errors;
    lost += t.lost;
    bytes += t.bodyBytes;
  }
  int failed = sh.dialFailures.load();
  errors += static_cast<uint64_t>(failed);
  // The rate is based on the configured duration, even if the workers stopped early because every
  // connection was lost.
  double secs = std::chrono::duration<double>(sh.deadline - sh.begin).count();
  size_t count = all.size();
  std::printf("load_tool: %s, %d connections (%d failed to connect)%s, %d threads, %d s, %s\n",
              o.h2 ? "h2" : "http/1.1", o.connections, failed,
              o.h2 ? (" x " + std::to_string(o.streams) + " streams").c_str() : "", o.threads, o.seconds,
              o.path.c_str());
  std::printf("requests:     %zu (errors %llu, connections lost %llu, %.0f body bytes each)\n", count,
              static_cast<unsigned long long>(errors), static_cast<unsigned long long>(lost),
              count ? static_cast<double>(bytes) / static_cast<double>(count) : 0.0);
  std::printf("Requests/sec: %.2f\n", static_cast<double>(count) / secs);
  double p50 = percentile(all, 0.50), p99 = percentile(all, 0.99);
  std::printf("latency p50:  %.3f ms\nlatency p99:  %.3f ms\n", p50, p99);
  return count > 0 ? 0 : 1;
}
