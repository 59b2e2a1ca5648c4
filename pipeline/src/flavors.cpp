// Output flavors and the MPF index of the gain-map JPEG.

#include "glintrove/pipeline/flavors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "glintrove/common/files.h"
#include "glintrove/imaging/byte_writer.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/resample.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/passthrough.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;
using imaging::Bytes;
using imaging::MpfIndex;

namespace {

// A JPEG segment's length field is 16 bits wide and counts its own two bytes, so a payload can
// hold at most 65533 bytes.
constexpr std::size_t MAX_SEGMENT_LENGTH = 65535;
constexpr std::size_t THREE_IMAGE_LIST_LENGTH = 3 * imaging::MPF_ENTRY_SIZE;

// Turns a failed read into std::runtime_error. The explicit move is needed because *bytes is an
// lvalue, which would otherwise be copied into the return value.
Bytes read_bytes(const fs::path& path) {
  auto bytes = common::read_file_bytes(path);
  if (!bytes) throw std::runtime_error(bytes.error());
  return std::move(*bytes);
}

void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (auto written = common::write_file_bytes(path, bytes); !written) throw std::runtime_error(written.error());
}

// Rethrows the parser's FormatError as PipelineError, so that a malformed index reaches callers as
// the same type as the other MPF errors raised here.
MpfIndex parse_index_payload(std::span<const std::uint8_t> payload) {
  try {
    return MpfIndex::parse_payload(payload);
  } catch (const imaging::FormatError& e) {
    throw PipelineError(e.what());
  }
}

// Replaces only the image type bits; the flag bits outside the mask keep their values.
std::uint32_t as_gainmap_attribute(std::uint32_t attribute) {
  return (attribute & ~imaging::MPF_IMAGE_TYPE_MASK) | MPF_GAINMAP_IMAGE_TYPE;
}

// Gives the position of the first match, or haystack.size() when there is none, so callers compare
// the result with the size.
std::size_t find_bytes(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle) {
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  return it == haystack.end() ? haystack.size() : static_cast<std::size_t>(it - haystack.begin());
}

}  // namespace

// Only the Apple-friendly flavor yields a variant. For the other flavors the two options must hold
// three_image and strip; the check sees values only, so passing exactly those two explicitly is
// accepted as well.
std::optional<AppleMpfVariant> resolve_apple_mpf_variant(const PipelineOptions& options) {
  if (options.output_flavor == OutputFlavor::apple_friendly) {
    return AppleMpfVariant{options.apple_mpf_layout, options.apple_gcontainer_mode};
  }
  if (options.apple_mpf_layout != AppleMpfLayout::three_image ||
      options.apple_gcontainer_mode != GContainerMode::strip) {
    throw PipelineError(
        "--apple-mpf-layout and --apple-gcontainer-mode are only supported with --output-flavor apple-friendly "
        "(deprecated internal research path).");
  }
  return std::nullopt;
}

// Rewrites the finished JPEG in place. Two flavors need no change and return at once, and an
// absent variant falls back to a default-constructed AppleMpfVariant.
void apply_output_flavor(const fs::path& output_jpeg, OutputFlavor flavor,
                         const std::optional<AppleMpfVariant>& variant) {
  if (flavor == OutputFlavor::ultrahdr || flavor == OutputFlavor::web_hdr) return;
  if (flavor != OutputFlavor::apple_friendly) {
    throw PipelineError(fmt::format("Unsupported output flavor: {}", choice_name(flavor)));
  }
  const AppleMpfVariant chosen = variant.value_or(AppleMpfVariant{});
  // Stripping changes the file's length and its MPF index, so it comes before the layout steps,
  // which read the file afresh.
  if (chosen.gcontainer_mode == GContainerMode::strip) strip_google_container_xmp(output_jpeg);
  switch (chosen.mpf_layout) {
    case AppleMpfLayout::two_image:
      patch_mpf_gainmap_type(output_jpeg, 2);
      break;
    case AppleMpfLayout::three_image:
      // The preview argument is complete before the call starts, so it is decoded from the file as
      // it stands before reshaping.
      reshape_apple_friendly_mpf(output_jpeg, build_apple_preview_jpeg(output_jpeg));
      break;
  }
}

// The start-of-image marker is tested first, so that a file that is no JPEG gets a different
// message from a JPEG without an MPF segment. The path serves only for the messages.
imaging::MpfLocation locate_mpf_segment(std::span<const std::uint8_t> file_bytes, const fs::path& path) {
  if (file_bytes.size() < 2 || file_bytes[0] != 0xFF || file_bytes[1] != imaging::marker::SOI) {
    throw PipelineError(fmt::format("{} is not a valid JPEG stream.", path.string()));
  }
  const auto location = imaging::locate_mpf_segment(file_bytes);
  if (!location) throw PipelineError(fmt::format("Could not locate the MPF APP2 payload in {}.", path.string()));
  return *location;
}

