#include "glintrove/imaging/sample_buffer.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

namespace glintrove::imaging::memory {

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;

std::size_t padded_length(std::size_t bytes) { return (bytes + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1); }

// Feature bit VIRTIO_BALLOON_F_REPORTING of the virtio balloon device.
constexpr std::size_t BALLOON_FREE_PAGE_REPORTING_BIT = 5;

}  // namespace

bool free_page_reporting(const std::filesystem::path& balloon_driver_dir) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(balloon_driver_dir, error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream features(it->path() / "features");
    std::string bits;
    if (features && std::getline(features, bits) && bits.size() > BALLOON_FREE_PAGE_REPORTING_BIT &&
        bits[BALLOON_FREE_PAGE_REPORTING_BIT] == '1') {
      return true;
    }
  }
  return false;
}

bool huge_pages_worthwhile() {
  static const bool worthwhile = !free_page_reporting("/sys/bus/virtio/drivers/virtio_balloon");
  return worthwhile;
}

void* allocate_zeroed(std::size_t bytes) {
  if (bytes < LARGE_BUFFER_BYTES || !huge_pages_worthwhile()) {
    // calloc clears only memory the process used before: pages fresh from the system are zero already and
    // are first touched by whoever writes the buffer (for a raster, row bands on several cores) instead of
    // by a clearing pass on this thread.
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

void return_freed_memory() { (void)malloc_trim(0); }

std::string huge_page_environment_entry(std::optional<std::string_view> inherited) {
  constexpr std::string_view NAME = "glibc.malloc.hugetlb";
  std::string value(inherited.value_or(""));
  bool named = false;
  // Tunables are NAME=VALUE items separated by colons.
  for (std::size_t start = 0; start <= value.size();) {
    const std::size_t end = std::min(value.find(':', start), value.size());
    const std::string_view item = std::string_view(value).substr(start, end - start);
    if (item.starts_with(NAME) && item.size() > NAME.size() && item[NAME.size()] == '=') named = true;
    start = end + 1;
  }
  if (!named) value += (value.empty() ? "" : ":") + std::string(NAME) + "=1";
  return "GLIBC_TUNABLES=" + value;
}

std::optional<std::string> huge_page_environment_entry() {
  if (!huge_pages_worthwhile()) return std::nullopt;
  const char* inherited = std::getenv("GLIBC_TUNABLES");
  return huge_page_environment_entry(inherited != nullptr ? std::optional<std::string_view>(inherited) : std::nullopt);
}

}  // namespace glintrove::imaging::memory
