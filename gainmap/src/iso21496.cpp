/*
 * Converts gain-map metadata to and from the binary ISO 21496-1 record carried in a JPEG APP2
 * segment. On the way out, each float becomes a 32-bit numerator and denominator through
 * best_fraction, and a value with no such form raises Error. On the way in, ratio turns the pairs
 * back into floats, and malformed input raises FormatError. Writer and reader share no layout
 * table, so the field order in iso_metadata_payload and parse_iso_payload must change together. A
 * record that ends after its version fields is valid and carries no metadata.
 */
#include "gainmap/iso21496.h"

#include <cmath>
#include <limits>

#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/byte_writer.h"
#include "glintrove/imaging/jpeg_segments.h"

namespace gainmap {
namespace {

using glintrove::imaging::ByteReader;
using glintrove::imaging::ByteWriter;
using glintrove::imaging::FormatError;

struct Fraction64 {
  std::uint64_t numerator;
  std::uint64_t denominator;
};

// Continued-fraction convergents of `v` (>= 0), keeping the numerator within `max_numerator` and the
// denominator within 32 bits; the last convergent that fits is the best approximation available.
std::optional<Fraction64> best_fraction(double v, double max_numerator) {
  // The negated comparison also rejects NaN, and infinity fails the second test.
  if (!(v >= 0.0) || v > max_numerator) return std::nullopt;
  constexpr double max_u32 = std::numeric_limits<std::uint32_t>::max();
  // Up to 1 the numerator cannot exceed the denominator, so only the 32-bit limit counts; above 1
  // the denominator is capped so that denominator * v stays within max_numerator.
  const double max_denominator = v <= 1.0 ? max_u32 : std::floor(max_numerator / v);
  std::uint64_t denominator = 1;
  std::uint64_t previous_denominator = 0;
  double remainder = v - std::floor(v);
  // The numerator of each convergent is recomputed from the value itself, so that it is exact as soon
  // as the denominator is (dyadic values stop at their power-of-two denominator).
  for (int iteration = 0; iteration < 64; ++iteration) {
    const double scaled = static_cast<double>(denominator) * v;
    const double numerator = std::round(scaled);
    if (numerator > max_numerator) return std::nullopt;
    // Testing remainder for 0 here also protects the division below. For 2.5 the first pass has
    // 2.5 against 3 and moves on to denominator 2; the second has 5 against 5 and returns 5/2.
    if (scaled == numerator || remainder == 0.0) {
      return Fraction64{static_cast<std::uint64_t>(numerator), denominator};
    }
    remainder = 1.0 / remainder;
    const double partial = std::floor(remainder);
    // The recurrence is evaluated in double because partial can be huge, and a cast before the
    // limit check could overflow.
    const double next = static_cast<double>(previous_denominator) + partial * static_cast<double>(denominator);
    // The current convergent is the last that fits. A tiny value such as 1e-10 would need a
    // denominator near 1e10, so it comes out as 0/1.
    if (next > max_denominator) return Fraction64{static_cast<std::uint64_t>(numerator), denominator};
    previous_denominator = denominator;
    denominator = static_cast<std::uint64_t>(next);
    remainder -= partial;
  }
  return Fraction64{static_cast<std::uint64_t>(std::round(static_cast<double>(denominator) * v)), denominator};
}

void put_unsigned(ByteWriter& out, float v, const char* what) {
  const auto f = to_unsigned_fraction(v);
  if (!f) throw Error(std::string("gain-map ") + what + " has no rational form in the ISO 21496-1 record");
  out.u32(f->numerator);
  out.u32(f->denominator);
}
void put_signed(ByteWriter& out, float v, const char* what) {
  const auto f = to_signed_fraction(v);
  if (!f) throw Error(std::string("gain-map ") + what + " has no rational form in the ISO 21496-1 record");
  // The cast keeps the two's complement bits, so -1 is written as 0xFFFFFFFF and s32() reads it
  // back.
  out.u32(static_cast<std::uint32_t>(f->numerator));
  out.u32(f->denominator);
}

// A double holds every 32-bit signed or unsigned numerator exactly, so one function serves both
// kinds.
float ratio(double numerator, std::uint32_t denominator) {
  if (denominator == 0) throw FormatError("ISO 21496-1 gain-map metadata has a zero denominator");
  return static_cast<float>(numerator / static_cast<double>(denominator));
}

// The URN and its terminating zero, then minimum_version and writer_version (both 0), big-endian.
ByteWriter record_header() {
  ByteWriter out(glintrove::imaging::ByteOrder::big_endian);
  out.append(ISO_URN);
  // parse_iso_payload skips this byte together with the URN.
  out.u8(0);
  out.u16(0);  // minimum_version
  out.u16(0);  // writer_version
  return out;
}

}  // namespace

std::optional<UnsignedFraction> to_unsigned_fraction(float value) {
  const auto f = best_fraction(static_cast<double>(value), std::numeric_limits<std::uint32_t>::max());
  if (!f) return std::nullopt;
  return UnsignedFraction{static_cast<std::uint32_t>(f->numerator), static_cast<std::uint32_t>(f->denominator)};
}

std::optional<SignedFraction> to_signed_fraction(float value) {
  if (std::isnan(value)) return std::nullopt;
  // The fraction is found for the magnitude and the sign is put back on the numerator: -0.5 gives
  // 1/2, then -1/2. Limiting the magnitude to the int32 maximum means the negation cannot
  // overflow.
  const auto f = best_fraction(std::fabs(static_cast<double>(value)), std::numeric_limits<std::int32_t>::max());
  if (!f) return std::nullopt;
  const auto magnitude = static_cast<std::int32_t>(f->numerator);
  return SignedFraction{value < 0.0f ? -magnitude : magnitude, static_cast<std::uint32_t>(f->denominator)};
}

std::vector<std::uint8_t> iso_version_payload() { return std::move(record_header().bytes()); }

std::vector<std::uint8_t> iso_metadata_payload(const GainMapMetadata& m) {
  if (m.base_rendition_is_hdr) throw Error("an HDR base rendition cannot be written");
  // Three equal channels are written as one; the reader copies it back to all three.
  const bool multi = m.channel_count == 3 && !m.channels_identical();
  ByteWriter out = record_header();
  std::uint8_t flags = 0;
  if (multi) flags |= ISO_FLAG_MULTI_CHANNEL;
  if (m.use_base_color_space) flags |= ISO_FLAG_USE_BASE_COLOR_SPACE;
  out.u8(flags);
  put_unsigned(out, m.hdr_capacity_min, "HDR capacity min");
  put_unsigned(out, m.hdr_capacity_max, "HDR capacity max");
  for (int c = 0; c < (multi ? 3 : 1); ++c) {
    put_signed(out, m.min_of(c), "min content boost");
    put_signed(out, m.max_of(c), "max content boost");
    put_unsigned(out, m.gamma_of(c), "gamma");
    put_signed(out, m.offset_sdr_of(c), "SDR offset");
    put_signed(out, m.offset_hdr_of(c), "HDR offset");
  }
  // bytes() names the writer's member, which a plain return would copy.
  // cppcheck-suppress returnStdMoveLocal
  return std::move(out.bytes());
}

bool is_iso_payload(std::span<const std::uint8_t> payload) {
  return glintrove::imaging::starts_with_bytes(payload, glintrove::imaging::ISO_GAINMAP_APP2_PREFIX);
}

std::optional<GainMapMetadata> parse_iso_payload(std::span<const std::uint8_t> payload) {
  if (!is_iso_payload(payload)) throw FormatError("not an ISO 21496-1 segment");
  ByteReader r(payload.subspan(ISO_URN.size() + 1));
  try {
    const std::uint16_t minimum_version = r.u16();
    (void)r.u16();                                // writer_version
    // This comes before the version check, so a version-only record gives nullopt whatever its
    // minimum_version is.
    if (r.remaining() == 0) return std::nullopt;  // the version-only record of a primary image
    if (minimum_version != 0) {
      throw FormatError("ISO 21496-1 gain-map metadata needs an unsupported reader version " +
                        std::to_string(minimum_version));
    }
    const std::uint8_t flags = r.u8();
    GainMapMetadata m;
    m.channel_count = (flags & ISO_FLAG_MULTI_CHANNEL) != 0 ? 3 : 1;
    m.use_base_color_space = (flags & ISO_FLAG_USE_BASE_COLOR_SPACE) != 0;
    m.base_rendition_is_hdr = (flags & ISO_FLAG_BACKWARD_DIRECTION) != 0;
    // Here one denominator precedes all numerators; otherwise each value brings its own, which is
    // the only form iso_metadata_payload writes.
    if ((flags & ISO_FLAG_COMMON_DENOMINATOR) != 0) {
      const std::uint32_t d = r.u32();
      m.hdr_capacity_min = ratio(r.u32(), d);
      m.hdr_capacity_max = ratio(r.u32(), d);
      for (std::size_t c = 0; c < static_cast<std::size_t>(m.channel_count); ++c) {
        m.gain_map_min[c] = ratio(r.s32(), d);
        m.gain_map_max[c] = ratio(r.s32(), d);
        m.gamma[c] = ratio(r.u32(), d);
        m.offset_sdr[c] = ratio(r.s32(), d);
        m.offset_hdr[c] = ratio(r.s32(), d);
      }
    } else {
      const auto unsigned_value = [&r] {
        // The numerator needs its own statement: C++ leaves the evaluation order of function
        // arguments open, so two reads inside one call could swap the pair.
        const std::uint32_t n = r.u32();
        return ratio(n, r.u32());
      };
      const auto signed_value = [&r] {
        const std::int32_t n = r.s32();
        return ratio(n, r.u32());
      };
      m.hdr_capacity_min = unsigned_value();
      m.hdr_capacity_max = unsigned_value();
      for (std::size_t c = 0; c < static_cast<std::size_t>(m.channel_count); ++c) {
        m.gain_map_min[c] = signed_value();
        m.gain_map_max[c] = signed_value();
        m.gamma[c] = unsigned_value();
        m.offset_sdr[c] = signed_value();
        m.offset_hdr[c] = signed_value();
      }
    }
    if (m.channel_count == 1) m.broadcast_first_channel();
    return m;
  } catch (const FormatError& e) {
    // Truncation is recognised by the wording of the reader's message, so a change to that text
    // would lose this translation. Other errors, such as a zero denominator, pass through
    // unchanged.
    if (std::string_view(e.what()).starts_with("unexpected end")) {
      throw FormatError("ISO 21496-1 gain-map metadata is truncated");
    }
    throw;
  }
}

}  // namespace gainmap