MpfIndex read_mpf_index(std::span<const std::uint8_t> file_bytes, const fs::path& path) {
  return parse_index_payload(locate_mpf_segment(file_bytes, path).payload(file_bytes));
}

MpfIndex read_mpf_index(const fs::path& path) { return read_mpf_index(read_bytes(path), path); }

// Entry numbers count from 1, as in the MPF standard. The result is a copy, so it stays valid
// after the file buffer is gone.
Bytes extract_mp_image_bytes(std::span<const std::uint8_t> file_bytes, const fs::path& path, int entry_number) {
  const imaging::MpfLocation location = locate_mpf_segment(file_bytes, path);
  const MpfIndex index = parse_index_payload(location.payload(file_bytes));
  const std::size_t count = index.entries.size();
  if (entry_number < 1 || static_cast<std::size_t>(entry_number) > count) {
    throw PipelineError(fmt::format("MPF payload has {} images; cannot extract entry {}.", count, entry_number));
  }
  const auto i = static_cast<std::size_t>(entry_number - 1);
  const auto& entry = index.entries[i];
  // MPF stores offsets relative to the header inside its own segment rather than to the start of
  // the file, hence the segment position is needed to get a file position.
  const std::size_t position = imaging::mpf_image_offset(location.segment_position, i, entry);
  // The position is checked first, so the subtraction cannot wrap around. With a file of 1000
  // bytes, position 900 and size 200, 200 > 100 and the entry is rejected.
  if (position > file_bytes.size() || entry.size > file_bytes.size() - position) {
    throw PipelineError(fmt::format("MPImage{} extends beyond {}.", entry_number, path.string()));
  }
  if (entry.size == 0) throw PipelineError(fmt::format("MPImage{} is empty in {}.", entry_number, path.string()));
  const auto image = file_bytes.subspan(position, entry.size);
  return Bytes(image.begin(), image.end());
}

Bytes extract_mp_image_bytes(const fs::path& path, int entry_number) {
  return extract_mp_image_bytes(read_bytes(path), path, entry_number);
}

// Returns a copy of the payload, equal in length, with one entry's type changed. The entry number
// counts from 1 and is checked against the parsed list.
Bytes patch_mpf_gainmap_type_in_payload(std::span<const std::uint8_t> payload, int entry_number) {
  const MpfIndex index = parse_index_payload(payload);
  const std::size_t count = index.entries.size();
  if (entry_number < 1 || static_cast<std::size_t>(entry_number) > count) {
    throw PipelineError(fmt::format("MPF payload has {} images; cannot patch entry {}.", count, entry_number));
  }
  // The list offset counts from the byte after the APP2 prefix, so the prefix is added. With a
  // 4-byte prefix, a list at 50 and 16-byte entries, entry 2 starts at 4 + 50 + 16 = 70, and its
  // first four bytes are the attribute.
  const std::size_t at = imaging::MPF_APP2_PREFIX.size() + index.positions.entry_list_offset +
                         static_cast<std::size_t>(entry_number - 1) * imaging::MPF_ENTRY_SIZE;
  if (at + 4 > payload.size()) throw PipelineError("MPImageList extends beyond the MPF payload.");
  Bytes patched(payload.begin(), payload.end());
  // Written in the byte order that the index itself declares, which may be little or big endian.
  imaging::store_u32(patched, at, index.order,
                     as_gainmap_attribute(index.entries[static_cast<std::size_t>(entry_number - 1)].attribute));
  return patched;
}

void patch_mpf_gainmap_type(const fs::path& path, int entry_number) {
  Bytes file = read_bytes(path);
  const imaging::MpfLocation location = locate_mpf_segment(file, path);
  const Bytes patched = patch_mpf_gainmap_type_in_payload(location.payload(file), entry_number);
  // The patched payload is as long as the old one, so it can overwrite it in place; the segment
  // length and all image offsets stay valid.
  std::copy(patched.begin(), patched.end(), file.begin() + static_cast<std::ptrdiff_t>(location.payload_start));
  write_bytes(path, file);
}

