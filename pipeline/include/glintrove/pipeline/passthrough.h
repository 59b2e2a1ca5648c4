#pragma once
// Carrying the camera JPEG's metadata into the encoder's output, at the level of marker segments: the
// stripped base copy handed to the encoder, the master passthrough (the camera's JFIF and Adobe segments,
// EXIF, ICC, APP13, maker APPn and COM come back) and the web passthrough (a small new EXIF, the ICC
// profile, APP13, COM and the web output marker); both merge the camera's XMP properties into the gain-map
// XMP, and both add the mark of the camera JPEG the output was made from (imaging/source_marker.h) in place
// of any such mark the camera file carried. Image data, the gain-map values and secondary images stay byte
// for byte, and the MPF index is rewritten to describe the file it ends up in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "glintrove/imaging/jpeg_segments.h"

namespace glintrove::pipeline {

// Root IFD tags copied into the web EXIF payload (besides Orientation, which is always 1).
inline constexpr std::uint16_t WEB_ROOT_EXIF_TAGS[] = {271, 272, 315, 33432};
// Exif sub-IFD tags copied into the web EXIF payload.
inline constexpr std::uint16_t WEB_EXIF_IFD_TAGS[] = {40961, 36867, 36868, 37521, 36881, 36882, 42035,
                                                      42036, 33437, 33434, 37377, 37378, 37380, 34855,
                                                      37386, 41989, 41987, 37383, 34850, 41986, 37385};
// Bytes of profile data in one ICC APP2 chunk (65535 - 2 length bytes - 12 prefix bytes - 2 counters).
inline constexpr std::size_t ICC_CHUNK_DATA_SIZE = 65519;

// Reads a JPEG file's structure. PipelineError with the structure reader's texts, naming `path`.
[[nodiscard]] imaging::JpegStructure read_jpeg_structure(const std::filesystem::path& path);
// Writes SOI, the segments, the scan data and the trailing data, replacing the file.
void write_jpeg_structure(const std::filesystem::path& path, const imaging::JpegStructure& structure);

// Segment classes.
[[nodiscard]] bool is_metadata_segment(const imaging::JpegSegment& segment);       // APP0..APP15, COM
[[nodiscard]] bool is_output_prefix_segment(const imaging::JpegSegment& segment);  // APP0, APP14
[[nodiscard]] bool is_xmp_segment(const imaging::JpegSegment& segment);
[[nodiscard]] bool is_mpf_segment(const imaging::JpegSegment& segment);
// A metadata segment the encoder or this program owns: MPF, or one holding gain-map signalling, the web
// output marker or a source mark.
[[nodiscard]] bool is_output_owned_segment(const imaging::JpegSegment& segment);

// Writes the camera JPEG without its metadata segments to `destination`; everything else byte for byte. An
// Adobe APP14 stays, since its colour transform decides how the image data decodes.
void strip_jpeg_metadata(const std::filesystem::path& sooc_jpeg, const std::filesystem::path& destination);
// Master passthrough: rewrites `encoded_jpeg` in place with the camera's metadata segments put back. The
// camera's APP0 and APP14 come back (in its order, instead of the encoder's) only while the primary image
// is the camera's own image data, which they describe. The source mark comes before the encoder's segments.
void reinject_metadata(const std::filesystem::path& sooc_jpeg, const std::filesystem::path& encoded_jpeg);
// Web passthrough: rewrites `encoded_jpeg` in place with the camera's ICC profile (chunked afresh), APP13 and
// COM segments, a new small EXIF, exactly one web output marker and the source mark. The marks go before the
// encoder's
// own segments so that the bytes between the MPF segment and the end of the primary image are unchanged and
// the MPF offsets stay exact.
void reinject_web_metadata(const std::filesystem::path& sooc_jpeg, const std::filesystem::path& encoded_jpeg);

// Which camera XMP properties an output carries: the master all of them; the web output not those its
// new EXIF leaves out or changes (orientation, GPS, pixel size).
enum class XmpScope { master, web };

// The encoder's primary XMP segment with the camera JPEG's XMP properties (standard and extended packet)
// merged into one packet, everything in the gain-map and container namespaces left out of the camera's
// part. When the merged packet does not fit one segment, the largest camera properties go into extended
// XMP segments after it. The encoder's segment alone when the camera has no readable XMP.
[[nodiscard]] std::vector<imaging::JpegSegment> merge_camera_xmp(std::span<const imaging::JpegSegment> sooc_segments,
                                                                 const imaging::JpegSegment& encoder_xmp,
                                                                 XmpScope scope);
// A standard XMP segment rewritten without its gain-map and container properties; none when nothing else
// is left or it is no readable XMP.
[[nodiscard]] std::optional<imaging::JpegSegment> without_gain_map_xmp(const imaging::JpegSegment& segment);

// Rewrites the MPF index inside `rebuilt`, a copy of `original` with other segments before its scan, so
// that it describes `rebuilt`: entry 1 declares the real length of the primary image, and every later
// entry points at the same bytes of the (unchanged) trailing data as before. The segment keeps its length.
void update_mpf_index(const imaging::JpegStructure& original, imaging::JpegStructure& rebuilt);

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The size in the first frame header (SOFn) among the segments; zero when there is none.
[[nodiscard]] ImageSize frame_size(std::span<const imaging::JpegSegment> segments);

// The web EXIF APP1 payload ("Exif\0\0" + TIFF) built from a camera JPEG's segments: Orientation 1, the
// listed tags that have a non-empty value, each with its type and value, and the tags EXIF requires of a
// JPEG file (resolution, YCbCr positioning, EXIF and Flashpix versions, component order, colour space and
// `pixel_size`); none when there is no EXIF.
[[nodiscard]] std::optional<imaging::Bytes> build_web_exif_payload(std::span<const imaging::JpegSegment> sooc_segments,
                                                                   ImageSize pixel_size);
// The ICC profile held in the APP2 "ICC_PROFILE" chunks, joined in sequence order; none when there are no
// chunks or they do not form one complete profile.
[[nodiscard]] std::optional<imaging::Bytes> join_icc_profile(std::span<const imaging::JpegSegment> segments);
// APP2 chunks of at most 65519 profile bytes, numbered from 1; none for an empty profile. A profile that
// needs more than 255 chunks throws PipelineError.
[[nodiscard]] std::vector<imaging::JpegSegment> make_icc_segments(std::span<const std::uint8_t> profile);

}  // namespace glintrove::pipeline
