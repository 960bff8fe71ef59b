// A server-side TLS connection over a beast::tcp_stream that holds nothing
// large while it waits.
//
// The TLS library reads and writes records through a BIO of our own: the
// ciphertext read from the socket lands in a small buffer inside the stream
// (enough for a request or two), and a record-sized one is made only while
// the client sends more than that and dropped once the socket is drained;
// the ciphertext the library writes is kept only until the socket has taken
// it. The library's own record buffers are released between records
// (SSL_MODE_RELEASE_BUFFERS). So a connection waiting for its next request
// holds the TLS state itself and about a kilobyte.
//
// Every read and write goes through the tcp_stream until untimed() is
// called, so the time limits set there (expires_at, expires_after) bound
// them; a limit that passes closes the socket and fails the operation with
// beast::error::timeout. Errors are
// those of Asio's TLS stream: the TLS library's in asio::error::get_ssl_category()
// (the code of the first error queued), asio::error::eof after the peer's
// close_notify, asio::ssl::error::stream_truncated when the connection ends
// without one.
//
// Like any Asio stream: one read-side operation (handshake, read, wait or
// shutdown) and one write at a time, all on the stream's executor;
// handlers never run inside the call that starts them. Destroying the stream
// closes the socket; operations still pending then end with an error.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>

struct ssl_st;           // OpenSSL's SSL
struct ssl_ctx_st;       // OpenSSL's SSL_CTX
struct ossl_lib_ctx_st;  // OpenSSL's OSSL_LIB_CTX

namespace lib::http::detail {

class TLSStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // The server side of a TLS connection of context `ctx` on `tcp`; the
  // stream keeps the context as long as it needs it. When the TLS library
  // cannot make the connection's state, the handshake fails.
  TLSStream(boost::beast::tcp_stream tcp, std::shared_ptr<ssl_ctx_st> ctx);
  ~TLSStream();
  TLSStream(TLSStream&&) noexcept;
  TLSStream& operator=(TLSStream&&) noexcept;

  executor_type get_executor() noexcept;
  next_layer_type& next_layer() noexcept;
  // The TLS library's connection; null when it could not be made.
  ssl_st* native_handle() noexcept;

  // The server handshake; `initial` holds bytes already read from the
  // socket (they are copied). Completes with void(error_code).
  template <class Token>
  auto async_handshake(std::string_view initial, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, std::string_view bytes) {
          startHandshake(bytes, Handler(DropSize<decltype(handler)>{std::move(handler)}));
        },
        token, initial);
  }

  // Reads some plaintext into the first non-empty buffer of `buffers`.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) { startRead(into, Handler(std::move(handler))); }, token,
        firstNonEmpty(buffers));
  }

  // Completes, with 0 bytes, once plaintext can be read without waiting
  // (readNow() then takes it), or when the stream ends or fails; no buffer
  // of the caller's is held meanwhile.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler) { startWait(Handler(std::move(handler))); }, token);
  }

  // Reads plaintext the stream can give without waiting (after
  // async_wait_readable completed): 0 when there is none; `ec` is
  // asio::error::eof after the peer's close_notify, or the failure.
  std::size_t readNow(boost::asio::mutable_buffer into, boost::system::error_code& ec);

  // Writes some of `buffers` (up to kMaxWrite bytes) and completes once
  // their records are on the socket.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const WriteBuffers& from) { startWrite(from, Handler(std::move(handler))); }, token,
        gather(buffers));
  }

  // Sends close_notify and waits for the peer's (or the end of the
  // connection, or the time limit). Completes with void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { startShutdown(Handler(DropSize<decltype(handler)>{std::move(handler)})); }, token);
  }

  // From now on reads and writes wait on the socket itself, past the time
  // limits of the tcp_stream and without what its timed operations cost
  // (about 600 bytes for as long as a read waits, and the instructions of
  // one more composed operation for each write): for a caller that keeps
  // time with timers of its own and ends what waits by closing the socket.
  // A write's records are then handed to the socket at once, and only what
  // it does not take then is kept until it does.
  void untimed() noexcept;

  // Bytes of buffers the stream holds beyond its fixed small one (which
  // takes reads while the client sends little): 0 while it waits for a
  // quiet client.
  std::size_t bufferedCapacity() const noexcept;

  // The most plaintext one write takes.
  static constexpr std::size_t kMaxWrite = 64 * 1024;

 private:
  struct Core;

  // Up to this many buffers of a sequence go into one write.
  static constexpr std::size_t kWriteBuffers = 8;
  struct WriteBuffers {
    std::array<boost::asio::const_buffer, kWriteBuffers> bufs{};
    std::size_t count = 0;
  };

  // A void(error_code) handler seen as a void(error_code, size_t) one.
  template <class H>
  struct DropSize {
    H h;
    void operator()(boost::system::error_code ec, std::size_t) && { std::move(h)(ec); }
  };

  template <class Buffers>
  static boost::asio::mutable_buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return b;
    }
    return {};
  }

  template <class Buffers>
  static WriteBuffers gather(const Buffers& buffers) {
    WriteBuffers w;
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && w.count < kWriteBuffers && total < kMaxWrite; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      w.bufs[w.count++] = b;
      total += b.size();
    }
    return w;
  }

  void startHandshake(std::string_view initial, Handler h);
  void startRead(boost::asio::mutable_buffer into, Handler h);
  void startWait(Handler h);
  void startWrite(const WriteBuffers& from, Handler h);
  void startShutdown(Handler h);

  std::shared_ptr<Core> core_;
};

}  // namespace lib::http::detail
