#include "lib/http/h2_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace lib::http::detail {

namespace {

size_t pageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t wholePages(size_t n) { return (n + pageSize() - 1) / pageSize() * pageSize(); }

bool allZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  size_t i = 0;
  for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
    uint64_t w;
    std::memcpy(&w, b + i, sizeof w);
    if (w != 0) return false;
  }
  for (; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

}  // namespace

H2Memory::H2Memory() : mem_{this, onMalloc, onFree, onCalloc, onRealloc} {}

H2Memory::~H2Memory() {
  for (const Paged& b : paged_) ::munmap(b.p, b.mapped);
}

void H2Memory::releaseIdle() {
  const bool wrote = dirty_;
  dirty_ = false;
  // The pages read back as zeros until next written: for the frame buffer
  // what it held is dead, for the others it is what they held. (Reading a
  // page given back already maps no memory.)
  for (const Paged& b : paged_) {
    if (b.frame ? wrote : allZero(b.p, b.mapped)) ::madvise(b.p, b.mapped, MADV_DONTNEED);
  }
}

size_t H2Memory::residentBytes() const {
  size_t resident = 0;
  std::vector<unsigned char> v;
  for (const Paged& b : paged_) {
    v.resize(b.mapped / pageSize());
    if (::mincore(b.p, b.mapped, v.data()) != 0) continue;
    for (unsigned char r : v) resident += (r & 1) * pageSize();
  }
  return resident;
}

H2Memory::Paged* H2Memory::find(void* p) {
  for (Paged& b : paged_) {
    if (b.p == p) return &b;
  }
  return nullptr;
}

void* H2Memory::allocate(size_t n, bool zero) {
  if (sessionMade_ || n < pageSize()) return zero ? std::calloc(1, n) : std::malloc(n);
  const size_t mapped = wholePages(n);
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // Short of mappings: the heap still serves, without the saving.
  if (p == MAP_FAILED) return zero ? std::calloc(1, n) : std::malloc(n);
  paged_.push_back({p, mapped, n >= kPaged});
  return p;  // fresh pages are zero
}

void* H2Memory::reallocate(void* p, size_t n) {
  if (p == nullptr) return allocate(n, false);
  if (n == 0) {
    release(p);
    return nullptr;
  }
  Paged* b = find(p);
  if (!b) return std::realloc(p, n);
  if (n <= b->mapped) return p;
  // The frame buffer grows (for frames over 16 KiB): into new pages.
  const size_t mapped = wholePages(n);
  void* q = ::mremap(b->p, b->mapped, mapped, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) return nullptr;
  b->p = q;
  b->mapped = mapped;
  return q;
}

void H2Memory::release(void* p) {
  if (p == nullptr) return;
  for (auto it = paged_.begin(); it != paged_.end(); ++it) {
    if (it->p == p) {
      ::munmap(it->p, it->mapped);
      paged_.erase(it);
      return;
    }
  }
  std::free(p);
}

void* H2Memory::onMalloc(size_t n, void* self) { return static_cast<H2Memory*>(self)->allocate(n, false); }

void H2Memory::onFree(void* p, void* self) { static_cast<H2Memory*>(self)->release(p); }

void* H2Memory::onCalloc(size_t count, size_t size, void* self) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return static_cast<H2Memory*>(self)->allocate(count * size, true);
}

void* H2Memory::onRealloc(void* p, size_t n, void* self) { return static_cast<H2Memory*>(self)->reallocate(p, n); }

}  // namespace lib::http::detail
