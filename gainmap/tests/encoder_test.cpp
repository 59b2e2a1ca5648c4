/*
 * Checks how a gain map is computed from an SDR image and a half-float HDR intent, and how it is
 * joined to a base JPEG. The ComputeGainMap tests start from a flat pair made by flat(), in some
 * cases brighten chosen pixels by a known factor, wrap the samples in a MemoryHdrSource and
 * compare the resulting range with log2 of that factor. The range is in stops, and codes 0 to 255
 * span it. The EncodeGainMapJpeg tests run the whole encode on a generated scene and parse the
 * result back.
 */
#include "gainmap/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gainmap/container.h"
#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "test_scene.h"

namespace gainmap {
namespace {

namespace im = glintrove::imaging;

// A flat SDR image (one sRGB code) and an intent that is that image times `boost` (per channel).
struct Flat {
  im::RasterU8 sdr;
  std::vector<std::uint16_t> hdr;
};

// The raster takes height before width. The intent starts from the table's linear value for the
// same code, so the gain is log2(boost) apart from half-float rounding, and a boost of 1 means
// gain 0. Each pixel gets four halves, R, G, B and an alpha of 1, which is why tests index the
// intent as pixel * 4 + channel.
Flat flat(int width, int height, std::uint8_t code, std::array<float, 3> boost) {
  Flat f{im::RasterU8(static_cast<std::size_t>(height), static_cast<std::size_t>(width), 3), {}};
  std::fill(f.sdr.data().begin(), f.sdr.data().end(), code);
  const float linear = im::srgb_u8_to_linear_table()[code];
  for (int i = 0; i < width * height; ++i) {
    for (std::size_t c = 0; c < 3; ++c) f.hdr.push_back(im::float_to_half(linear * boost[c]));
    f.hdr.push_back(im::float_to_half(1.0f));
  }
  return f;
}

// Scale 1 gives one map sample per pixel, so small images keep single-pixel detail. Tests that
// need blocks, limits or three channels override the fields afterwards.
EncodeOptions options_for(int width, int height) {
  EncodeOptions o;
  o.width = width;
  o.height = height;
  o.scale = 1;
  o.target_display_nits = 700.0;
  return o;
}

TEST(ComputeGainMap, TwoRegionsSpanTheCodeRange) {
  // Left half unchanged, right half four times brighter: codes 0 and 255, range 0..2 stops.
  const int w = 16, h = 8;
  Flat f = flat(w, h, 128, {1.0f, 1.0f, 1.0f});
  const float linear = im::srgb_u8_to_linear_table()[128];
  for (int y = 0; y < h; ++y) {
    for (int x = w / 2; x < w; ++x) {
      for (int c = 0; c < 3; ++c)
        f.hdr[(static_cast<std::size_t>(y) * w + x) * 4 + c] = im::float_to_half(linear * 4.0f);
    }
  }
  MemoryHdrSource source(f.hdr, w);
  auto o = options_for(w, h);
  // Blocks of 2 x 2 turn 16 x 8 pixels into 8 x 4 samples. The brightness edge at x = 8 falls on a
  // block border, so no block mixes the two gains and both ends of the range stay sharp.
  o.scale = 2;
  const GainMap map = compute_gain_map(source, f.sdr, o);
  ASSERT_EQ(map.codes.width(), 8u);
  ASSERT_EQ(map.codes.height(), 4u);
  ASSERT_EQ(map.codes.channels(), 1u);
  // at() takes row, column, channel. Gain log2(1) = 0 is the minimum and becomes code 0; log2(4) =
  // 2 is the maximum and becomes 255.
  EXPECT_EQ(map.codes.at(0, 0, 0), 0);
  EXPECT_EQ(map.codes.at(3, 7, 0), 255);
  EXPECT_NEAR(map.metadata.gain_map_min[0], 0.0f, 1e-3);
  EXPECT_NEAR(map.metadata.gain_map_max[0], 2.0f, 1e-3);
  // The capacity follows the display target, log2(700 / 203) or about 1.79, and not the 2 stops
  // found in the content.
  EXPECT_FLOAT_EQ(map.metadata.hdr_capacity_max, static_cast<float>(std::log2(700.0 / 203.0)));
  EXPECT_FALSE(validation_error(map.metadata).has_value());
}

TEST(ComputeGainMap, BoostLimitsNarrowAndNeverInvert) {
  struct Case {
    const char* name;
    // The limits are linear factors while lo and hi are stops, so K = 2 gives a top of log2(2) =
    // 1. With k = 8 (3 stops) above the content's top of 2, the range becomes 2 to 2.1; the extra
    // 0.1 keeps max above min. With K = 0.5 (-1 stop) below the content's bottom of 0, it becomes
    // -1 to -0.9.
    std::optional<double> k, K;
    float lo, hi;
  };
  // Content: gains 0 (left) and 2 stops (right).
  const Case cases[] = {
      {"no limits", std::nullopt, std::nullopt, 0.0f, 2.0f},
      {"K narrows the top", 1.0, 2.0, 0.0f, 1.0f},
      {"limits wider than content change nothing", 0.5, 16.0, 0.0f, 2.0f},
      {"k above the content max collapses onto it", 8.0, 16.0, 2.0f, 2.1f},
      {"K below the content min collapses onto it", std::nullopt, 0.5, -1.0f, -0.9f},
  };
  const int w = 8, h = 4;
  Flat f = flat(w, h, 100, {1.0f, 1.0f, 1.0f});
  const float linear = im::srgb_u8_to_linear_table()[100];
  // The step of 2 over an even width brightens columns 0, 2, 4 and 6 of each row. At scale 1 no
  // averaging blends neighbours, so gains 0 and 2 both survive.
  for (int i = 0; i < w * h; i += 2) {
    for (int c = 0; c < 3; ++c) f.hdr[static_cast<std::size_t>(i) * 4 + c] = im::float_to_half(linear * 4.0f);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHdrSource source(f.hdr, w);
    auto o = options_for(w, h);
    o.min_content_boost = c.k;
    o.max_content_boost = c.K;
    const GainMap map = compute_gain_map(source, f.sdr, o);
    // Half floats carry 11 significant bits, so rounding moves a sample by up to 1 part in 2048,
    // about 0.0007 stops. The tolerance leaves room for that.
    EXPECT_NEAR(map.metadata.gain_map_min[0], c.lo, 2e-3);
    EXPECT_NEAR(map.metadata.gain_map_max[0], c.hi, 2e-3);
    EXPECT_FALSE(validation_error(map.metadata).has_value());
  }
}

// With one gain everywhere, log2(2) = 1, min and max would coincide and leave no span to spread
// codes over. The maximum is therefore raised 0.1 above the minimum, and a sample at the minimum
// gets code 0.
TEST(ComputeGainMap, FlatContentGetsAMinimalRange) {
  Flat f = flat(4, 4, 200, {2.0f, 2.0f, 2.0f});
  MemoryHdrSource source(f.hdr, 4);
  const GainMap map = compute_gain_map(source, f.sdr, options_for(4, 4));
  EXPECT_NEAR(map.metadata.gain_map_min[0], 1.0f, 1e-3);
  EXPECT_NEAR(map.metadata.gain_map_max[0], 1.1f, 1e-3);
  EXPECT_EQ(map.codes.at(2, 2, 0), 0);
}

// The boosts 2, 1 and 0.5 are gains 1, 0 and -1. Sharing the range -1 to 1 keeps the channels
// comparable: they land at its top, middle and bottom, and the middle, 127.5, may round to 127 or
// 128. A range per channel would lose these differences.
TEST(ComputeGainMap, ThreeChannelsShareOneRange) {
  Flat f = flat(4, 4, 180, {2.0f, 1.0f, 0.5f});
  MemoryHdrSource source(f.hdr, 4);
  auto o = options_for(4, 4);
  o.multi_channel = true;
  const GainMap map = compute_gain_map(source, f.sdr, o);
  ASSERT_EQ(map.codes.channels(), 3u);
  EXPECT_NEAR(map.metadata.gain_map_min[0], -1.0f, 1e-3);
  EXPECT_NEAR(map.metadata.gain_map_max[0], 1.0f, 1e-3);
  EXPECT_EQ(map.codes.at(1, 1, 0), 255);
  EXPECT_NEAR(map.codes.at(1, 1, 1), 127.5, 0.5);
  EXPECT_EQ(map.codes.at(1, 1, 2), 0);
}

TEST(ComputeGainMap, UnusableIntentValuesAreTamed) {
  // NaN and negative samples count as 0 (capped gain over black SDR), +Inf as the 10000-nit ceiling.
  const int w = 3, h = 1;
  Flat f = flat(w, h, 0, {1.0f, 1.0f, 1.0f});
  // In a half float an all-ones exponent means NaN when the mantissa is non-zero (0x7E00) and
  // infinity when it is zero (0x7C00). The three pixels take one bad value each in R, G and B;
  // their alphas at indexes 3, 7 and 11 stay 1.
  const std::uint16_t nan = 0x7E00, negative = im::float_to_half(-3.0f), inf = 0x7C00;
  for (int c = 0; c < 3; ++c) {
    f.hdr[static_cast<std::size_t>(c)] = nan;
    f.hdr[4 + static_cast<std::size_t>(c)] = negative;
    f.hdr[8 + static_cast<std::size_t>(c)] = inf;
  }
  MemoryHdrSource source(f.hdr, w);
  const GainMap map = compute_gain_map(source, f.sdr, options_for(w, h));
  EXPECT_NEAR(map.metadata.gain_map_min[0], 0.0f, 1e-4);
  EXPECT_NEAR(map.metadata.gain_map_max[0], 2.3f, 1e-4);  // black SDR caps the gain
  EXPECT_EQ(map.codes.at(0, 0, 0), 0);
  EXPECT_EQ(map.codes.at(0, 2, 0), 255);
}

TEST(ComputeGainMap, RemainderRowsAndColumnsAreIgnored) {
  // 9 x 5 at scale 4 gives a 2 x 1 map; the bright last column and row lie outside every block.
  const int w = 9, h = 5;
  Flat f = flat(w, h, 90, {1.0f, 1.0f, 1.0f});
  const float linear = im::srgb_u8_to_linear_table()[90];
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Only whole 4 x 4 blocks count, here x 0 to 7 and y 0 to 3. The border is 6 stops brighter,
      // so any leak into a block would push the maximum well past the expected 0.1.
      if (x == w - 1 || y == h - 1) {
        for (int c = 0; c < 3; ++c)
          f.hdr[(static_cast<std::size_t>(y) * w + x) * 4 + c] = im::float_to_half(linear * 64.0f);
      }
    }
  }
  MemoryHdrSource source(f.hdr, w);
  auto o = options_for(w, h);
  o.scale = 4;
  const GainMap map = compute_gain_map(source, f.sdr, o);
  EXPECT_EQ(map.codes.width(), 2u);
  EXPECT_EQ(map.codes.height(), 1u);
  EXPECT_NEAR(map.metadata.gain_map_max[0], 0.1f, 1e-3);  // flat: minimal range above gain 0
}

