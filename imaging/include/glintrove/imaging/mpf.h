#pragma once
// The Multi-Picture Format index (CIPA DC-007) carried in an APP2 "MPF\0" segment.
// Offsets of images other than the first count from the MP header: the byte after "MPF\0", which is
// (file position of the segment's FF marker byte) + 8 for a segment with a single FF.

#include <cstdint>
#include <span>
#include <vector>

#include "glintrove/imaging/byte_reader.h"

namespace glintrove::imaging {

inline constexpr std::uint16_t MPF_VERSION_TAG = 0xB000;
inline constexpr std::uint16_t MPF_NUMBER_OF_IMAGES_TAG = 0xB001;
inline constexpr std::uint16_t MPF_ENTRY_TAG = 0xB002;
inline constexpr std::uint32_t MPF_ATTRIBUTE_PRIMARY = 0x00030000;  // representative image, baseline primary
inline constexpr std::uint32_t MPF_ATTRIBUTE_UNDEFINED = 0x00000000;

struct MpfEntry {
  std::uint32_t attribute = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;  // 0 for the first image; else from the MP header
  std::uint16_t dependent1 = 0;
  std::uint16_t dependent2 = 0;
};

struct MpfIndex {
  ByteOrder order = ByteOrder::big_endian;
  std::vector<MpfEntry> entries;

  // Parses the APP2 payload after the "MPF\0" signature (i.e. starting at the MP header). Throws FormatError.
  [[nodiscard]] static MpfIndex parse(std::span<const std::uint8_t> mp_header_and_rest);
  // The payload after "MPF\0": TIFF header, index IFD (version, count, entries), next-IFD 0, entry list.
  [[nodiscard]] std::vector<std::uint8_t> serialize() const;
};

// The file position an MPF offset refers to, given the file position of the MPF segment's marker byte
// (the FF that starts the segment).
[[nodiscard]] constexpr std::size_t mpf_offset_base(std::size_t mpf_segment_position) {
  return mpf_segment_position + 8;
}

}  // namespace glintrove::imaging