// Rebuilds the payload with the list primary, preview, gain map. The caller must then insert a
// preview of exactly preview_length bytes directly in front of the gain map, because the offsets
// written here already count on it.
Bytes build_three_image_mpf_payload(std::span<const std::uint8_t> payload, std::size_t preview_length) {
  const MpfIndex index = parse_index_payload(payload);
  const auto& positions = index.positions;
  // The list's count field is written below as a number of bytes, which is right only for
  // UNDEFINED, a TIFF type of one byte per element.
  if (positions.mp_entry_type != imaging::MPF_TYPE_UNDEFINED) {
    throw PipelineError("MPImageList uses an unsupported TIFF type.");
  }
  if (index.entries.size() < 2) throw PipelineError("MPF payload must contain at least a primary image and gain map.");
  if ((index.entries[0].attribute & imaging::MPF_IMAGE_TYPE_MASK) != MPF_PRIMARY_IMAGE_TYPE) {
    throw PipelineError("Unexpected MPF primary image type; refusing to reshape Apple-friendly output.");
  }
  const auto data = payload.subspan(imaging::MPF_APP2_PREFIX.size());
  const std::size_t list_start = positions.entry_list_offset;
  const std::size_t old_list_length = index.entries.size() * imaging::MPF_ENTRY_SIZE;
  const std::size_t list_end = list_start + old_list_length;
  // Entries past the second are dropped, so the list becomes exactly three entries long.
  const std::int64_t shift =
      static_cast<std::int64_t>(THREE_IMAGE_LIST_LENGTH) - static_cast<std::int64_t>(old_list_length);
  const auto& gainmap = index.entries[1];
  // The preview takes the gain map's old place, and the gain map follows it; both also move by the
  // change in list length. From two entries of 16 bytes to three, the shift is 16: with a gain map
  // offset of 1000000 and a preview of 20000 bytes, the preview goes to 1000016 and the gain map
  // to 1020016.
  const auto moved = [&](std::int64_t extra) {
    return static_cast<std::uint32_t>(static_cast<std::int64_t>(gainmap.offset) + shift + extra);
  };

  // The primary image holds this MPF segment, so it grows by the shift as well (CIPA DC-007: the first
  // entry's size is the whole primary image).
  imaging::MpfEntry primary = index.entries[0];
  primary.size = static_cast<std::uint32_t>(static_cast<std::int64_t>(primary.size) + shift);

  Bytes entries;
  imaging::append_mpf_entry(entries, index.order, primary);
  imaging::append_mpf_entry(
      entries, index.order,
      imaging::MpfEntry{MPF_LARGE_THUMBNAIL_IMAGE_TYPE, static_cast<std::uint32_t>(preview_length), moved(0), 0, 0});
  imaging::append_mpf_entry(
      entries, index.order,
      imaging::MpfEntry{as_gainmap_attribute(gainmap.attribute), gainmap.size,
                        moved(static_cast<std::int64_t>(preview_length)), gainmap.dependent1, gainmap.dependent2});
  // Copied into a vector of the final size: growing one by inserts here makes g++ 12 at -O3 report copies
  // out of bounds that never happen (list_start <= list_end <= data.size(), as the index reader checked).
  Bytes out(imaging::MPF_APP2_PREFIX.size() + list_start + entries.size() + (data.size() - list_end));
  // Four runs fill the output exactly: the prefix, the bytes before the list, the new list and the
  // bytes after the old list.
  auto at = std::copy(imaging::MPF_APP2_PREFIX.begin(), imaging::MPF_APP2_PREFIX.end(), out.begin());
  at = std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(list_start), at);
  at = std::copy(entries.begin(), entries.end(), at);
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(list_end), data.end(), at);

  // The two IFD fields keep their positions when the IFD lies before the list (as every writer puts it);
  // one behind the list moves with the bytes after it.
  const auto new_position = [&](std::size_t position) {
    // For a list from 50 to 82 that grows by 16 bytes, a field at 90 moves to 106, while one at 20
    // stays.
    return position >= list_end ? static_cast<std::size_t>(static_cast<std::int64_t>(position) + shift) : position;
  };
  const std::span<std::uint8_t> mp_data = std::span<std::uint8_t>(out).subspan(imaging::MPF_APP2_PREFIX.size());
  // A TIFF field is a 2-byte tag, a 2-byte type, a 4-byte count and a 4-byte value. The image
  // count is the value itself, at byte 8.
  imaging::store_u32(mp_data, new_position(positions.number_of_images_entry) + 8, index.order, 3);
  // Here the count at byte 4 changes, as it gives the list's length in bytes. The value at byte 8
  // is the list's offset and stays, since the list still starts at the same place.
  imaging::store_u32(mp_data, new_position(positions.mp_entry_entry) + 4, index.order,
                     static_cast<std::uint32_t>(THREE_IMAGE_LIST_LENGTH));
  return out;
}

