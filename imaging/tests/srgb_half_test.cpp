#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/srgb.h"

namespace glintrove::imaging {
namespace {

// References for the half-float conversions, built from the format's definition (sign, 5-bit exponent,
// 10-bit mantissa) with exact power-of-two scaling and the C library's round-to-nearest-even instead of the
// bit manipulation of the code under test. Where the compiler has a _Float16 type (g++; clang 14 has none on
// x86-64), its own conversions confirm the references.
float reference_half_to_float(std::uint16_t half) {
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  const float sign = (half & 0x8000) != 0 ? -1.0f : 1.0f;
  if (exponent == 0x1F) {
    return mantissa == 0 ? sign * std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
  }
  if (exponent == 0) return sign * std::ldexp(static_cast<float>(mantissa), -24);
  return sign * std::ldexp(static_cast<float>(mantissa + 0x400), exponent - 25);
}

std::uint16_t reference_float_to_half(float f) {
  const unsigned sign = std::signbit(f) ? 0x8000U : 0U;
  if (std::isnan(f)) return static_cast<std::uint16_t>(sign | 0x7E00U);
  const double magnitude = std::fabs(static_cast<double>(f));
  if (magnitude >= 65536.0) return static_cast<std::uint16_t>(sign | 0x7C00U);
  // The halves' spacing at this magnitude is 2^(e - 10) for a magnitude in [2^e, 2^(e+1)), and 2^-24 below
  // 2^-14 (the subnormals); the magnitude in those steps, rounded to nearest even, is the half's significand.
  const int e = std::max(std::ilogb(magnitude), -14);
  const auto steps = static_cast<unsigned>(std::nearbyint(std::ldexp(magnitude, 10 - e)));
  if (steps < 0x400U) return static_cast<std::uint16_t>(sign | steps);  // a subnormal (or zero)
  // Rounding up to 2^11 steps carries into the next exponent.
  const unsigned field = static_cast<unsigned>(e + 15) + (steps == 0x800U ? 1U : 0U);
  if (field >= 0x1FU) return static_cast<std::uint16_t>(sign | 0x7C00U);
  const unsigned mantissa = steps == 0x800U ? 0U : steps - 0x400U;
  return static_cast<std::uint16_t>(sign | (field << 10) | mantissa);
}

TEST(Srgb, KnownValuesAndSegments) {
  EXPECT_EQ(srgb_to_linear(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(srgb_to_linear(1.0f), 1.0f);
  // Code 10 lies on the linear segment, code 11 on the power segment; the other segment's value is
  // 0.00303452 for code 10 and 0.00333880 for code 11, far outside the tolerance.
  EXPECT_NEAR(srgb_to_linear(10.0f / 255.0f), 0.0030352698, 5e-9);
  EXPECT_NEAR(srgb_to_linear(11.0f / 255.0f), 0.0033465358, 5e-9);
  EXPECT_NEAR(srgb_to_linear(0.5f), 0.2140411f, 1e-6f);
  EXPECT_NEAR(linear_to_srgb(0.18f), 0.4613561f, 1e-6f);
  for (int step = 0; step <= 1500; ++step) {
    const float v = static_cast<float>(step) * 0.001f;
    EXPECT_NEAR(linear_to_srgb(srgb_to_linear(v)), v, 2e-6f) << v;
  }
}

TEST(Srgb, TableAndRasterMatchTheFormulaBitForBit) {
  RasterU8 codes(1, 256, 1);
  for (int i = 0; i < 256; ++i) codes.data()[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const RasterF32 linear = srgb_u8_to_linear(codes);
  for (int i = 0; i < 256; ++i) {
    const float expected = srgb_to_linear(static_cast<float>(i) / 255.0f);
    EXPECT_EQ(srgb_u8_to_linear_table()[static_cast<std::size_t>(i)], expected) << i;
    EXPECT_EQ(linear.data()[static_cast<std::size_t>(i)], expected) << i;
  }
}

TEST(HalfFloat, EveryHalfRoundTripsThroughFloat) {
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto half = static_cast<std::uint16_t>(h);
    const float f = half_to_float(half);
    const float reference = reference_half_to_float(half);
#ifdef __FLT16_MAX__
    const auto compiler = static_cast<float>(std::bit_cast<_Float16>(half));
    ASSERT_EQ(std::isnan(compiler), std::isnan(reference)) << h;
    if (!std::isnan(compiler)) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(compiler), std::bit_cast<std::uint32_t>(reference)) << h;
    }
#endif
    if (std::isnan(reference)) {
      ASSERT_TRUE(std::isnan(f)) << h;
      ASSERT_TRUE(std::isnan(half_to_float(float_to_half(f)))) << h;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(f), std::bit_cast<std::uint32_t>(reference)) << h;
      ASSERT_EQ(float_to_half(f), half) << h;
    }
  }
}

TEST(HalfFloat, FloatToHalfRoundsToNearestEvenLikeTheCompiler) {
  // A sweep over float bit patterns (all exponents, varied mantissas, both signs) plus the exact
  // midpoints between neighbouring halves, where rounding direction matters.
  auto check = [](float f) {
    const std::uint16_t reference = reference_float_to_half(f);
#ifdef __FLT16_MAX__
    if (!std::isnan(f)) {
      ASSERT_EQ(std::bit_cast<std::uint16_t>(static_cast<_Float16>(f)), reference) << f;
    }
#endif
    const std::uint16_t got = float_to_half(f);
    if (std::isnan(f)) {
      ASSERT_EQ(got & 0x7C00, 0x7C00);
      ASSERT_NE(got & 0x03FF, 0);
    } else {
      ASSERT_EQ(got, reference) << f << " bits " << std::bit_cast<std::uint32_t>(f);
    }
  };
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4093)
    check(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  for (std::uint32_t h = 0; h < 0x7C00; ++h) {
    const float a = half_to_float(static_cast<std::uint16_t>(h));
    const float b = half_to_float(static_cast<std::uint16_t>(h + 1));
    const float mid = a + (b - a) / 2;  // exact in float
    check(mid);
    check(std::nextafter(mid, 0.0f));
    check(std::nextafter(mid, 1e9f));
    check(-mid);
  }
  EXPECT_EQ(float_to_half(65504.0f), 0x7BFF);
  EXPECT_EQ(float_to_half(65519.99f), 0x7BFF);
  EXPECT_EQ(float_to_half(65520.0f), 0x7C00);  // the tie rounds to even, which is infinity
  EXPECT_EQ(float_to_half(std::numeric_limits<float>::infinity()), 0x7C00);
  EXPECT_EQ(float_to_half(-std::numeric_limits<float>::infinity()), 0xFC00);
  EXPECT_EQ(float_to_half(-0.0f), 0x8000);
  EXPECT_EQ(float_to_half(1.0f), 0x3C00);
  EXPECT_EQ(float_to_half(std::numeric_limits<float>::quiet_NaN()), 0x7E00);
}

TEST(HalfFloat, SpanFormsMatchScalarAndCheckLengths) {
  const std::vector<float> in{0.0f, 1.0f, -2.5f, 1e-7f, 70000.0f, 0.333f};
  std::vector<std::uint16_t> halves(in.size());
  float_to_half(in, halves);
  std::vector<float> back(in.size());
  half_to_float(halves, back);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(halves[i], float_to_half(in[i]));
    EXPECT_EQ(back[i], half_to_float(halves[i]));
  }
  std::vector<std::uint16_t> shorter(2);
  EXPECT_THROW(float_to_half(in, shorter), std::invalid_argument);
}

// The span form converts blocks at a time; across the whole float range (a stride through all bit
// patterns, plus the rounding edges, NaNs with payloads and a tail shorter than a block) it must give
// exactly the scalar result.
TEST(HalfFloat, SpanFormMatchesScalarAcrossBitPatterns) {
  std::vector<float> in;
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4093) {
    in.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
  for (const std::uint32_t edge : {0x477FEFFFu, 0x477FF000u, 0x387FE000u, 0x387FF000u, 0x33000000u, 0x33000001u,
                                   0x7F800001u, 0xFFC12345u, 0x7FBFFFFFu, 0x80000000u, 0x3F801000u, 0x3F803000u}) {
    in.push_back(std::bit_cast<float>(edge));
  }
  in.push_back(std::numeric_limits<float>::quiet_NaN());  // leaves a tail that is not a whole block
  std::vector<std::uint16_t> halves(in.size());
  float_to_half(in, halves);
  for (std::size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(halves[i], float_to_half(in[i])) << std::hex << std::bit_cast<std::uint32_t>(in[i]);
  }
}

}  // namespace
}  // namespace glintrove::imaging
