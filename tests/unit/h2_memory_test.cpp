// The HTTP/2 session's allocator: the frame buffer and the stream table
// nghttp2 makes with the session live in pages that are resident only once
// written and are given back while the session is idle (the table only
// while it holds nothing), and a session on it goes on working after that;
// everything else is plain heap memory that idleness leaves alone.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/http/h2_memory.h"

namespace {

using lib::http::detail::H2Memory;

// How many pages of [p, p + n) are resident; `p` is page-aligned.
size_t residentPages(void* p, size_t n) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v((n + page - 1) / page);
  EXPECT_EQ(::mincore(p, n, v.data()), 0);
  size_t resident = 0;
  for (unsigned char b : v) resident += b & 1;
  return resident;
}

TEST(H2Memory, SessionFrameBufferIsPagedAndGivenBackWhileIdle) {
  H2Memory m;
  nghttp2_mem* mem = m.mem();
  constexpr size_t kFrame = 16394;
  auto* frame = static_cast<char*>(mem->malloc(kFrame, mem->mem_user_data));
  auto* small = static_cast<char*>(mem->malloc(64, mem->mem_user_data));
  m.sessionMade();
  auto* later = static_cast<char*>(mem->malloc(2 * kFrame, mem->mem_user_data));
  ASSERT_TRUE(frame && small && later);

  EXPECT_EQ(residentPages(frame, kFrame), 0u);  // nothing written yet
  std::memset(frame, 'f', 100);
  EXPECT_EQ(residentPages(frame, kFrame), 1u);  // only what was written
  std::memset(frame, 'f', kFrame);
  std::memset(small, 's', 64);
  std::memset(later, 'l', 2 * kFrame);
  m.wrote();
  m.releaseIdle();
  EXPECT_EQ(residentPages(frame, kFrame), 0u);
  EXPECT_EQ(frame[0], 0);  // reads back as zeros
  // Blocks made after the session hold live data and are left alone.
  EXPECT_EQ(std::string(small, 64), std::string(64, 's'));
  EXPECT_EQ(std::string(later, 2 * kFrame), std::string(2 * kFrame, 'l'));

  // A page-sized block made with the session (the stream table) is given
  // back only while it holds nothing but zeros.
  {
    H2Memory t;
    nghttp2_mem* tm = t.mem();
    auto* table = static_cast<char*>(tm->calloc(256, 16, tm->mem_user_data));
    t.sessionMade();
    ASSERT_TRUE(table);
    EXPECT_EQ(t.residentBytes(), 0u);
    table[100] = 't';
    t.wrote();
    t.releaseIdle();
    EXPECT_EQ(table[100], 't');
    EXPECT_EQ(t.residentBytes(), 4096u);
    table[100] = 0;
    t.releaseIdle();
    EXPECT_EQ(t.residentBytes(), 0u);
    EXPECT_EQ(table[4095], 0);
    tm->free(table, tm->mem_user_data);
  }

  // Growing the frame buffer keeps what it holds.
  std::memset(frame, 'g', kFrame);
  frame = static_cast<char*>(mem->realloc(frame, 3 * kFrame, mem->mem_user_data));
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame, kFrame), std::string(kFrame, 'g'));
  for (void* p : {static_cast<void*>(frame), static_cast<void*>(small), static_cast<void*>(later)}) {
    mem->free(p, mem->mem_user_data);
  }
}

// A server session (closed streams not kept, as the server has it) whose
// frame buffer and stream table were given back goes on framing: its
// SETTINGS, the acknowledgement of the client's, PING answers and requests
// answered; and once a request's stream is gone nothing paged stays
// resident.
TEST(H2Memory, ASessionWorksAcrossIdleReleases) {
  H2Memory m;
  nghttp2_session_callbacks* cbs = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&cbs), 0);
  // Every request is answered 204 as soon as its header block ends.
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session* session, const nghttp2_frame* frame, void*) {
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          static const nghttp2_nv status{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                                         reinterpret_cast<uint8_t*>(const_cast<char*>("204")), 7, 3,
                                         NGHTTP2_NV_FLAG_NONE};
          return nghttp2_submit_response(session, frame->hd.stream_id, &status, 1, nullptr);
        }
        return 0;
      });
  nghttp2_option* opt = nullptr;
  ASSERT_EQ(nghttp2_option_new(&opt), 0);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_session* s = nullptr;
  ASSERT_EQ(nghttp2_session_server_new3(&s, cbs, nullptr, opt, m.mem()), 0);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  m.sessionMade();
  auto sendAll = [&] {
    std::string out;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(s, &data)) > 0;) out.append(reinterpret_cast<const char*>(data), n);
    if (!out.empty()) m.wrote();
    m.releaseIdle();
    return out;
  };
  auto recv = [&](const std::string& in) {
    return nghttp2_session_mem_recv(s, reinterpret_cast<const uint8_t*>(in.data()), in.size());
  };
  ASSERT_EQ(nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
  EXPECT_EQ(sendAll().substr(3, 2), std::string("\x04\x00", 2));  // SETTINGS
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const std::string ping = std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + "12345678";
  // A GET of / on stream `id`, ending the stream: :method GET, :scheme
  // https, :path / and :authority a, all from the static table but the last.
  auto request = [](uint8_t id) {
    return std::string("\x00\x00\x06\x01\x05\x00\x00\x00", 8) + static_cast<char>(id) +
           std::string("\x82\x87\x84\x01\x01" "a", 6);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string in = round == 0 ? preface + settings + ping : ping;
    ASSERT_EQ(recv(in), static_cast<ssize_t>(in.size()));
    std::string out = sendAll();
    // The PING comes back acknowledged with its payload.
    EXPECT_NE(out.find(std::string("\x00\x00\x08\x06\x01\x00\x00\x00\x00", 9) + "12345678"), std::string::npos);

    const uint8_t id = static_cast<uint8_t>(1 + 2 * round);
    in = request(id);
    ASSERT_EQ(recv(in), static_cast<ssize_t>(in.size()));
    out = sendAll();
    // HEADERS, END_STREAM and END_HEADERS, on the request's stream.
    EXPECT_NE(out.find(std::string("\x01\x05\x00\x00\x00", 5) + static_cast<char>(id)), std::string::npos);
    // (Before the stream is looked for: a read maps the zero page, which
    // costs no memory but shows as resident.)
    EXPECT_EQ(m.residentBytes(), 0u);
    EXPECT_EQ(nghttp2_session_find_stream(s, id), nullptr);
  }
  nghttp2_session_del(s);
}

}  // namespace
