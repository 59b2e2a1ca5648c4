#include "glintrove/imaging/sample_buffer.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace glintrove::imaging::memory {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::size_t padded_length(std::size_t bytes) { return (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1); }

}  // namespace

void* allocate_zeroed(std::size_t bytes) {
  if (bytes < LARGE_BUFFER_BYTES) {
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  // Aligned to a huge page and advised for huge pages; the allocator may hand back memory that an earlier
  // buffer (or a library) freed in this process, so it is zeroed here.
  const std::size_t length = padded_length(bytes);
  void* p = std::aligned_alloc(HUGE_PAGE_BYTES, length);
  if (p == nullptr) throw std::bad_alloc();
  // Only advice: where transparent huge pages are off the memory works with ordinary pages.
  (void)madvise(p, length, MADV_HUGEPAGE);
  std::memset(p, 0, bytes);
  return p;
}

void deallocate(void* pointer) noexcept { std::free(pointer); }

void keep_freed_memory_for_reuse() {
  // Large blocks come from the heap rather than from their own mappings, and freed memory stays with the
  // process instead of going back to the system.
  (void)mallopt(M_MMAP_MAX, 0);
  (void)mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
}

}  // namespace glintrove::imaging::memory
