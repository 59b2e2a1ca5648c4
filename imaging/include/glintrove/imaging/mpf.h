#pragma once
// The Multi-Picture Format index (CIPA DC-007) carried in an APP2 "MPF\0" segment.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "glintrove/imaging/byte_reader.h"

namespace glintrove::imaging {

inline constexpr std::uint16_t MPF_VERSION_TAG = 0xB000;
inline constexpr std::uint16_t MPF_NUMBER_OF_IMAGES_TAG = 0xB001;
inline constexpr std::uint16_t MPF_ENTRY_TAG = 0xB002;
inline constexpr std::uint32_t MPF_ATTRIBUTE_PRIMARY = 0x00030000;  // representative image, baseline primary
inline constexpr std::uint32_t MPF_ATTRIBUTE_UNDEFINED = 0x00000000;

// Image types (attribute bits 0-23).
inline constexpr std::uint32_t MPF_IMAGE_TYPE_MASK = 0x00FFFFFF;
inline constexpr std::uint32_t MPF_PRIMARY_IMAGE_TYPE = 0x030000;
inline constexpr std::uint32_t MPF_LARGE_THUMBNAIL_IMAGE_TYPE = 0x010002;
inline constexpr std::uint32_t MPF_GAINMAP_IMAGE_TYPE = 0x050000;
inline constexpr std::uint16_t MPF_TYPE_UNDEFINED = 7;  // TIFF type of the MPEntry list
inline constexpr std::size_t MPF_ENTRY_SIZE = 16;

struct MpfEntry {
  std::uint32_t attribute = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;  // 0 for the first image; else from the MP header
  std::uint16_t dependent1 = 0;
  std::uint16_t dependent2 = 0;
};

// Where the index's fields stand inside the MP header data (offsets from the MP header), as parsed.
// Lets a caller rewrite single fields in place.
struct MpfFieldPositions {
  std::size_t number_of_images_entry = 0;  // the IFD entry of NumberOfImages (tag at +0, value at +8)
  std::size_t mp_entry_entry = 0;          // the IFD entry of MPEntry (type at +2, count at +4, value at +8)
  std::uint16_t mp_entry_type = 0;         // TIFF type of MPEntry
  std::uint32_t entry_list_offset = 0;     // where the 16-byte entries start
};

struct MpfIndex {
  ByteOrder order = ByteOrder::big_endian;
  std::vector<MpfEntry> entries;
  // Filled by parse(); ignored by serialize().
  MpfFieldPositions positions;

  // Parses the APP2 payload after the "MPF\0" signature (i.e. starting at the MP header). Throws FormatError
  // with these texts: "Unsupported MPF byte order; expected MM or II.", "MPF IFD0 offset is out of range.",
  // "MPF payload is missing NumberOfImages or MPImageList.", "MPImageList extends beyond the MPF payload.".
  [[nodiscard]] static MpfIndex parse(std::span<const std::uint8_t> mp_header_and_rest);
  // The same for the whole APP2 payload, "MPF\0" included; a payload without it throws
  // "MPF payload does not begin with the expected MPF signature.".
  [[nodiscard]] static MpfIndex parse_payload(std::span<const std::uint8_t> app2_payload);
  // The payload after "MPF\0": TIFF header, index IFD (version, count, entries), next-IFD 0, entry list.
  [[nodiscard]] std::vector<std::uint8_t> serialize() const;
  // "MPF\0" followed by serialize(): the whole APP2 payload.
  [[nodiscard]] std::vector<std::uint8_t> serialize_payload() const;
};

// Appends the 16 bytes of one MP entry in `order`: attribute, size, offset, the two dependent image numbers.
void append_mpf_entry(std::vector<std::uint8_t>& out, ByteOrder order, const MpfEntry& entry);

// The type label of an MP entry's attribute: "Primary Image", "Large Thumbnail (full HD equivalent)",
// "Gain Map Image", or none for other types.
[[nodiscard]] std::optional<std::string_view> mp_image_type_label(std::uint32_t attribute);

// The MPF offset rule (CIPA DC-007 5.2.3.3.3), in one place: the first image starts the file; every other
// image's offset counts from the MP header, the byte-order mark ("MM" or "II") after "MPF\0", which stands
// 8 bytes after the segment's marker byte (0xFF, 0xE2, the 2-byte length, "MPF\0").
// `segment_position` is always the file position of the 0xFF directly before the APP2 code.

// The file position of the MP header.
[[nodiscard]] constexpr std::size_t mpf_header_position(std::size_t segment_position) { return segment_position + 8; }

// The file position of image `index` (from 0) of the index in the segment at `segment_position`.
[[nodiscard]] constexpr std::size_t mpf_image_offset(std::size_t segment_position, std::size_t index,
                                                     const MpfEntry& entry) {
  return index == 0 ? 0 : mpf_header_position(segment_position) + entry.offset;
}

// The offset an entry stores for an image at file position `image_position` (which lies after the MP header),
// the index standing in the segment at `segment_position`.
[[nodiscard]] constexpr std::size_t mpf_entry_offset(std::size_t segment_position, std::size_t image_position) {
  return image_position - mpf_header_position(segment_position);
}

// Where an MPF APP2 segment stands in a file (positions in file bytes).
struct MpfLocation {
  std::size_t segment_position = 0;  // the 0xFF directly before the APP2 code
  std::size_t length_position = 0;   // the 2-byte big-endian segment length
  std::size_t payload_start = 0;     // the "MPF\0" signature
  std::size_t payload_length = 0;

  [[nodiscard]] std::size_t mp_header_position() const { return mpf_header_position(segment_position); }
  // The payload, "MPF\0" included, within the file it was located in.
  [[nodiscard]] std::span<const std::uint8_t> payload(std::span<const std::uint8_t> file_bytes) const {
    return file_bytes.subspan(payload_start, payload_length);
  }
};

// The first APP2 segment of the file's header (the marker segments before the first SOS, as far as they
// are well formed) whose payload begins with "MPF\0". None when there is no such segment.
[[nodiscard]] std::optional<MpfLocation> locate_mpf_segment(std::span<const std::uint8_t> file_bytes);

}  // namespace glintrove::imaging
