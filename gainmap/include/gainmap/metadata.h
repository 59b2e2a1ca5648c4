#pragma once
// Gain-map metadata as both carriers hold it: the hdrgm XMP namespace and the ISO 21496-1 record.
// Content boosts and headrooms are kept in the log2 domain, as both formats store them.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

namespace gainmap {

// A failure of the gain-map tools; what() is the one-line text shown to the user.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr float DEFAULT_OFFSET = 1e-7f;

struct GainMapMetadata {
  int channel_count = 1;                // 1, or 3 when the channels carry their own values
  std::array<float, 3> gain_map_min{};  // log2 of the minimum content boost
  std::array<float, 3> gain_map_max{};  // log2 of the maximum content boost
  std::array<float, 3> gamma{1.0f, 1.0f, 1.0f};
  std::array<float, 3> offset_sdr{DEFAULT_OFFSET, DEFAULT_OFFSET, DEFAULT_OFFSET};
  std::array<float, 3> offset_hdr{DEFAULT_OFFSET, DEFAULT_OFFSET, DEFAULT_OFFSET};
  float hdr_capacity_min = 0.0f;  // log2
  float hdr_capacity_max = 0.0f;  // log2
  bool use_base_color_space = true;
  bool base_rendition_is_hdr = false;  // the ISO "backward direction"; never written

  // The value of channel `c`; a one-channel record answers the same for every channel.
  [[nodiscard]] float min_of(int c) const { return gain_map_min[index(c)]; }
  [[nodiscard]] float max_of(int c) const { return gain_map_max[index(c)]; }
  [[nodiscard]] float gamma_of(int c) const { return gamma[index(c)]; }
  [[nodiscard]] float offset_sdr_of(int c) const { return offset_sdr[index(c)]; }
  [[nodiscard]] float offset_hdr_of(int c) const { return offset_hdr[index(c)]; }

  // True when all per-channel values are equal (or there is one channel).
  [[nodiscard]] bool channels_identical() const;
  // Copies channel 0 into the others, so a one-channel record reads the same through every accessor.
  void broadcast_first_channel();

 private:
  [[nodiscard]] std::size_t index(int c) const { return channel_count == 3 ? static_cast<std::size_t>(c) : 0; }
};

// Why a decoder would reject this metadata (zero or non-finite values, min above max, gamma not above 0,
// negative offsets, capacity max not above capacity min, an HDR base rendition), or nullopt when it is usable.
[[nodiscard]] std::optional<std::string> validation_error(const GainMapMetadata& metadata);

}  // namespace gainmap
