#pragma once
// IEEE 754 binary16 ("half") conversions.

#include <cstdint>
#include <span>

namespace glintrove::imaging {

// The nearest half to `value`, ties to even. Values beyond the half range become infinity of the same
// sign, values below the smallest subnormal become signed zero, NaN stays NaN (quiet, 0x7E00 with sign).
[[nodiscard]] std::uint16_t float_to_half(float value);
// The exact float value of a half (every half is representable as a float; NaN stays NaN).
[[nodiscard]] float half_to_float(std::uint16_t half);

// Span forms of the two conversions; `out` must be as long as `in` (std::invalid_argument otherwise).
void float_to_half(std::span<const float> in, std::span<std::uint16_t> out);
void half_to_float(std::span<const std::uint16_t> in, std::span<float> out);

}  // namespace glintrove::imaging
