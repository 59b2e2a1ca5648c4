#include "glintrove/imaging/sample_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace glintrove::imaging::memory {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::size_t mapped_length(std::size_t bytes) { return (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1); }

// A mapping of `length` bytes (a multiple of 2 MiB) that starts on a 2 MiB boundary: one extra huge page is
// mapped and the unaligned head and tail are given back.
void* map_aligned(std::size_t length) {
  const std::size_t padded = length + HUGE_PAGE_BYTES;
  void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HUGE_PAGE_BYTES - 1) & ~(std::uintptr_t{HUGE_PAGE_BYTES} - 1);
  const std::size_t head = aligned - start;
  const std::size_t tail = padded - head - length;
  if (head > 0) munmap(raw, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + length), tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* allocate_zeroed(std::size_t bytes) {
  if (bytes < LARGE_BUFFER_BYTES) {
    void* p = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const std::size_t length = mapped_length(bytes);
  void* p = map_aligned(length);
  // Only advice: where transparent huge pages are off the mapping works with ordinary pages.
  (void)madvise(p, length, MADV_HUGEPAGE);
  return p;
}

void deallocate(void* pointer, std::size_t bytes) noexcept {
  if (pointer == nullptr) return;
  if (bytes < LARGE_BUFFER_BYTES) {
    std::free(pointer);
    return;
  }
  munmap(pointer, mapped_length(bytes));
}

}  // namespace glintrove::imaging::memory
