// The TLS stream on its own, server side, against an OpenSSL client: bytes
// both ways in every size (through the small buffer, the record-sized one
// and writes over a write's limit, pieces of a buffer sequence), no large
// buffer kept once the client goes quiet, the tcp_stream time limits (and
// reads freed of them), bytes that came while no read was pending, waiting
// for plaintext and then taking it, and how the connection ends
// (close_notify or not, either side first).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "lib/http/connection.h"
#include "tls_test_util.h"

namespace {

using namespace tlstest;
namespace asio = boost::asio;
using boost::system::error_code;
using lib::http::detail::TLSStream;

// One server-side TLS stream on a loop thread of its own, for one client.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctxs = lib::http::detail::newServerContexts(*settingsFor(c.server, {c.adminCA}), 1);
    ASSERT_TRUE(ctxs) << ctxs.error().message();
    ctx = (*ctxs)[0];
    acceptor.open(asio::ip::tcp::v4());
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen();
    loop = std::thread([this] { ioc.run(); });
  }
  void TearDown() override {
    onLoop([this] {
      stream.reset();
      acceptor.close();
    });
    work.reset();
    loop.join();
  }

  // Runs `f` on the loop thread and waits for it.
  template <class F>
  void onLoop(F f) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Connects a client and runs both sides of the handshake; then the
  // stream's reads are `untimed` or not.
  std::unique_ptr<RawTLSClient> connect(bool untimed = false) {
    std::promise<error_code> handshook;
    acceptor.async_accept([this, &handshook](error_code ec, asio::ip::tcp::socket s) {
      if (ec) return handshook.set_value(ec);
      stream.emplace(boost::beast::tcp_stream(std::move(s)), ctx);
      stream->next_layer().expires_after(5s);
      stream->async_handshake(std::string_view(), [&handshook](error_code hec) { handshook.set_value(hec); });
    });
    auto client = std::make_unique<RawTLSClient>(
        acceptor.local_endpoint().port(), ClientOptions{.certFile = c.alice.certFile, .keyFile = c.alice.keyFile});
    auto result = handshook.get_future();
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_TRUE(client->connected());
    onLoop([this, untimed] {
      stream->next_layer().expires_never();
      if (untimed) stream->untimed();
    });
    return client;
  }

  // Echoes what the client sends, each answer written as three pieces of a
  // buffer sequence, until the connection ends; then `ended` gets why.
  void echo() {
    stream->async_read_some(asio::buffer(in), [this](error_code ec, size_t n) {
      if (ec) return ended.set_value(ec);
      const size_t third = n / 3;
      pieces = {asio::const_buffer(in.data(), third), asio::const_buffer(in.data() + third, third),
                asio::const_buffer(in.data() + 2 * third, n - 2 * third)};
      asio::async_write(*stream, pieces, [this](error_code wec, size_t) {
        if (wec) return ended.set_value(wec);
        echo();
      });
    });
  }

  // The stream's extra buffers once it has settled (0 when it holds none).
  size_t settledCapacity() {
    size_t held = 0;
    for (auto deadline = Clock::now() + 2s; Clock::now() < deadline;) {
      onLoop([&] { held = stream->bufferedCapacity(); });
      if (held == 0) break;
      std::this_thread::sleep_for(5ms);
    }
    return held;
  }

  Certs c;
  std::shared_ptr<ssl_ctx_st> ctx;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  asio::ip::tcp::acceptor acceptor{ioc};
  std::thread loop;
  std::optional<TLSStream> stream;
  std::array<char, 96 * 1024> in{};
  std::array<asio::const_buffer, 3> pieces;
  std::promise<error_code> ended;
};

