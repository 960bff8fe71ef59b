// The TLS stream's engine: OpenSSL over a BIO that reads from and writes to
// buffers of the stream, and the operations that move ciphertext between
// those buffers and the socket as OpenSSL asks.
//
// The stream's state holds one read-side operation and one write, and each
// is lent to the socket operation it waits on (or to the write it waits
// for): that socket operation, owned by the event loop, holds the state, and
// should the loop drop it without running it, the operation's handler goes
// with it, so nothing outlives the loop's pending work in a cycle through a
// handler that holds the stream. The state outlives the stream object while
// an operation is pending.
//
// Once the caller keeps its own time (untimed()), the ciphertext of a TLS
// call is written into a buffer of the thread and handed to the socket at
// once, without waiting; only what the socket does not take then is kept,
// and written as the socket allows.
#include "lib/http/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace lib::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Ciphertext reads go here while the client sends little at a time: a
// request or two in their records.
constexpr size_t kSmallRead = 512;
// ...and here, made on demand, while it sends more: a whole record and then
// some.
constexpr size_t kBigRead = 17 * 1024;
// Small pieces of one write are copied together into one record, up to this
// much.
constexpr size_t kCoalesce = 16 * 1024;

// The ciphertext of the TLS call in progress on this thread, while it goes
// straight to the socket; empty between calls.
std::string& threadCiphertext() {
  thread_local std::string buf;
  return buf;
}

// Writes what the socket takes of [data, data + len) without waiting: the
// bytes taken, 0 when it takes none now or has failed (the write that
// waits for the socket then reports the failure).
size_t sendNow(int fd, const char* data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    const ssize_t n = ::send(fd, data + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return sent;
}

}  // namespace

struct TLSStream::Core {
  Core(boost::beast::tcp_stream t, std::shared_ptr<ssl_ctx_st> c) : tcp(std::move(t)), ctx(std::move(c)) {}
  ~Core() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  enum class Kind : unsigned char { kHandshake, kRead, kWait, kWrite, kShutdown };
  // One operation; `handler` is set while it is in progress. (What it reads
  // into or writes from is the stream's: readInto, writeFrom.)
  struct Op {
    // Asio's any_completion_handler of this version must not be
    // move-assigned (it would wrap itself), so it is only ever emplaced.
    std::optional<Handler> handler;
    // After the flush it waits for: complete with `ec` and `n`
    // (completeAfterFlush), or make the TLS call again.
    error_code ec;
    size_t n = 0;
    Kind kind = Kind::kRead;
    // Set once the operation has waited on the socket: it may then complete
    // directly, since it runs in a handler already.
    bool async = false;
    bool waitsFlush = false;  // parked until the write in progress is done
    bool completeAfterFlush = false;
  };

  // What the TLS call of an operation gave.
  struct Step {
    int ret = 0;  // the call's return value
    size_t n = 0;
  };

  // An operation lent to a pending socket operation, or (op null) the
  // operations waiting for the socket write in progress. Dropped unrun,
  // it drops their handlers.
  class Lent {
   public:
    Lent(std::shared_ptr<Core> c, Op* o) : core_(std::move(c)), op_(o) {}
    Lent(Lent&& o) noexcept : core_(std::move(o.core_)), op_(o.op_), armed_(std::exchange(o.armed_, false)) {}
    Lent& operator=(Lent&&) = delete;
    ~Lent() {
      if (!armed_ || !core_) return;
      if (op_) {
        core_->drop(*op_);
        return;
      }
      if (core_->reader.waitsFlush) core_->drop(core_->reader);
      if (core_->writer.waitsFlush) core_->drop(core_->writer);
    }
    // The socket operation has completed: the operations are the state's
    // again.
    const std::shared_ptr<Core>& back() {
      armed_ = false;
      return core_;
    }

   private:
    std::shared_ptr<Core> core_;
    Op* op_;
    bool armed_ = true;
  };

  // --- the operations ---

