#pragma once
// The ISO 21496-1 gain-map metadata record carried in an APP2 segment after the URN
// "urn:iso:std:iso:ts:21496:-1" and a NUL. Multi-byte fields are big-endian; every real value is a
// rational, written as the best continued-fraction approximation that fits the field.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gainmap/metadata.h"

namespace gainmap {

inline constexpr std::string_view ISO_URN = "urn:iso:std:iso:ts:21496:-1";

inline constexpr std::uint8_t ISO_FLAG_MULTI_CHANNEL = 0x80;
inline constexpr std::uint8_t ISO_FLAG_USE_BASE_COLOR_SPACE = 0x40;
inline constexpr std::uint8_t ISO_FLAG_COMMON_DENOMINATOR = 0x08;
inline constexpr std::uint8_t ISO_FLAG_BACKWARD_DIRECTION = 0x04;

struct UnsignedFraction {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
  friend bool operator==(const UnsignedFraction&, const UnsignedFraction&) = default;
};
struct SignedFraction {
  std::int32_t numerator = 0;
  std::uint32_t denominator = 1;
  friend bool operator==(const SignedFraction&, const SignedFraction&) = default;
};

// Best rational approximations by continued fractions; a float whose exact value fits comes out exact.
// nullopt for NaN, for a negative value (unsigned) or a magnitude beyond the numerator's range.
[[nodiscard]] std::optional<UnsignedFraction> to_unsigned_fraction(float value);
[[nodiscard]] std::optional<SignedFraction> to_signed_fraction(float value);

// The APP2 payload of the primary image: URN, NUL, minimum_version 0, writer_version 0.
[[nodiscard]] std::vector<std::uint8_t> iso_version_payload();
// The APP2 payload of the gain-map image: URN, NUL and the full record. Throws Error for a value that
// has no rational form in its field.
[[nodiscard]] std::vector<std::uint8_t> iso_metadata_payload(const GainMapMetadata& metadata);

// True when an APP2 payload starts with the URN and its NUL.
[[nodiscard]] bool is_iso_payload(std::span<const std::uint8_t> app2_payload);
// Parses an APP2 payload that starts with the URN. Returns nullopt for a version-only record (no metadata);
// throws imaging::FormatError for a truncated record, an unsupported minimum version or a zero denominator.
[[nodiscard]] std::optional<GainMapMetadata> parse_iso_payload(std::span<const std::uint8_t> app2_payload);

}  // namespace gainmap