// Encodes a copy of the image whose longer side is at most max_dimension. A smaller image is not
// enlarged, and a limit below 1 is treated as 1.
Bytes build_apple_preview_jpeg(const fs::path& jpeg_path, int max_dimension, int quality) {
  imaging::DecodedJpeg decoded = [&] {
    try {
      return imaging::decode_jpeg_file(jpeg_path);
    } catch (const imaging::FormatError& e) {
      throw PipelineError(e.what());
    }
  }();
  const std::size_t width = decoded.rgb.width();
  const std::size_t height = decoded.rgb.height();
  const auto limit = static_cast<std::size_t>(std::max(max_dimension, 1));
  imaging::RasterU8 preview;
  if (width <= limit && height <= limit) {
    preview = std::move(decoded.rgb);
  } else {
    const double scale = static_cast<double>(limit) / static_cast<double>(std::max(width, height));
    // With a limit of 1600, 4000 x 3000 gives 1600 x 1200. The lower clamp matters for extreme
    // shapes: 10000 x 2 would round its short side from 0.32 to 0, which is no valid size.
    const auto fit = [&](std::size_t side) {
      return std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(static_cast<double>(side) * scale)), 1,
                                     limit);
    };
    preview = imaging::resample_lanczos3(decoded.rgb, fit(width), fit(height));
  }
  imaging::JpegEncodeOptions options;
  options.quality = quality;
  return imaging::encode_jpeg(preview, options);
}

// Splices in the three-image payload and then the preview. The file is written once, at the very
// end, so an error in any earlier step leaves it as it was.
void reshape_apple_friendly_mpf(const fs::path& path, std::span<const std::uint8_t> preview) {
  const Bytes file = read_bytes(path);
  // Copied out before anything moves, since its bytes are what the gain map is found by after the
  // splice.
  const Bytes gainmap = extract_mp_image_bytes(file, path, 2);
  if (find_bytes(file, gainmap) == file.size()) {
    throw PipelineError("Could not locate the embedded gain map JPEG in the Apple-friendly output.");
  }
  const imaging::MpfLocation location = locate_mpf_segment(file, path);
  const Bytes payload = build_three_image_mpf_payload(location.payload(file), preview.size());
  // The two extra bytes are the length field, which counts itself.
  if (payload.size() + 2 > MAX_SEGMENT_LENGTH) {
    throw PipelineError("Patched MPF APP2 payload exceeds the JPEG segment size limit.");
  }
  // The payload may change length, so the file is put together anew around it instead of being
  // overwritten. Nothing before payload_start moves, so length_position still holds in the new
  // buffer.
  Bytes spliced(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(location.payload_start));
  spliced.insert(spliced.end(), payload.begin(), payload.end());
  spliced.insert(spliced.end(),
                 file.begin() + static_cast<std::ptrdiff_t>(location.payload_start + location.payload_length),
                 file.end());
  const std::size_t length = payload.size() + 2;
  // JPEG lengths are big endian: 300 is stored as 0x01, 0x2C.
  spliced[location.length_position] = static_cast<std::uint8_t>(length >> 8);
  spliced[location.length_position + 1] = static_cast<std::uint8_t>(length & 0xFF);

  // Searched for again because the new payload may have moved everything behind it.
  const std::size_t gainmap_position = find_bytes(spliced, gainmap);
  if (gainmap_position == spliced.size()) {
    throw PipelineError("Could not relocate the embedded gain map JPEG after patching the Apple-friendly MPF payload.");
  }
  // Inserting here pushes the gain map back by the preview's size, which is what the offsets of
  // the second and third entries expect.
  spliced.insert(spliced.begin() + static_cast<std::ptrdiff_t>(gainmap_position), preview.begin(), preview.end());
  write_bytes(path, spliced);
}

void strip_google_container_xmp(const fs::path& path) {
  const imaging::JpegStructure original = read_jpeg_structure(path);
  // Starts with no segments and collects those to keep. The original stays unchanged, because the
  // index update needs both the old and the new structure.
  imaging::JpegStructure structure{{}, original.scan_data, original.trailing};
  for (const auto& segment : original.segments) {
    // A segment with neither container marker is kept as it is. The others are reduced, and
    // dropped altogether when nothing remains.
    if (!segment.contains(imaging::GOOGLE_CONTAINER_MARKER_BYTES) &&
        !segment.contains(imaging::GOOGLE_CONTAINER_FALLBACK_MARKER_BYTES)) {
      structure.segments.push_back(segment);
    } else if (auto rest = without_gain_map_xmp(segment)) {
      // The camera's properties merged into the gain-map XMP stay; the container and gain-map ones go.
      structure.segments.push_back(std::move(*rest));
    }
  }
  // Must come after the last segment is settled and before writing, since removing segments
  // changes the sizes and positions that the index records.
  update_mpf_index(original, structure);
  write_jpeg_structure(path, structure);
}

}  // namespace glintrove::pipeline
