// The memory of one HTTP/2 session, given to nghttp2 as its allocator so
// that an idle connection holds little of it.
//
// Blocks come from the C heap, but for the page-sized and larger ones
// nghttp2 makes with the session, which get pages of their own. The kernel
// makes those resident only once written, and hands them back on request:
//  - the outbound frame buffer (a whole frame, 16 KiB; the only block of
//    kPaged or more made with the session) costs only the pages frames have
//    touched, and once the session has nothing left to send it holds nothing
//    anyone reads, so releaseIdle() gives its pages back until the next
//    frame is written;
//  - the stream table (one page: a bucket per stream slot) holds only zeros
//    while no stream is open, and releaseIdle() gives its page back when it
//    finds it so: the page reads back as the zeros it held.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>
#include <vector>

namespace lib::http::detail {

class H2Memory {
 public:
  H2Memory();
  ~H2Memory();  // after the session: frees what it left
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;

  // For nghttp2_session_server_new3; it must outlive the session.
  nghttp2_mem* mem() { return &mem_; }

  // The blocks allocated until now are the session's own buffers; call once
  // the session is made.
  void sessionMade() { sessionMade_ = true; }
  // The session has nothing to send and has handed out every byte it
  // serialised: its frame buffer's pages go back (unless no frame was
  // written since the last call), and so do those of its other paged blocks
  // that hold only zeros.
  void releaseIdle();
  // Something was serialised since releaseIdle() last ran.
  void wrote() { dirty_ = true; }

  // How many bytes of the paged blocks are resident now (a page given back
  // and read since counts, though the kernel's zero page it then maps costs
  // nothing).
  size_t residentBytes() const;

  static constexpr size_t kPaged = 8 * 1024;

 private:
  struct Paged {
    void* p;
    size_t mapped;  // whole pages
    bool frame;     // the frame buffer: dead between writes
  };

  void* allocate(size_t n, bool zero);
  void* reallocate(void* p, size_t n);
  void release(void* p);
  Paged* find(void* p);

  static void* onMalloc(size_t n, void* self);
  static void onFree(void* p, void* self);
  static void* onCalloc(size_t count, size_t size, void* self);
  static void* onRealloc(void* p, size_t n, void* self);

  nghttp2_mem mem_;
  std::vector<Paged> paged_;
  bool sessionMade_ = false;
  bool dirty_ = false;
};

}  // namespace lib::http::detail
