#pragma once
// The marker segments a camera writes into its JPEG, built as payload bytes (without marker and length).

#include <cstdint>
#include <vector>

#include "glintrove/fixturegen/fixture.h"

namespace glintrove::fixturegen::detail {

using Bytes = std::vector<std::uint8_t>;

// APP1 "Exif\0\0" + a big-endian TIFF structure: IFD0 (Make, Model, Orientation, resolution, DateTime)
// and an Exif IFD (exposure, aperture, ISO, DateTimeOriginal, lens, pixel dimensions).
[[nodiscard]] Bytes exif_app1_payload(const CameraExif& exif, int orientation, int width, int height);
// A small ICC v2 display profile: sRGB primaries (D50-adapted), gamma 2.2 curves.
[[nodiscard]] Bytes srgb_like_icc_profile();
// APP2 "ICC_PROFILE\0" + sequence 1 of 1 + the profile.
[[nodiscard]] Bytes icc_app2_payload(const Bytes& profile);
// APP1 XMP: the standard signature and a small packet (rating, creator tool, date).
[[nodiscard]] Bytes xmp_app1_payload(const CameraExif& exif);
// APP13 "Photoshop 3.0\0" with one 8BIM IPTC resource holding a caption.
[[nodiscard]] Bytes photoshop_app13_payload();
// A vendor APP9 payload.
[[nodiscard]] Bytes maker_app9_payload();
// JFIF 1.01 APP0: 72 dpi, no thumbnail.
[[nodiscard]] Bytes jfif_app0_payload();
// Adobe APP14 (Adobe technical note 5116): version 100, no flags, colour transform 1 (YCbCr).
[[nodiscard]] Bytes adobe_app14_payload();
// APP2 "MPF\0" + MP header + index IFD for a primary image and one large-thumbnail preview.
// `preview_offset` counts from the MP header (the byte after "MPF\0").
[[nodiscard]] Bytes mpf_app2_payload(std::uint32_t primary_size, std::uint32_t preview_size,
                                     std::uint32_t preview_offset);

}  // namespace glintrove::fixturegen::detail