// Timed reads and untimed ones alike.
TEST_F(StreamTest, CarriesBytesOfEverySizeBothWaysAndKeepsNoBufferWhileQuiet) {
  for (bool untimed : {false, true}) {
    SCOPED_TRACE(untimed ? "untimed reads" : "timed reads");
    ended = {};
    auto client = connect(untimed);
    onLoop([this] { echo(); });
    std::mt19937 rng(7);
    // Around the small read buffer, a record, the record-sized buffer and
    // the most one write takes.
    for (size_t size : {1u, 100u, 511u, 512u, 513u, 5000u, 16384u, 17409u, 40000u, 65536u, 90000u}) {
      SCOPED_TRACE(size);
      std::string sent(size, '\0');
      for (char& ch : sent) ch = static_cast<char>(rng());
      ASSERT_TRUE(client->write(sent));
      std::string back = client->read(3000ms, size);
      ASSERT_EQ(back.size(), size);
      EXPECT_EQ(back, sent);
      EXPECT_EQ(settledCapacity(), 0u);
    }
    client->closeNotify();
    auto why = ended.get_future();
    ASSERT_EQ(why.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(why.get(), asio::error::eof);
  }
}

TEST_F(StreamTest, ReadsAndWritesKeepTheTCPStreamsTimeLimit) {
  auto client = connect();
  std::promise<error_code> read;
  auto start = Clock::now();
  onLoop([&] {
    stream->next_layer().expires_after(200ms);
    stream->async_read_some(asio::buffer(in), [&read](error_code ec, size_t) { read.set_value(ec); });
  });
  auto got = read.get_future();
  ASSERT_EQ(got.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(got.get(), boost::beast::error::timeout);
  EXPECT_GE(Clock::now() - start, 150ms);
}

// A caller with timers of its own: reads wait past the tcp_stream's limit,
// through the small buffer and the record-sized one alike.
TEST_F(StreamTest, UntimedReadsWaitPastTheTCPStreamsTimeLimit) {
  auto client = connect();
  std::promise<error_code> read;
  size_t got = 0;
  onLoop([&] {
    stream->untimed();
    stream->next_layer().expires_after(100ms);
    stream->async_read_some(asio::buffer(in), [&](error_code ec, size_t n) {
      got = n;
      read.set_value(ec);
    });
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(client->write("late"));
  auto result = read.get_future();
  ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(std::string(in.data(), got), "late");

  onLoop([this] { echo(); });
  for (size_t size : {100u, 40000u}) {
    SCOPED_TRACE(size);
    std::string sent(size, 'u');
    ASSERT_TRUE(client->write(sent));
    EXPECT_EQ(client->read(3000ms, size), sent);
  }
}

// A client that stops reading holds the server's writes back: they wait,
// the stream keeps no more than about one write's records meanwhile, and
// the bytes all arrive in order once the client reads again. A write that
// waits ends as the time keeper says: at the tcp_stream's limit for timed
// writes, when the caller closes the socket for untimed ones.
TEST_F(StreamTest, WritesToAClientThatDoesNotReadWaitAndEndAsTheirTimeKeeperSays) {
  constexpr size_t kChunk = TLSStream::kMaxWrite;
  constexpr size_t kChunks = 256;  // 16 MB: more than the socket buffers hold
  for (bool untimed : {false, true}) {
    SCOPED_TRACE(untimed ? "untimed" : "timed");
    auto client = connect(untimed);
    // Writes chunk after chunk of one stream of bytes: the stall, then how
    // it ends.
    std::string bytes(kChunk * kChunks, '\0');
    std::mt19937 rng(untimed ? 5 : 3);
    for (char& ch : bytes) ch = static_cast<char>(rng());
    std::atomic<size_t> written{0};
    std::promise<error_code> finished;
    std::function<void()> next = [&] {
      const size_t at = written.load();
      if (at == kChunks) return finished.set_value({});
      asio::async_write(*stream, asio::buffer(bytes.data() + at * kChunk, kChunk), [&](error_code ec, size_t) {
        if (ec) return finished.set_value(ec);
        ++written;
        next();
      });
    };
    // The first round goes to the end; the second one stalls and ends with
    // its time keeper.
    for (bool reads : {true, false}) {
      SCOPED_TRACE(reads ? "the client reads on" : "the client stops reading");
      written = 0;
      finished = {};
      auto end = finished.get_future();
      onLoop([&] {
        if (!reads && !untimed) stream->next_layer().expires_after(1500ms);
        next();
      });
      // Until no write has completed for a while.
      for (size_t seen = SIZE_MAX; seen != written.load();) {
        seen = written.load();
        std::this_thread::sleep_for(200ms);
      }
      ASSERT_LT(written.load(), kChunks);
      EXPECT_EQ(end.wait_for(0s), std::future_status::timeout);
      size_t held = 0;
      onLoop([&] { held = stream->bufferedCapacity(); });
      EXPECT_LE(held, 2 * (kChunk + 4096));
      if (reads) {
        const std::string got = client->read(10s, bytes.size());
        ASSERT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes);  // not EXPECT_EQ: 16 MB would be printed
        ASSERT_EQ(end.wait_for(3s), std::future_status::ready);
        EXPECT_FALSE(end.get());
        continue;
      }
      if (untimed) {
        onLoop([&] {
          error_code ignored;
          stream->next_layer().socket().close(ignored);
        });
      }
      ASSERT_EQ(end.wait_for(3s), std::future_status::ready);
      const error_code ec = end.get();
      EXPECT_TRUE(ec);
      if (!untimed) {
        EXPECT_EQ(ec, boost::beast::error::timeout);
      }
    }
    onLoop([this] { stream.reset(); });
  }
}

// Waiting for plaintext without a buffer: the wait completes only once a
// record is there, readNow() takes what the records hold (0 once they are
// drained, without waiting), and the client's close_notify ends the wait
// with eof.
TEST_F(StreamTest, WaitingForPlaintextThenReadingItNow) {
  for (bool untimed : {false, true}) {
    SCOPED_TRACE(untimed ? "untimed reads" : "timed reads");
    auto client = connect(untimed);
    // Waits on the loop; the future says how the wait ended.
    auto wait = [this] {
      auto done = std::make_shared<std::promise<error_code>>();
      onLoop([&] { stream->async_wait_readable([done](error_code ec, size_t) { done->set_value(ec); }); });
      return done->get_future();
    };
    std::mt19937 rng(11);
    for (size_t size : {1u, 600u, 40000u}) {
      SCOPED_TRACE(size);
      auto ready = wait();
      EXPECT_EQ(ready.wait_for(100ms), std::future_status::timeout);
      EXPECT_EQ(settledCapacity(), 0u);
      std::string sent(size, '\0');
      for (char& ch : sent) ch = static_cast<char>(rng());
      ASSERT_TRUE(client->write(sent));
      std::string got;
      while (got.size() < size) {
        ASSERT_EQ(ready.wait_for(3s), std::future_status::ready);
        ASSERT_FALSE(ready.get());
        // Everything there is without the socket, and then 0.
        size_t took = 0;
        error_code ec;
        onLoop([&] {
          while (size_t n = stream->readNow(asio::buffer(in), ec)) {
            got.append(in.data(), n);
            took += n;
          }
        });
        ASSERT_FALSE(ec);
        EXPECT_GT(took, 0u);
        if (got.size() < size) ready = wait();
      }
      EXPECT_EQ(got, sent);
    }
    auto ready = wait();
    client->closeNotify();
    ASSERT_EQ(ready.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(ready.get(), asio::error::eof);
  }
}

// Bytes that arrived while no read was pending (the loop went on meanwhile)
// are found by the next wait, timed or untimed, without more bytes coming.
TEST_F(StreamTest, BytesThatArrivedWhileNoReadWasPendingAreFound) {
  for (bool untimed : {false, true}) {
    SCOPED_TRACE(untimed ? "untimed reads" : "timed reads");
    auto client = connect(untimed);
    // The first read leaves the small buffer part empty, so the second one
    // waits for a quiet client.
    for (std::string_view sent : {"first", "early"}) {
      SCOPED_TRACE(sent);
      ASSERT_TRUE(client->write(sent));
      std::this_thread::sleep_for(100ms);
      onLoop([] {});  // the loop has looked at its sockets since
      std::promise<error_code> read;
      size_t got = 0;
      onLoop([&] {
        stream->async_read_some(asio::buffer(in), [&](error_code ec, size_t n) {
          got = n;
          read.set_value(ec);
        });
      });
      auto result = read.get_future();
      ASSERT_EQ(result.wait_for(3s), std::future_status::ready);
      EXPECT_FALSE(result.get());
      EXPECT_EQ(std::string_view(in.data(), got), sent);
    }
  }
}

// How the end of the connection shows on the server's read.
TEST_F(StreamTest, AnEndWithoutCloseNotifyIsTruncation) {
  struct Case {
    const char* what;
    bool notify;
    error_code want;
  };
  const Case cases[] = {
      {"close_notify, then the socket closes", true, asio::error::eof},
      {"the socket closes alone", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    ended = {};
    auto client = connect();
    onLoop([this] { echo(); });
    // One round trip, which also takes the session ticket the server sent
    // after the handshake, so that closing does not reset the connection.
    ASSERT_TRUE(client->write("x"));
    EXPECT_EQ(client->read(3000ms, 1), "x");
    if (tc.notify) client->closeNotify();
    client.reset();
    auto why = ended.get_future();
    ASSERT_EQ(why.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(why.get(), tc.want);
  }
}

TEST_F(StreamTest, ShutdownSendsCloseNotifyAndWaitsForTheClients) {
  auto client = connect();
  std::promise<error_code> shut;
  onLoop([&] {
    stream->next_layer().expires_after(3s);
    stream->async_shutdown([&shut](error_code ec) { shut.set_value(ec); });
  });
  client->read(3000ms);  // until the connection ends from the server's side
  EXPECT_TRUE(client->receivedCloseNotify());
  auto done = shut.get_future();
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);  // still waiting for the client's
  client->closeNotify();
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

// A loop destroyed while an operation waits drops the operation unrun and
// its handler with it, and so a stream the handler holds: nothing is left
// in a cycle of stream and handler. A wait for the client's records and a
// write the client does not take alike.
TEST(StreamLifetime, AHandlerHoldingTheStreamGoesWithTheLoopsPendingWork) {
  Certs c;
  auto ctxs = lib::http::detail::newServerContexts(*settingsFor(c.server, {c.adminCA}), 1);
  ASSERT_TRUE(ctxs) << ctxs.error().message();
  const std::string bytes(TLSStream::kMaxWrite, 'w');
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "a write" : "a wait");
    std::weak_ptr<std::optional<TLSStream>> left;
    std::unique_ptr<RawTLSClient> client;
    {
      asio::io_context ioc;
      auto work = asio::make_work_guard(ioc);
      asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
      auto held = std::make_shared<std::optional<TLSStream>>();
      left = held;
      std::promise<error_code> handshook;
      acceptor.async_accept([&](error_code ec, asio::ip::tcp::socket s) {
        if (ec) return handshook.set_value(ec);
        held->emplace(boost::beast::tcp_stream(std::move(s)), (*ctxs)[0]);
        (*held)->async_handshake(std::string_view(), [&handshook](error_code hec) { handshook.set_value(hec); });
      });
      std::thread loop([&ioc] { ioc.run(); });
      client = std::make_unique<RawTLSClient>(
          acceptor.local_endpoint().port(), ClientOptions{.certFile = c.alice.certFile, .keyFile = c.alice.keyFile});
      auto result = handshook.get_future();
      ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
      ASSERT_FALSE(result.get());
      // Writes on until the client's socket takes no more.
      std::function<void(std::shared_ptr<std::optional<TLSStream>>)> writeOn =
          [&](std::shared_ptr<std::optional<TLSStream>> h) {
            TLSStream& s = **h;
            asio::async_write(s, asio::buffer(bytes), [&writeOn, h = std::move(h)](error_code ec, size_t) mutable {
              if (!ec) writeOn(std::move(h));
            });
          };
      asio::post(ioc, [&, h = std::move(held)]() mutable {
        (*h)->untimed();
        if (writing) return writeOn(std::move(h));
        TLSStream& s = **h;
        s.async_wait_readable([h = std::move(h)](error_code, size_t) {});
      });
      std::this_thread::sleep_for(writing ? 1s : 100ms);
      ioc.stop();
      loop.join();
      EXPECT_FALSE(left.expired());  // held by the pending operation
    }
    EXPECT_TRUE(left.expired());
  }
}

}  // namespace
