#include "glintrove/imaging/half_float.h"

#include <bit>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define GLINTROVE_HAVE_F16C_PATH 1
#endif

namespace glintrove::imaging {
namespace {

// Branch-light conversions on the bit patterns. Rounding to nearest even in the normal range adds
// 0xFFF plus the lowest kept mantissa bit before truncating 13 bits; subnormal results are produced by
// the float adder itself (adding 0.5 aligns the mantissa so that the hardware rounds to nearest even).
inline std::uint16_t to_half(float value) {
  constexpr std::uint32_t F32_INFINITY = 255u << 23;
  constexpr std::uint32_t F16_OVERFLOW = (127u + 16u) << 23;  // 65536.0f: rounds to infinity and above
  constexpr std::uint32_t DENORMAL_MAGIC = ((127u - 15u) + (23u - 10u) + 1u) << 23;
  std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t sign = bits & 0x80000000u;
  bits ^= sign;
  std::uint32_t half;
  if (bits >= F16_OVERFLOW) {
    half = bits > F32_INFINITY ? 0x7E00u : 0x7C00u;
  } else if (bits < (113u << 23)) {  // below 2^-14, the smallest normal half
    const float shifted = std::bit_cast<float>(bits) + std::bit_cast<float>(DENORMAL_MAGIC);
    half = std::bit_cast<std::uint32_t>(shifted) - DENORMAL_MAGIC;
  } else {
    const std::uint32_t mantissa_odd = (bits >> 13) & 1u;
    bits += (static_cast<std::uint32_t>(15 - 127) << 23) + 0xFFFu;
    bits += mantissa_odd;
    half = bits >> 13;
  }
  return static_cast<std::uint16_t>(half | (sign >> 16));
}

inline float to_float(std::uint16_t half) {
  constexpr std::uint32_t SHIFTED_EXPONENT = 0x7C00u << 13;
  constexpr float DENORMAL_MAGIC = std::bit_cast<float>(113u << 23);
  std::uint32_t bits = (static_cast<std::uint32_t>(half) & 0x7FFFu) << 13;
  const std::uint32_t exponent = bits & SHIFTED_EXPONENT;
  bits += (127u - 15u) << 23;
  if (exponent == SHIFTED_EXPONENT) {
    bits += (128u - 16u) << 23;  // infinity or NaN: exponent all ones
  } else if (exponent == 0) {
    bits += 1u << 23;  // subnormal: renormalise through the float unit
    bits = std::bit_cast<std::uint32_t>(std::bit_cast<float>(bits) - DENORMAL_MAGIC);
  }
  bits |= (static_cast<std::uint32_t>(half) & 0x8000u) << 16;
  return std::bit_cast<float>(bits);
}

#ifdef GLINTROVE_HAVE_F16C_PATH
// Eight values at a time with the hardware conversion (round to nearest even, overflow to infinity,
// subnormals exact). Hardware NaNs keep their payload bits, so lanes holding NaN are redone in software
// to give the same quiet NaN as the scalar form. Returns how many leading values were converted.
__attribute__((target("avx,f16c"))) std::size_t float_to_half_f16c(const float* in, std::uint16_t* out,
                                                                   std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 values = _mm256_loadu_ps(in + i);
    const __m128i halves = _mm256_cvtps_ph(values, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), halves);
    if (_mm256_movemask_ps(_mm256_cmp_ps(values, values, _CMP_UNORD_Q)) != 0) {
      for (std::size_t k = i; k < i + 8; ++k) out[k] = to_half(in[k]);
    }
  }
  return i;
}

// F16C is read from CPUID leaf 1 directly: not every compiler's __builtin_cpu_supports knows its name
// (clang 14 does not); "avx" there also checks that the system saves the AVX registers.
bool has_f16c() {
  static const bool available = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return available;
}
#endif

}  // namespace

std::uint16_t float_to_half(float value) { return to_half(value); }
float half_to_float(std::uint16_t half) { return to_float(half); }

void float_to_half(std::span<const float> in, std::span<std::uint16_t> out) {
  if (in.size() != out.size()) throw std::invalid_argument("float_to_half: spans differ in length");
  std::size_t i = 0;
#ifdef GLINTROVE_HAVE_F16C_PATH
  if (has_f16c()) i = float_to_half_f16c(in.data(), out.data(), in.size());
#endif
  for (; i < in.size(); ++i) out[i] = to_half(in[i]);
}

void half_to_float(std::span<const std::uint16_t> in, std::span<float> out) {
  if (in.size() != out.size()) throw std::invalid_argument("half_to_float: spans differ in length");
  for (std::size_t i = 0; i < in.size(); ++i) out[i] = to_float(in[i]);
}

}  // namespace glintrove::imaging