  // Takes `h` into the slot of its kind and starts it.
  static void begin(const std::shared_ptr<Core>& self, Kind kind, Handler h, asio::mutable_buffer into = {},
                    const WriteBuffers* from = nullptr) {
    Core& c = *self;
    Op& op = kind == Kind::kWrite ? c.writer : c.reader;
    op.kind = kind;
    op.handler.emplace(std::move(h));
    if (kind == Kind::kRead) c.readInto = into;
    if (from) {
      c.writeFrom = from;
      c.writeRetry.reset();
    }
    op.async = op.waitsFlush = op.completeAfterFlush = false;
    op.ec = {};
    op.n = 0;
    if (!c.ssl) return c.finish(self, op, make_error_code(asio::ssl::error::unspecified_system_error), 0);
    // A read that can only ask for more ciphertext goes to the socket first,
    // sparing a TLS call that could only fail.
    if ((kind == Kind::kRead && into.size() > 0) || kind == Kind::kWait) {
      if (c.mustRead()) return readCiphertext(self, op);
    }
    advance(self, op);
    if (!from) return;
    // The caller's buffers last only as long as this call: a write that is
    // to make its TLS call again later keeps a copy of them.
    if (c.writer.handler && !c.writer.completeAfterFlush) {
      c.writeRetry = std::make_unique<WriteBuffers>(*from);
      c.writeFrom = c.writeRetry.get();
    } else {
      c.writeFrom = nullptr;
    }
  }

