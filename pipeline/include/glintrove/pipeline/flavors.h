#pragma once
// Output flavors after the metadata passthrough, and the Multi-Picture Format (CIPA DC-007) index of the
// gain-map JPEG: reading it, extracting its images, and the "apple-friendly" reshaping (container XMP
// removed, gain map typed as such, optionally a preview image inserted as the second picture).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/mpf.h"
#include "glintrove/pipeline/cli.h"

namespace glintrove::pipeline {

inline constexpr int APPLE_PREVIEW_MAX_DIMENSION = 1920;
inline constexpr int APPLE_PREVIEW_JPEG_QUALITY = 90;
using imaging::mp_image_type_label;
using imaging::MPF_GAINMAP_IMAGE_TYPE;
using imaging::MPF_LARGE_THUMBNAIL_IMAGE_TYPE;
using imaging::MPF_PRIMARY_IMAGE_TYPE;

// The MPF layout and container handling of the "apple-friendly" flavor.
struct AppleMpfVariant {
  AppleMpfLayout mpf_layout = AppleMpfLayout::three_image;
  GContainerMode gcontainer_mode = GContainerMode::strip;

  // The MPF entry number (from 1) of the gain map: 2 for "two-image", 3 otherwise.
  [[nodiscard]] int gainmap_entry_number() const { return mpf_layout == AppleMpfLayout::two_image ? 2 : 3; }
  [[nodiscard]] bool expects_preview_image() const { return mpf_layout == AppleMpfLayout::three_image; }
};

// The variant for "apple-friendly"; none for the other flavors, where a non-default layout or container
// mode fails with PipelineError.
[[nodiscard]] std::optional<AppleMpfVariant> resolve_apple_mpf_variant(const PipelineOptions& options);

// The step after the metadata passthrough: nothing for "ultrahdr" and "web-hdr"; the reshaping for
// "apple-friendly" (the default variant when none is given). Not called for "apple-native".
void apply_output_flavor(const std::filesystem::path& output_jpeg, OutputFlavor flavor,
                         const std::optional<AppleMpfVariant>& variant);

// Where the MPF APP2 segment is. PipelineError "{path} is not a valid JPEG stream." or "Could not locate the
// MPF APP2 payload in {path}.".
[[nodiscard]] imaging::MpfLocation locate_mpf_segment(std::span<const std::uint8_t> file_bytes,
                                                      const std::filesystem::path& path);

// The MPF index of a file (its image count is entries.size()). PipelineError on a missing or broken index.
[[nodiscard]] imaging::MpfIndex read_mpf_index(const std::filesystem::path& path);
[[nodiscard]] imaging::MpfIndex read_mpf_index(std::span<const std::uint8_t> file_bytes,
                                               const std::filesystem::path& path);

// The bytes of MP image `entry_number` (from 1), located through the index.
[[nodiscard]] imaging::Bytes extract_mp_image_bytes(const std::filesystem::path& path, int entry_number);
[[nodiscard]] imaging::Bytes extract_mp_image_bytes(std::span<const std::uint8_t> file_bytes,
                                                    const std::filesystem::path& path, int entry_number);

// Sets the image type of entry `entry_number` to Gain Map Image (flag byte kept); the file keeps its length.
void patch_mpf_gainmap_type(const std::filesystem::path& path, int entry_number = 2);
[[nodiscard]] imaging::Bytes patch_mpf_gainmap_type_in_payload(std::span<const std::uint8_t> payload,
                                                               int entry_number = 2);

// The MPF payload with a preview of `preview_length` bytes inserted as entry 2 in front of the gain map.
[[nodiscard]] imaging::Bytes build_three_image_mpf_payload(std::span<const std::uint8_t> payload,
                                                           std::size_t preview_length);
// The primary image fitted into max_dimension x max_dimension (Lanczos, aspect kept, never enlarged) as a
// baseline JPEG without optimised Huffman tables.
[[nodiscard]] imaging::Bytes build_apple_preview_jpeg(const std::filesystem::path& jpeg_path,
                                                      int max_dimension = APPLE_PREVIEW_MAX_DIMENSION,
                                                      int quality = APPLE_PREVIEW_JPEG_QUALITY);
// Rewrites the file with three MP images: primary, `preview`, gain map.
void reshape_apple_friendly_mpf(const std::filesystem::path& path, std::span<const std::uint8_t> preview);
// Drops every segment that holds the Google container XMP.
void strip_google_container_xmp(const std::filesystem::path& path);

}  // namespace glintrove::pipeline
