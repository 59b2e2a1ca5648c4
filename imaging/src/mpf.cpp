/*
 * Reads and writes the MPF index, a small TIFF-like block in an APP2 segment that lists the images
 * stored in one file. Parsing finds the image count and the list offset in the IFD, then reads the
 * list, and records where those fields were found. Serializing does not reuse those positions but
 * lays out a fresh block with three IFD entries followed by the list. Offsets inside the block
 * count from its byte order mark, so the payload variants remove or add the APP2 signature around
 * it.
 */
#include "glintrove/imaging/mpf.h"

#include <algorithm>

#include "glintrove/imaging/byte_writer.h"
#include "glintrove/imaging/jpeg_segments.h"

namespace glintrove::imaging {

namespace {

constexpr std::uint16_t TIFF_LONG = 4;
constexpr std::size_t IFD_ENTRY_SIZE = 12;

// The value fills the whole four-byte field, which suits LONG values and offsets. Shorter types
// are left-justified in TIFF and would come out wrong in big-endian order.
void put_ifd_entry(ByteWriter& out, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  out.u16(tag);
  out.u16(type);
  out.u32(count);
  out.u32(value);
}

}  // namespace

MpfIndex MpfIndex::parse(std::span<const std::uint8_t> data) {
  MpfIndex index;
  if (data.size() < 2 || !((data[0] == 'M' && data[1] == 'M') || (data[0] == 'I' && data[1] == 'I'))) {
    throw FormatError("Unsupported MPF byte order; expected MM or II.");
  }
  index.order = data[0] == 'M' ? ByteOrder::big_endian : ByteOrder::little_endian;
  if (data.size() < 8) throw FormatError("MPF IFD0 offset is out of range.");
  ByteReader reader(data, index.order);
  // Steps over the byte order mark and the two bytes after it, to the IFD offset at byte 4.
  reader.skip(4);
  const std::uint32_t ifd_offset = reader.u32();
  if (ifd_offset > data.size() || data.size() - ifd_offset < 2) throw FormatError("MPF IFD0 offset is out of range.");
  reader.seek(ifd_offset);
  const std::size_t entry_count = reader.u16();

  // Optionals tell a missing entry from one whose value is 0. When a tag occurs twice, the first
  // one counts.
  std::optional<std::uint32_t> image_count;
  std::optional<std::uint32_t> list_offset;
  std::size_t first_entry = ifd_offset + 2;
  for (std::size_t i = 0; i < entry_count; ++i) {
    const std::size_t at = first_entry + i * IFD_ENTRY_SIZE;
    if (at + IFD_ENTRY_SIZE > data.size()) break;  // only the entries that lie within the payload
    ByteReader entry = reader.sub_reader(at, IFD_ENTRY_SIZE);
    const std::uint16_t tag = entry.u16();
    const std::uint16_t type = entry.u16();
    // The entry's count field is not used; the number of images comes from the NumberOfImages
    // entry.
    entry.skip(4);
    const std::uint32_t value = entry.u32();
    if (tag == MPF_NUMBER_OF_IMAGES_TAG && !image_count) {
      image_count = value;
      index.positions.number_of_images_entry = at;
    } else if (tag == MPF_ENTRY_TAG && !list_offset) {
      list_offset = value;
      index.positions.mp_entry_entry = at;
      index.positions.mp_entry_type = type;
    }
  }
  if (!image_count || !list_offset) throw FormatError("MPF payload is missing NumberOfImages or MPImageList.");
  index.positions.entry_list_offset = *list_offset;
  // Computed in 64 bits: 268435456 images of 16 bytes make exactly 2^32, which would wrap to 0 in
  // 32 bits and pass the check. The check also bounds the reserve below by the payload size.
  const std::uint64_t list_end = std::uint64_t{*list_offset} + std::uint64_t{*image_count} * MPF_ENTRY_SIZE;
  if (list_end > data.size()) throw FormatError("MPImageList extends beyond the MPF payload.");
  reader.seek(*list_offset);
  index.entries.reserve(*image_count);
  for (std::uint32_t i = 0; i < *image_count; ++i) {
    MpfEntry e;
    e.attribute = reader.u32();
    e.size = reader.u32();
    e.offset = reader.u32();
    e.dependent1 = reader.u16();
    e.dependent2 = reader.u16();
    index.entries.push_back(e);
  }
  return index;
}

MpfIndex MpfIndex::parse_payload(std::span<const std::uint8_t> app2_payload) {
  if (!starts_with_bytes(app2_payload, MPF_APP2_PREFIX)) {
    throw FormatError("MPF payload does not begin with the expected MPF signature.");
  }
  return parse(app2_payload.subspan(MPF_APP2_PREFIX.size()));
}

// Entries other than the three written here are not carried over from a parsed index.
std::vector<std::uint8_t> MpfIndex::serialize() const {
  constexpr std::uint16_t ifd_entries = 3;
  constexpr std::uint32_t ifd_offset = 8;
  // 8 header bytes, 2 for the entry count, 3 * 12 for the entries and 4 for the next-IFD offset
  // put the list at 50. It must agree with the order of the writes below.
  const std::uint32_t list_offset = ifd_offset + 2 + ifd_entries * IFD_ENTRY_SIZE + 4;
  const auto count = static_cast<std::uint32_t>(entries.size());

  ByteWriter out(order);
  out.append(order == ByteOrder::big_endian ? "MM" : "II");
  out.u16(0x002A);
  out.u32(ifd_offset);
  out.u16(ifd_entries);
  // MPFVersion is four ASCII bytes stored in the value field itself, in file order whatever the byte order.
  out.u16(MPF_VERSION_TAG);
  out.u16(MPF_TYPE_UNDEFINED);
  out.u32(4);
  out.append("0100");
  put_ifd_entry(out, MPF_NUMBER_OF_IMAGES_TAG, TIFF_LONG, 1, count);
  put_ifd_entry(out, MPF_ENTRY_TAG, MPF_TYPE_UNDEFINED, count * static_cast<std::uint32_t>(MPF_ENTRY_SIZE),
                list_offset);
  out.u32(0);  // no next IFD
  for (const auto& e : entries) append_mpf_entry(out.bytes(), order, e);
  return std::move(out.bytes());
}

// Field order and widths must match the reads in MpfIndex::parse: 4 + 4 + 4 + 2 + 2 = 16 bytes an
// entry.
void append_mpf_entry(std::vector<std::uint8_t>& out, ByteOrder order, const MpfEntry& entry) {
  append_u32(out, order, entry.attribute);
  append_u32(out, order, entry.size);
  append_u32(out, order, entry.offset);
  append_u16(out, order, entry.dependent1);
  append_u16(out, order, entry.dependent2);
}

std::vector<std::uint8_t> MpfIndex::serialize_payload() const {
  std::vector<std::uint8_t> out(MPF_APP2_PREFIX.begin(), MPF_APP2_PREFIX.end());
  const auto body = serialize();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Only the bits under the type mask decide, so other attribute bits do not affect the label. Types
// not listed give nullopt.
std::optional<std::string_view> mp_image_type_label(std::uint32_t attribute) {
  switch (attribute & MPF_IMAGE_TYPE_MASK) {
    case MPF_PRIMARY_IMAGE_TYPE:
      return "Primary Image";
    case MPF_LARGE_THUMBNAIL_IMAGE_TYPE:
      return "Large Thumbnail (full HD equivalent)";
    case MPF_GAINMAP_IMAGE_TYPE:
      return "Gain Map Image";
    default:
      return std::nullopt;
  }
}

// Takes the first matching APP2 segment and returns offsets into `file`. It ignores how the scan
// ended, so a file with damage after the MPF segment still yields its location.
std::optional<MpfLocation> locate_mpf_segment(std::span<const std::uint8_t> file) {
  for (const auto& segment : scan_jpeg_segments(file).segments) {
    if (segment.marker == marker::APP2 && segment.payload_starts_with(MPF_APP2_PREFIX)) {
      // The first offset is that of the 0xFF directly before the marker code, leaving out earlier
      // fill bytes.
      return MpfLocation{segment.marker_offset - 1, segment.length_offset(), segment.payload_offset,
                         segment.payload.size()};
    }
  }
  return std::nullopt;
}

}  // namespace glintrove::imaging
