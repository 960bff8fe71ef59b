// The memory of one HTTP/2 session, given to nghttp2 as its allocator so
// that an idle connection holds little of it.
//
// Blocks come from the C heap, but for the large ones nghttp2 makes with the
// session (its outbound frame buffer: a whole frame, 16 KiB), which get
// pages of their own. The kernel makes those resident only once written, so
// the buffer costs only the pages that frames have touched; and once the
// session has nothing left to send the buffer holds nothing anyone reads,
// so releaseIdle() gives its pages back until the next frame is written.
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
  // serialised: its frame buffer's pages go back. A no-op when no frame was
  // written since the last call.
  void releaseIdle();
  // Something was serialised since releaseIdle() last ran.
  void wrote() { dirty_ = true; }

  static constexpr size_t kPaged = 8 * 1024;

 private:
  struct Paged {
    void* p;
    size_t mapped;  // whole pages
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