  // Makes the operation's TLS call and does what it asks for next.
  static void advance(const std::shared_ptr<Core>& self, Op& op) {
    Core& c = *self;
    if (op.kind == Kind::kWrite && c.writeError) return c.finish(self, op, c.writeError, 0);
    // The queue is clear before each call and after each failure, so the
    // error a failure reports is its own. Clearing an empty queue costs more
    // than looking at it.
    if (ERR_peek_error() != 0) ERR_clear_error();
    Step s = c.call(op);
    c.sendCiphertext();
    const int sslError = s.ret > 0 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, s.ret);
    unsigned long queued = 0;
    if (sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL) {
      c.failed = true;
      queued = ERR_get_error();
      ERR_clear_error();
    }
    switch (sslError) {
      case SSL_ERROR_NONE:
        return c.done(self, op, {}, s.n);
      case SSL_ERROR_WANT_READ:
        if (!c.out.empty()) return waitFlush(self, op);
        // A write that would need a read: renegotiation, which is refused.
        if (op.kind == Kind::kWrite) return c.finish(self, op, make_error_code(asio::error::operation_not_supported), 0);
        return readCiphertext(self, op);
      case SSL_ERROR_WANT_WRITE:  // the BIO takes every write; harmless
        return waitFlush(self, op);
      case SSL_ERROR_ZERO_RETURN:
        return c.done(self, op, asio::error::eof, 0);
      case SSL_ERROR_SSL:
        return c.done(self, op,
                      queued != 0 ? error_code(static_cast<int>(queued), asio::error::get_ssl_category())
                                  : make_error_code(asio::ssl::error::unexpected_result),
                      0);
      case SSL_ERROR_SYSCALL:
        return c.done(self, op,
                      queued != 0 ? error_code(static_cast<int>(queued), asio::error::get_ssl_category())
                                  : make_error_code(asio::ssl::error::unspecified_system_error),
                      0);
      default:
        return c.done(self, op, make_error_code(asio::ssl::error::unexpected_result), 0);
    }
  }

  // The TLS call of `op`.
  Step call(Op& op) {
    Step s;
    switch (op.kind) {
      case Kind::kHandshake:
        s.ret = SSL_do_handshake(ssl);
        break;
      case Kind::kRead:
        if (readInto.size() == 0) {
          s.ret = 1;
          break;
        }
        s.ret = SSL_read_ex(ssl, readInto.data(), readInto.size(), &s.n);
        break;
      case Kind::kWait: {
        // A record's plaintext stays with the library once peeked at, for
        // readNow() to take.
        unsigned char first = 0;
        size_t peeked = 0;
        s.ret = SSL_peek_ex(ssl, &first, 1, &peeked);
        break;
      }
      case Kind::kWrite:
        s = writeAll(*writeFrom);
        break;
      case Kind::kShutdown:
        // The first call sends close_notify; the second waits for the peer's.
        s.ret = SSL_shutdown(ssl);
        if (s.ret == 0) s.ret = SSL_shutdown(ssl);
        break;
    }
    return s;
  }

  // Encrypts the buffers, small neighbours copied into one record. The BIO
  // takes every byte, so each call succeeds whole or fails.
  Step writeAll(const WriteBuffers& from) {
    thread_local std::array<char, kCoalesce> joined;
    Step s;
    s.ret = 1;
    size_t pending = 0;  // bytes in `joined`
    auto put = [&](const void* data, size_t len) {
      size_t written = 0;
      if (SSL_write_ex(ssl, data, len, &written) != 1) {
        s.ret = 0;
        return false;
      }
      return true;
    };
    for (size_t i = 0; i < from.count && s.n < kMaxWrite; ++i) {
      const auto& b = from.bufs[i];
      const size_t take = std::min(b.size(), kMaxWrite - s.n);
      if (pending + take <= kCoalesce && (from.count > 1 || pending > 0)) {
        std::memcpy(joined.data() + pending, b.data(), take);
        pending += take;
      } else {
        if (pending > 0 && !put(joined.data(), pending)) return s;
        pending = 0;
        if (!put(b.data(), take)) return s;
      }
      s.n += take;
    }
    if (pending > 0 && !put(joined.data(), pending)) return s;
    return s;
  }

  // The TLS call is done (or failed with `ec`); its records, alerts
  // included, go out before the operation completes.
  void done(const std::shared_ptr<Core>& self, Op& op, error_code ec, size_t n) {
    if (out.empty()) return finish(self, op, ec, n);
    op.completeAfterFlush = true;
    op.ec = ec;
    op.n = n;
    waitFlush(self, op);
  }

  // Whether a read can only ask for more ciphertext: none is in hand or
  // inside the TLS library, nothing waits to be written, and the connection
  // is established and open.
  bool mustRead() const {
    return inPos == inEnd && out.empty() && !failed && SSL_is_init_finished(ssl) && SSL_get_shutdown(ssl) == 0 &&
           SSL_has_pending(ssl) == 0;
  }

  // Reads ciphertext from the socket for `op`, then makes its call again.
  static void readCiphertext(const std::shared_ptr<Core>& self, Op& op) {
    Core& c = *self;
    c.inPos = c.inEnd = 0;
    // The last read left the socket drained: back to the small buffer.
    if (c.big && !c.lastReadFilled) c.big.reset();
    char* buf = c.big ? c.big.get() : c.small.data();
    const size_t size = c.big ? kBigRead : kSmallRead;
    auto onRead = [lent = Lent(self, &op), buf, size](error_code ec, size_t n) mutable {
      const std::shared_ptr<Core>& core = lent.back();
      Core& k = *core;
      k.reader.async = true;
      if (ec) {
        if (ec == asio::error::eof) ec = k.eofError();
        return k.finish(core, k.reader, ec, 0);
      }
      k.inData = buf;
      k.inPos = 0;
      k.inEnd = n;
      k.lastReadFilled = n == size;
      // The client sends more than the small buffer holds: the next read
      // takes a record's worth.
      if (!k.big && k.lastReadFilled) k.big = std::make_unique_for_overwrite<char[]>(kBigRead);
      advance(core, k.reader);
    };
    if (c.untimed) {
      c.tcp.socket().async_read_some(asio::buffer(buf, size), std::move(onRead));
    } else {
      c.tcp.async_read_some(asio::buffer(buf, size), std::move(onRead));
    }
  }

  // The socket ended: cleanly after the peer's close_notify, else cut short.
  error_code eofError() const {
    if (out.empty() && (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
    return asio::ssl::error::stream_truncated;
  }

  // Where the BIO puts the ciphertext of the TLS call in progress: straight
  // for the socket, when nothing written before waits for it (and the
  // caller keeps its own time), else after what waits.
  std::string& ciphertextTo() {
    return untimed && !flushing && out.empty() ? threadCiphertext() : out;
  }

  // Hands the ciphertext of the call just made to the socket; what it does
  // not take at once waits in `out`.
  void sendCiphertext() {
    std::string& fresh = threadCiphertext();
    if (fresh.empty()) return;
    const size_t sent = writeError ? 0 : sendNow(tcp.socket().native_handle(), fresh.data(), fresh.size());
    if (sent < fresh.size()) out.append(fresh, sent);
    fresh.clear();
  }

  // Parks `op` until what has been written so far is on the socket.
  static void waitFlush(const std::shared_ptr<Core>& self, Op& op) {
    Core& c = *self;
    op.waitsFlush = true;
    if (!c.firstWaiting) c.firstWaiting = &op;
    if (!c.flushing) startFlush(self);
  }

  static void startFlush(const std::shared_ptr<Core>& self) {
    Core& c = *self;
    c.sending.swap(c.out);
    c.flushing = true;
    auto onWritten = [lent = Lent(self, nullptr)](error_code ec, size_t) mutable {
      const std::shared_ptr<Core>& core = lent.back();
      Core& k = *core;
      k.flushing = false;
      std::string().swap(k.sending);  // nothing kept while idle
      if (ec && !k.writeError) k.writeError = ec;
      if (!ec && !k.out.empty()) return startFlush(core);  // the waiters wait on
      // The waiters in the order they came; one may wait again (for a flush
      // of its own) while the other is looked at.
      Op* first = k.firstWaiting;
      k.firstWaiting = nullptr;
      Op* second = first == &k.reader ? &k.writer : &k.reader;
      const bool firstWaits = first && first->waitsFlush;
      const bool secondWaits = first && second->waitsFlush;
      if (first) first->waitsFlush = second->waitsFlush = false;
      if (firstWaits) k.afterFlush(core, *first, ec);
      if (secondWaits) k.afterFlush(core, *second, ec);
    };
    if (c.untimed) {
      asio::async_write(c.tcp.socket(), asio::buffer(c.sending), std::move(onWritten));
    } else {
      asio::async_write(c.tcp, asio::buffer(c.sending), std::move(onWritten));
    }
  }

  // `op` waited for a flush that ended with `ec`.
  void afterFlush(const std::shared_ptr<Core>& self, Op& op, error_code ec) {
    op.async = true;
    if (op.completeAfterFlush) {
      // A failure's alert is sent on a best-effort basis; the failure is
      // what the operation reports.
      const error_code result = op.ec ? op.ec : ec;
      finish(self, op, result, result ? 0 : op.n);
    } else if (ec) {
      finish(self, op, ec, 0);
    } else {
      advance(self, op);
    }
  }

  // Completes `op`: directly when it has waited already, else through the
  // executor, so that a handler never runs inside the call that started it
  // (and, the stream destroyed meanwhile, with the error of an operation
  // the destruction ended). The slot is free before the handler runs.
  void finish(const std::shared_ptr<Core>& self, Op& op, error_code ec, size_t n) {
    Handler h = std::move(*op.handler);
    op.handler.reset();
    if (op.async) {
      std::move(h)(ec, n);
      return;
    }
    asio::post(tcp.get_executor(), [self, h = std::move(h), ec, n]() mutable {
      if (self->orphaned && !ec) return std::move(h)(make_error_code(asio::error::operation_aborted), 0);
      std::move(h)(ec, n);
    });
  }

  // The loop dropped the socket operation `op` was lent to.
  void drop(Op& op) {
    op.waitsFlush = false;
    if (firstWaiting == &op) firstWaiting = nullptr;
    if (!op.handler) return;
    Handler h = std::move(*op.handler);
    op.handler.reset();
  }

  // readNow(): plaintext the library can give without the socket.
  static size_t readNow(const std::shared_ptr<Core>& self, asio::mutable_buffer into, error_code& ec) {
    Core& c = *self;
    ec = {};
    if (!c.ssl || into.size() == 0) return 0;
    if (ERR_peek_error() != 0) ERR_clear_error();
    size_t n = 0;
    const int ret = SSL_read_ex(c.ssl, into.data(), into.size(), &n);
    c.sendCiphertext();
    if (ret <= 0) {
      n = 0;
      const int sslError = SSL_get_error(c.ssl, ret);
      const unsigned long queued = ERR_get_error();
      ERR_clear_error();
      switch (sslError) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
          break;  // nothing to take without the socket
        case SSL_ERROR_ZERO_RETURN:
          ec = asio::error::eof;
          break;
        default:
          c.failed = true;
          ec = queued != 0 ? error_code(static_cast<int>(queued), asio::error::get_ssl_category())
                           : make_error_code(asio::ssl::error::unexpected_result);
      }
    }
    // What the call wrote (an alert) and the socket did not take goes out on
    // its own; a write in progress takes it along when it is done.
    if (!c.out.empty() && !c.flushing && !c.writeError) startFlush(self);
    return n;
  }

  // --- the BIO ---

  static Core* of(BIO* b) { return static_cast<Core*>(BIO_get_data(b)); }

  static int bioRead(BIO* b, char* to, int len) {
    Core& c = *of(b);
    BIO_clear_retry_flags(b);
    const size_t avail = c.inEnd - c.inPos;
    if (avail == 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    const size_t n = std::min(avail, static_cast<size_t>(std::max(len, 0)));
    std::memcpy(to, c.inData + c.inPos, n);
    c.inPos += n;
    return static_cast<int>(n);
  }

  static int bioWrite(BIO* b, const char* from, int len) {
    BIO_clear_retry_flags(b);
    if (len <= 0) return 0;
    of(b)->ciphertextTo().append(from, static_cast<size_t>(len));
    return len;
  }

  static long bioCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;  // written out by the operation that asked for it
      case BIO_CTRL_PENDING:
        return static_cast<long>(of(b)->inEnd - of(b)->inPos);
      case BIO_CTRL_WPENDING:
        return static_cast<long>(of(b)->out.size() + threadCiphertext().size());
      default:
        return 0;
    }
  }

  static int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* bioMethod() {
    static BIO_METHOD* const m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lib::http TLS stream");
      BIO_meth_set_read(bm, bioRead);
      BIO_meth_set_write(bm, bioWrite);
      BIO_meth_set_ctrl(bm, bioCtrl);
      BIO_meth_set_create(bm, bioCreate);
      return bm;
    }();
    return m;
  }

  boost::beast::tcp_stream tcp;
  std::shared_ptr<ssl_ctx_st> ctx;  // goes after `ssl`, which refers to it
  SSL* ssl = nullptr;

  // The read-side operation in progress (handshake, read, wait, shutdown)
  // and the write.
  Op reader;
  Op writer;
  Op* firstWaiting = nullptr;  // the first of them to wait for the flush
  asio::mutable_buffer readInto;          // the read's
  const WriteBuffers* writeFrom = nullptr;  // the write's: the caller's or writeRetry
  std::unique_ptr<WriteBuffers> writeRetry;

  // Ciphertext read and not yet taken by the TLS library: [inPos, inEnd) of
  // inData, which is `small` or `big`.
  std::array<char, kSmallRead> small;
  std::unique_ptr<char[]> big;
  const char* inData = nullptr;
  size_t inPos = 0;
  size_t inEnd = 0;
  bool lastReadFilled = false;  // the last socket read filled its buffer
  bool untimed = false;         // reads and writes wait on the socket itself

  // Ciphertext the library wrote and the socket has not taken: `out`
  // waits, `sending` is on its way.
  std::string out;
  std::string sending;
  bool flushing = false;  // a socket write is in progress
  error_code writeError;  // a write failed: the connection is lost
  bool failed = false;    // a TLS call failed: the library's state is broken
  bool orphaned = false;  // the stream object is gone
};

