/*
 * Checks the binary ISO 21496-1 gain-map record: the conversion of floats to 32-bit fractions, the
 * byte layout that is written, and the reading back of both per-value and common-denominator
 * forms. Payloads start with ISO_URN and a zero byte, then come version fields, flags and
 * big-endian numbers, and several tests index from that prefix. Parsing has three outcomes that
 * the tests keep apart: metadata, no value for a version-only record, and FormatError for a broken
 * one. The last test covers validation_error(), which judges metadata that is already in memory.
 */
#include "gainmap/iso21496.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "glintrove/imaging/byte_reader.h"

namespace gainmap {
namespace {

using glintrove::imaging::FormatError;

TEST(Fractions, BestRationalApproximations) {
  struct Case {
    // The target is the stored float and not the decimal in the source: 0.1f is exactly 13421773 /
    // 2^27, so 1/10 would be wrong. Fractions come out in lowest terms, such as -5/2, with the
    // sign in the numerator.
    float value;
    std::int32_t numerator;
    std::uint32_t denominator;
  };
  const Case cases[] = {
      {static_cast<float>(std::log2(1000.0 / 203.0)), 2412195, 1048576},  // dyadic: exact
      {1e-7f, 77, 769999991},                                             // best fit within 32 bits
      {1.0f, 1, 1},
      {0.0f, 0, 1},
      {-2.5f, -5, 2},
      {0.1f, 13421773, 134217728},
      {-14.3f, -14994637, 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto s = to_signed_fraction(c.value);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->numerator, c.numerator);
    EXPECT_EQ(s->denominator, c.denominator);
    // The unsigned form has no place for a sign, so it is compared only for non-negative values,
    // where both forms must agree.
    if (c.value >= 0.0f) {
      const auto u = to_unsigned_fraction(c.value);
      ASSERT_TRUE(u.has_value());
      EXPECT_EQ(u->numerator, static_cast<std::uint32_t>(c.numerator));
      EXPECT_EQ(u->denominator, c.denominator);
    }
  }
}

TEST(Fractions, RefusesWhatTheFieldCannotHold) {
  EXPECT_FALSE(to_unsigned_fraction(-1.0f).has_value());
  EXPECT_FALSE(to_unsigned_fraction(std::numeric_limits<float>::quiet_NaN()).has_value());
  EXPECT_FALSE(to_signed_fraction(std::numeric_limits<float>::quiet_NaN()).has_value());
  // 3e9 lies above the signed limit of 2147483647 but below the unsigned limit of 4294967295, so
  // only the signed form refuses it.
  EXPECT_FALSE(to_signed_fraction(3e9f).has_value());
  EXPECT_TRUE(to_unsigned_fraction(3e9f).has_value());
  EXPECT_FALSE(to_unsigned_fraction(std::numeric_limits<float>::infinity()).has_value());
}

// A valid single-channel starting point. The fields not set here keep their defaults, and the byte
// tests rely on those for the offsets and the base-color-space flag.
GainMapMetadata sample_metadata() {
  GainMapMetadata m;
  m.gain_map_min = {0.0f, 0.0f, 0.0f};
  m.gain_map_max = {3.0193f, 3.0193f, 3.0193f};
  m.hdr_capacity_max = static_cast<float>(std::log2(700.0 / 203.0));
  return m;
}

TEST(IsoRecord, SingleChannelBytesAreAsSpecified) {
  const auto payload = iso_metadata_payload(sample_metadata());
  const std::size_t urn = ISO_URN.size() + 1;
  // After the prefix come 4 version bytes, 1 flag byte, two headrooms and five per-channel values.
  // Each value is a fraction of two 4-byte integers, which gives 2 * 8 = 16 and 5 * 8 = 40.
  ASSERT_EQ(payload.size(), urn + 4 + 1 + 16 + 40);
  EXPECT_EQ(payload[urn - 1], 0);
  EXPECT_EQ(payload[urn + 4], ISO_FLAG_USE_BASE_COLOR_SPACE);
  // baseHdrHeadroom 0/1, then offsets (channel 0) 77/769999991 at the end.
  const std::uint8_t headroom[] = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(std::equal(std::begin(headroom), std::end(headroom), payload.begin() + static_cast<long>(urn + 5)));
  const std::uint8_t offset[] = {0, 0, 0, 77, 0x2D, 0xE5, 0x44, 0x77};  // 769999991 = 0x2DE54477
  EXPECT_TRUE(std::equal(std::begin(offset), std::end(offset), payload.end() - 8));
}

TEST(IsoRecord, RoundTripsOneAndThreeChannels) {
  GainMapMetadata one = sample_metadata();
  GainMapMetadata three = sample_metadata();
  three.channel_count = 3;
  // The values differ per channel so that swapped channels would show, and -0.5 exercises the
  // signed fields.
  three.gain_map_max = {3.0f, 2.5f, 1.25f};
  three.gain_map_min = {-0.5f, 0.0f, 0.25f};
  three.gamma = {1.0f, 2.0f, 0.5f};
  for (const auto& m : {one, three}) {
    const auto payload = iso_metadata_payload(m);
    EXPECT_EQ((payload[ISO_URN.size() + 5] & ISO_FLAG_MULTI_CHANNEL) != 0, m.channel_count == 3);
    const auto parsed = parse_iso_payload(payload);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->channel_count, m.channel_count);
    // Reads all three channels for the one-channel record too: the accessors must answer for
    // channels 1 and 2 there as well.
    for (int c = 0; c < 3; ++c) {
      EXPECT_FLOAT_EQ(parsed->min_of(c), m.min_of(c));
      EXPECT_FLOAT_EQ(parsed->max_of(c), m.max_of(c));
      EXPECT_FLOAT_EQ(parsed->gamma_of(c), m.gamma_of(c));
      EXPECT_NEAR(parsed->offset_sdr_of(c), 1e-7, 1e-14);
    }
    EXPECT_FLOAT_EQ(parsed->hdr_capacity_max, m.hdr_capacity_max);
    EXPECT_TRUE(parsed->use_base_color_space);
    EXPECT_FALSE(validation_error(*parsed).has_value());
  }
}

TEST(IsoRecord, VersionOnlyRecordHasNoMetadata) {
  const auto payload = iso_version_payload();
  // The zero byte and 4 version bytes, with no flags after them. Such a record is recognised as
  // ISO but yields no value, which is not an error.
  EXPECT_EQ(payload.size(), ISO_URN.size() + 5);
  EXPECT_TRUE(is_iso_payload(payload));
  EXPECT_FALSE(parse_iso_payload(payload).has_value());
}

std::vector<std::uint8_t> with_urn(std::initializer_list<std::uint8_t> record) {
  std::vector<std::uint8_t> out(ISO_URN.begin(), ISO_URN.end());
  out.push_back(0);
  out.insert(out.end(), record);
  return out;
}

TEST(IsoRecord, ReadsCommonDenominatorForm) {
  // Common denominator 4: headrooms 0 and 8/4, min 0, max 12/4, gamma 4/4, offsets 0.
  const auto payload = with_urn({0, 0, 0, 0, ISO_FLAG_COMMON_DENOMINATOR,
                                 0, 0, 0, 4, 0,
                                 0, 0, 0, 0, 0,
                                 0, 8, 0, 0, 0,
                                 0, 0, 0, 0, 12,
                                 0, 0, 0, 4, 0,
                                 0, 0, 0, 0, 0,
                                 0, 0});
  // One shared denominator replaces one per value, so the body is eight 4-byte fields, 32 bytes
  // where the other form takes 56. Channels 1 and 2 are read from a record that stores only one
  // channel.
  const auto m = parse_iso_payload(payload);
  ASSERT_TRUE(m.has_value());
  EXPECT_FLOAT_EQ(m->hdr_capacity_max, 2.0f);
  EXPECT_FLOAT_EQ(m->max_of(2), 3.0f);
  EXPECT_FLOAT_EQ(m->gamma_of(1), 1.0f);
  EXPECT_FALSE(m->use_base_color_space);
}

TEST(IsoRecord, RejectsBrokenRecords) {
  auto zero_denominator = iso_metadata_payload(sample_metadata());
  // The 1 + 5 skips the zero byte, version and flags. The base headroom takes the next 8 bytes and
  // the alternate numerator 4 more, so its denominator starts at 12.
  zero_denominator[ISO_URN.size() + 1 + 5 + 12 + 3] = 0;  // low byte of alternateHdrHeadroom's denominator
  zero_denominator[ISO_URN.size() + 1 + 5 + 12 + 2] = 0;
  zero_denominator[ISO_URN.size() + 1 + 5 + 12 + 1] = 0;
  zero_denominator[ISO_URN.size() + 1 + 5 + 12 + 0] = 0;
  EXPECT_THROW((void)parse_iso_payload(zero_denominator), FormatError);

  auto truncated = iso_metadata_payload(sample_metadata());
  // Leaves a single byte of the last denominator, so the record ends in the middle of a field.
  truncated.resize(truncated.size() - 3);
  EXPECT_THROW((void)parse_iso_payload(truncated), FormatError);

  auto future = iso_metadata_payload(sample_metadata());
  future[ISO_URN.size() + 2] = 1;  // minimum_version 1
  EXPECT_THROW((void)parse_iso_payload(future), FormatError);
}

TEST(Validation, NamesWhatDecodersReject) {
  struct Case {
    const char* name;
    void (*change)(GainMapMetadata&);
  };
  const Case cases[] = {
      {"min above max", [](GainMapMetadata& m) { m.gain_map_min[0] = 4.0f; }},
      {"zero gamma", [](GainMapMetadata& m) { m.gamma[0] = 0.0f; }},
      {"negative offset", [](GainMapMetadata& m) { m.offset_hdr[0] = -0.1f; }},
      {"capacity max at min", [](GainMapMetadata& m) { m.hdr_capacity_max = m.hdr_capacity_min; }},
      {"backward direction", [](GainMapMetadata& m) { m.base_rendition_is_hdr = true; }},
      {"NaN", [](GainMapMetadata& m) { m.gain_map_max[0] = std::numeric_limits<float>::quiet_NaN(); }},
  };
  // The untouched sample must be valid, so that each error below comes from the one field its case
  // changes.
  EXPECT_FALSE(validation_error(sample_metadata()).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GainMapMetadata m = sample_metadata();
    c.change(m);
    EXPECT_TRUE(validation_error(m).has_value());
  }
}

}  // namespace
}  // namespace gainmap