TEST(EncodeOptions, RefusesOutOfRangeValues) {
  struct Case {
    const char* name;
    void (*change)(EncodeOptions&);
  };
  const Case cases[] = {
      {"scale 0", [](EncodeOptions& o) { o.scale = 0; }},
      {"scale 129", [](EncodeOptions& o) { o.scale = 129; }},
      {"scale above image", [](EncodeOptions& o) { o.scale = 65; }},
      {"quality 101", [](EncodeOptions& o) { o.quality = 101; }},
      {"NaN k", [](EncodeOptions& o) { o.min_content_boost = std::numeric_limits<double>::quiet_NaN(); }},
      {"infinite K", [](EncodeOptions& o) { o.max_content_boost = std::numeric_limits<double>::infinity(); }},
      {"k above K",
       [](EncodeOptions& o) {
         o.min_content_boost = 4.0;
         o.max_content_boost = 2.0;
       }},
      {"L below 203", [](EncodeOptions& o) { o.target_display_nits = 100.0; }},
      {"L at 203 (capacity max would equal min)", [](EncodeOptions& o) { o.target_display_nits = 203.0; }},
      {"L above 10000", [](EncodeOptions& o) { o.target_display_nits = 10001.0; }},
  };
  // The unmodified options must pass first; otherwise a throw below could come from the baseline
  // and not from the one field each case changes.
  EXPECT_NO_THROW(check_encode_options(options_for(64, 48)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options_for(64, 48);
    c.change(o);
    EXPECT_THROW(check_encode_options(o), Error);
  }
}

TEST(EncodeGainMapJpeg, KeepsTheBaseScanAndIsDeterministic) {
  const auto scene = testing::make_scene(96, 64, 3.0);
  const auto& base = scene.base;
  auto o = options_for(96, 64);
  o.scale = 2;
  o.quality = 85;
  o.min_content_boost = 1.0;
  o.max_content_boost = 16.0;
  MemoryHdrSource first(scene.halves, 96);
  const auto a = encode_gain_map_jpeg(first, base, o);
  // Each encode gets its own source over the same samples, so the second run cannot depend on how
  // far the first one read.
  MemoryHdrSource second(scene.halves, 96);
  const auto b = encode_gain_map_jpeg(second, base, o);
  EXPECT_EQ(a, b);
  const auto out = im::parse_jpeg_structure(a);
  EXPECT_EQ(out.scan_data, im::parse_jpeg_structure(base).scan_data);
  const auto parsed = read_gain_map_jpeg(a);
  // The stored range is in log2, so exp2 turns it back into factors: 3 stops is 2^3 = 8. The
  // minimum can be compared exactly because k = 1 is stored as 0 and exp2(0) is exactly 1.
  EXPECT_NEAR(std::exp2(parsed.metadata.max_of(0)), 8.0, 0.5);
  EXPECT_EQ(std::exp2(parsed.metadata.min_of(0)), 1.0);
  const auto map = im::read_jpeg_header(parsed.gain_map);
  EXPECT_EQ(map.width, 48);
  EXPECT_EQ(map.height, 32);
  EXPECT_EQ(map.components, 1);
}

TEST(EncodeGainMapJpeg, RefusesMismatchedOrUnusableBases) {
  const auto scene = testing::make_scene(32, 16, 1.0);
  MemoryHdrSource source(scene.halves, 32);
  const auto& base = scene.base;
  // Only the width disagrees with the 32 x 16 base, which is enough to be refused.
  auto wrong_size = options_for(16, 16);
  EXPECT_THROW((void)encode_gain_map_jpeg(source, base, wrong_size), Error);
  const std::vector<std::uint8_t> not_jpeg = {'P', 'N', 'G', 0};
  EXPECT_THROW((void)encode_gain_map_jpeg(source, not_jpeg, options_for(32, 16)), Error);
}

TEST(EncodeGainMapJpeg, GrayscaleBaseWorks) {
  const auto scene = testing::make_scene(40, 30, 2.0);
  im::RasterU8 gray(30, 40, 1);
  // The green channel stands in for gray, while the intent stays RGB. A one-component base must
  // still pass through with its scan untouched.
  for (std::size_t y = 0; y < 30; ++y) {
    for (std::size_t x = 0; x < 40; ++x) gray.at(y, x, 0) = scene.sdr.at(y, x, 1);
  }
  im::JpegEncodeOptions jo;
  jo.quality = 90;
  const auto base = im::encode_jpeg(gray, jo);
  ASSERT_EQ(im::read_jpeg_header(base).components, 1);
  MemoryHdrSource source(scene.halves, 40);
  const auto out = encode_gain_map_jpeg(source, base, options_for(40, 30));
  EXPECT_EQ(im::parse_jpeg_structure(out).scan_data, im::parse_jpeg_structure(base).scan_data);
  EXPECT_FALSE(validation_error(read_gain_map_jpeg(out).metadata).has_value());
}

}  // namespace
}  // namespace gainmap