TLSStream::TLSStream(boost::beast::tcp_stream tcp, std::shared_ptr<ssl_ctx_st> ctx)
    : core_(std::make_shared<Core>(std::move(tcp), std::move(ctx))) {
  SSL* ssl = core_->ctx ? SSL_new(core_->ctx.get()) : nullptr;
  BIO* bio = ssl ? BIO_new(Core::bioMethod()) : nullptr;
  if (!bio) {
    SSL_free(ssl);
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, core_.get());
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // The library's record buffers go back between records.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  core_->ssl = ssl;
}

TLSStream::~TLSStream() {
  if (!core_) return;
  // Pending operations keep the state; the socket closes now, as a socket's
  // would, and they end.
  core_->orphaned = true;
  error_code ignored;
  core_->tcp.socket().close(ignored);
}

TLSStream::TLSStream(TLSStream&&) noexcept = default;

TLSStream& TLSStream::operator=(TLSStream&& o) noexcept {
  if (this != &o) {
    if (core_) {
      core_->orphaned = true;
      error_code ignored;
      core_->tcp.socket().close(ignored);
    }
    core_ = std::move(o.core_);
  }
  return *this;
}

TLSStream::executor_type TLSStream::get_executor() noexcept { return core_->tcp.get_executor(); }

TLSStream::next_layer_type& TLSStream::next_layer() noexcept { return core_->tcp; }

