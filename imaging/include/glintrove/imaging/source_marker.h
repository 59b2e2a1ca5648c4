#pragma once
// The mark every output carries of the camera JPEG it was made from: a COM segment whose payload is
// "GlintroveSource=sha256:" followed by the image-data fingerprint of the camera JPEG, the SHA-256 (lower-case
// hexadecimal) of its image data from the first SOS through the EOI that ends it. Edits to the camera file's
// metadata (ratings, keywords) leave the fingerprint as it is, and no other shot shares it, so a later run can
// tell its own earlier output from another shot's output that happens to have the same file name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace glintrove::imaging {

inline constexpr std::string_view SOURCE_MARKER_PREFIX = "GlintroveSource=sha256:";

// The fingerprint of a JPEG's image from its scan data (first SOS through the EOI, as JpegStructure holds it).
[[nodiscard]] std::string image_data_fingerprint(std::span<const std::uint8_t> scan_data);
// The fingerprint of the JPEG image that starts `jpeg`; none when its structure cannot be read.
[[nodiscard]] std::optional<std::string> jpeg_image_fingerprint(std::span<const std::uint8_t> jpeg);

// The COM payload that marks an output made from the camera JPEG with this fingerprint.
[[nodiscard]] std::string source_marker_payload(std::string_view fingerprint);
// Whether a COM payload is a source mark.
[[nodiscard]] bool is_source_marker_payload(std::span<const std::uint8_t> payload);
// The fingerprint that the first source mark before the first SOS of `jpeg` names; none without a
// well-formed mark.
[[nodiscard]] std::optional<std::string> source_marker_fingerprint(std::span<const std::uint8_t> jpeg);

}  // namespace glintrove::imaging
