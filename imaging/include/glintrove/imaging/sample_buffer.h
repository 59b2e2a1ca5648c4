#pragma once
// Zero-initialised storage for image samples.
//
// Full-size rasters are hundreds of megabytes, and memory the process touches for the first time costs
// more than the arithmetic done on such rasters (a page fault per 4 KiB page, and on virtual machines the
// host's backing of each page as well). Buffers of at least LARGE_BUFFER_BYTES are therefore aligned to
// 2 MiB and advised for transparent huge pages, so a fault brings in 2 MiB at once where the system allows
// it; and a program whose large buffers come and go (the pipeline: LibRaw's working buffers, then the
// JPEG raster, then the measurements) calls keep_freed_memory_for_reuse() first, so later buffers reuse
// memory the process already has instead of fresh pages.
//
// Huge pages are not asked for on a virtual machine whose balloon device reports free memory to the host
// (virtio's free page reporting): the free 2 MiB blocks huge pages are made of are exactly the blocks handed
// back to the host, so every first touch of one faults in the host as well, and clearing a huge page costs
// more than the page faults it saves. Measured on such a guest (2 cores, 61 MP "ultrahdr" stage): 2.55-3.22 s
// with huge pages, runs alternating between fast and slow, against a steady 2.57-2.71 s without them. There
// large buffers come from calloc, which leaves pages fresh from the system untouched (they are zero), so
// their first touch falls to the code that writes them, often on several cores, not to a clearing pass.

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace glintrove::imaging {

namespace memory {

inline constexpr std::size_t LARGE_BUFFER_BYTES = std::size_t{4} << 20;

// Whether the free memory of the system under `balloon_driver_dir` (the virtio balloon driver's folder in
// sysfs, one folder a device) is reported to a host: a device whose features (a string of 0 and 1, feature
// bit i at position i) have bit 5 set.
[[nodiscard]] bool free_page_reporting(const std::filesystem::path& balloon_driver_dir);
// Whether this process asks for transparent huge pages: not where this system's free page reporting is on
// (read once).
[[nodiscard]] bool huge_pages_worthwhile();

// Zeroed bytes; never null (throws std::bad_alloc). `bytes` may be 0.
[[nodiscard]] void* allocate_zeroed(std::size_t bytes);
// Returns what allocate_zeroed gave (null is allowed).
void deallocate(void* pointer) noexcept;
// Process-wide, at start-up: large allocations (also other libraries') come from the heap and freed memory
// stays with the process for reuse rather than being returned to the system. The resident size then keeps
// its peak until the process ends, so this is for short-lived programs.
void keep_freed_memory_for_reuse();
// Hands the memory the process holds freed back to the system now (what keep_freed_memory_for_reuse keeps
// otherwise): for a point where large blocks were freed whose pieces the next large buffers cannot reuse.
void return_freed_memory();

// Other libraries' large buffers (LibRaw's) are not ours to advise; glibc's allocator advises transparent
// huge pages for all of its memory when its tunable glibc.malloc.hugetlb is 1, which it reads only when a
// program starts. So a program that starts an image-heavy child (the backend starting the pipeline, the
// pipeline starting the encoder inherits it) gives it this environment entry: "GLIBC_TUNABLES=" with
// `inherited` (the current value, if any) kept and glibc.malloc.hugetlb=1 added unless it is set there.
// On a 24 MP decode it saves about a fifth of LibRaw's time (fewer page faults).
[[nodiscard]] std::string huge_page_environment_entry(std::optional<std::string_view> inherited);
// The same for this process's own GLIBC_TUNABLES, where huge pages are worthwhile; none where they are not.
[[nodiscard]] std::optional<std::string> huge_page_environment_entry();

}  // namespace memory

template <typename T>
class SampleBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>, "samples are plain numbers");

 public:
  // How an adopted buffer gives its samples back: called once with the owner it was adopted with.
  using Release = void (*)(void* owner) noexcept;

  SampleBuffer() = default;
  explicit SampleBuffer(std::size_t count) : size_(count) {
    if (count > 0) {
      if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
      data_ = static_cast<T*>(memory::allocate_zeroed(count * sizeof(T)));
    }
  }
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  SampleBuffer(SampleBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        owner_(std::exchange(other.owner_, nullptr)),
        release_(std::exchange(other.release_, nullptr)) {}
  SampleBuffer& operator=(SampleBuffer&& other) noexcept {
    if (this != &other) {
      free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      owner_ = std::exchange(other.owner_, nullptr);
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ~SampleBuffer() { free(); }

  // A buffer over `count` samples at `data` that `owner` keeps (a library's result taken over without a
  // copy): the samples stay where they are, and release(owner) is called once when the buffer frees them
  // (free(), destruction, or being assigned over). A buffer moved from has nothing left to release.
  [[nodiscard]] static SampleBuffer adopt(T* data, std::size_t count, void* owner, Release release) {
    SampleBuffer buffer;
    buffer.data_ = data;
    buffer.size_ = count;
    buffer.owner_ = owner;
    buffer.release_ = release;
    return buffer;
  }

  [[nodiscard]] SampleBuffer copy() const {
    SampleBuffer out(size_);
    if (size_ > 0) std::memcpy(out.data_, data_, size_ * sizeof(T));
    return out;
  }
  // Keeps the first `count` samples (count <= size()); the allocation stays until the buffer is freed.
  void shrink_to(std::size_t count) {
    if (count < size_) size_ = count;
  }
  void free() noexcept {
    if (release_ != nullptr) {
      std::exchange(release_, nullptr)(std::exchange(owner_, nullptr));
    } else {
      memory::deallocate(data_);
    }
    data_ = nullptr;
    size_ = 0;
  }

  [[nodiscard]] T* data() { return data_; }
  [[nodiscard]] const T* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] T* begin() { return data_; }
  [[nodiscard]] T* end() { return data_ + size_; }
  [[nodiscard]] const T* begin() const { return data_; }
  [[nodiscard]] const T* end() const { return data_ + size_; }
  [[nodiscard]] T& operator[](std::size_t i) { return data_[i]; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  void* owner_ = nullptr;      // set for an adopted buffer
  Release release_ = nullptr;  // set for an adopted buffer
};

}  // namespace glintrove::imaging