ssl_st* TLSStream::native_handle() noexcept { return core_->ssl; }

std::size_t TLSStream::bufferedCapacity() const noexcept {
  const Core& c = *core_;
  return (c.big ? kBigRead : 0) + c.out.capacity() + c.sending.capacity() -
         2 * std::string().capacity();  // what an empty string holds inline
}

void TLSStream::untimed() noexcept { core_->untimed = true; }

void TLSStream::startHandshake(std::string_view initial, Handler h) {
  Core& c = *core_;
  if (!initial.empty()) {
    // Taken as if read by the first socket read.
    c.big = std::make_unique<char[]>(std::max(kBigRead, initial.size()));
    std::memcpy(c.big.get(), initial.data(), initial.size());
    c.inData = c.big.get();
    c.inPos = 0;
    c.inEnd = initial.size();
    c.lastReadFilled = false;
  }
  Core::begin(core_, Core::Kind::kHandshake, std::move(h));
}

void TLSStream::startRead(asio::mutable_buffer into, Handler h) {
  Core::begin(core_, Core::Kind::kRead, std::move(h), into);
}

void TLSStream::startWait(Handler h) { Core::begin(core_, Core::Kind::kWait, std::move(h)); }

std::size_t TLSStream::readNow(asio::mutable_buffer into, error_code& ec) { return Core::readNow(core_, into, ec); }

void TLSStream::startWrite(const WriteBuffers& from, Handler h) {
  Core::begin(core_, Core::Kind::kWrite, std::move(h), {}, &from);
}

void TLSStream::startShutdown(Handler h) { Core::begin(core_, Core::Kind::kShutdown, std::move(h)); }

}  // namespace lib::http::detail
