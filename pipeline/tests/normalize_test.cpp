#include "glintrove/pipeline/normalize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "glintrove/imaging/row_bands.h"
#include "glintrove/imaging/srgb.h"
#include "normalize_internal.h"

namespace glintrove::pipeline {
namespace {

using imaging::RasterF32;
using imaging::RasterU16;
using imaging::RasterU8;

RasterF32 luma_of(std::size_t h, std::size_t w, float value) {
  RasterF32 out(h, w, 1);
  std::ranges::fill(out.data(), value);
  return out;
}

TEST(MidtoneMask, BandBetweenFiveAndSeventyPercentOfThe99thPercentile) {
  RasterF32 luma(1, 101, 1);
  for (std::size_t i = 0; i <= 100; ++i) luma.data()[i] = static_cast<float>(i) / 100.0F;
  const detail::MidtoneMask m = detail::build_midtone_mask(luma);
  EXPECT_NEAR(m.percentile_99, 0.99, 1e-6);
  // 0.0495 .. 0.693: codes 0.05 to 0.69.
  EXPECT_EQ(m.count, 65U);
  EXPECT_EQ(m.mask.data()[4], 0);
  EXPECT_EQ(m.mask.data()[5], 1);
  EXPECT_EQ(m.mask.data()[69], 1);
  EXPECT_EQ(m.mask.data()[70], 0);

  const detail::MidtoneMask black = detail::build_midtone_mask(luma_of(4, 4, 0.0F));
  EXPECT_EQ(black.percentile_99, 0.0);
  EXPECT_EQ(black.count, 0U);
  EXPECT_TRUE(std::ranges::none_of(black.mask.data(), [](auto v) { return v != 0; }));
}

TEST(CenterRegion, SixtyPercentCentred) {
  struct Case {
    std::size_t h, w, top, left, height, width;
  };
  const Case cases[] = {
      {10, 10, 2, 2, 6, 6}, {1, 1, 0, 0, 1, 1}, {4000, 6000, 800, 1200, 2400, 3600}, {7, 3, 1, 0, 4, 2}};
  for (const Case& c : cases) {
    const detail::CenterRegion r = detail::build_center_weight_mask(c.h, c.w);
    EXPECT_EQ(r.top, c.top) << c.h << "x" << c.w;
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.width, c.width);
  }
}

TEST(MidtoneOffset, MedianOfLogRatiosOverValidMaskedPixels) {
  RasterF32 jpeg(1, 6, 1);
  RasterF32 hdr(1, 6, 1);
  const float j[] = {0.1F, 0.1F, 0.1F, 0.1F, 0.0F, 0.1F};
  const float h[] = {0.2F, 0.4F, 0.8F, 1.6F, 0.3F, 0.0F};  // ratios 2, 4, 8, 16; then two invalid pixels
  std::ranges::copy(j, jpeg.data().begin());
  std::ranges::copy(h, hdr.data().begin());
  RasterU8 mask(1, 6, 1);
  std::ranges::fill(mask.data(), 1);
  const detail::OffsetEstimate all = detail::compute_midtone_offset_ev(hdr, jpeg, mask);
  EXPECT_EQ(all.count, 4U);
  EXPECT_NEAR(all.offset_ev, 2.5, 1e-6);  // mean of the middle two, 2 and 3
  mask.data()[3] = 0;
  const detail::OffsetEstimate masked = detail::compute_midtone_offset_ev(hdr, jpeg, mask);
  EXPECT_EQ(masked.count, 3U);
  EXPECT_NEAR(masked.offset_ev, 2.0, 1e-6);
  std::ranges::fill(mask.data(), 0);
  EXPECT_EQ(detail::compute_midtone_offset_ev(hdr, jpeg, mask).count, 0U);
}

// The median is found from histograms of the ratios' bits without storing them; it must equal the middle
// of a sorted copy exactly, for odd and even counts, ties, and ratios spread over many binades.
TEST(MidtoneOffset, MedianEqualsTheMiddleOfTheSortedRatios) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> spread(-12.0F, 12.0F);
  std::uniform_int_distribution<int> coin(0, 3);
  for (const std::size_t width : {std::size_t{37}, std::size_t{40}}) {
    for (const bool ties : {false, true}) {
      SCOPED_TRACE(testing::Message() << width << (ties ? " ties" : ""));
      RasterF32 jpeg(29, width, 1);
      RasterF32 hdr(29, width, 1);
      RasterU8 mask(29, width, 1);
      std::vector<float> expected;
      for (std::size_t i = 0; i < jpeg.data().size(); ++i) {
        jpeg.data()[i] = 0.25F;
        hdr.data()[i] = ties ? 0.25F * static_cast<float>(1 + coin(rng)) : 0.25F * std::exp2(spread(rng));
        mask.data()[i] = coin(rng) == 0 ? 0 : 1;
        if (mask.data()[i] != 0) expected.push_back(std::log2(hdr.data()[i] / jpeg.data()[i]));
      }
      // An odd count for the odd width, an even one for the even width.
      if (expected.size() % 2 != width % 2) {
        std::size_t last = mask.data().size() - 1;
        while (mask.data()[last] != 1) --last;
        mask.data()[last] = 0;
        expected.pop_back();
      }
      std::ranges::sort(expected);
      const std::size_t n = expected.size();
      const float middle = n % 2 == 1 ? expected[n / 2] : (expected[n / 2 - 1] + expected[n / 2]) / 2.0F;
      const detail::OffsetEstimate got = detail::compute_midtone_offset_ev(hdr, jpeg, mask);
      EXPECT_EQ(got.count, n);
      EXPECT_EQ(got.offset_ev, static_cast<double>(middle));
    }
  }
}

// Large images take their three medians in one pass, within brackets a sample of the pixels sets, and fall
// back to the histograms when the sample misleads; either way each median is the exact middle of its set.
TEST(MidtoneOffset, MediansOfALargeImageAreTheMiddlesOfTheSortedRatios) {
  constexpr std::size_t SIDE = 1024;  // 2^20 pixels: the one-pass form's smallest image
  const detail::CenterRegion center = detail::build_center_weight_mask(SIDE, SIDE);
  auto in_center = [&](std::size_t r, std::size_t c) {
    return r >= center.top && r < center.top + center.height && c >= center.left && c < center.left + center.width;
  };
  // The pixels a sample of every 8th pixel of every 8th row (staggered) would take.
  auto sampled = [](std::size_t r, std::size_t c) { return r % 8 == 0 && c % 8 == (r / 8) % 8; };
  struct Case {
    const char* name;
    std::function<float(std::mt19937&, std::size_t, std::size_t)> ev;  // the pixel's log2 ratio
    std::function<bool(std::mt19937&, std::size_t, std::size_t)> measured;
  };
  std::uniform_real_distribution<float> spread(-6.0F, 6.0F);
  std::uniform_int_distribution<int> level(0, 3);
  std::uniform_int_distribution<int> coin(0, 4);
  const std::vector<Case> cases{
      {"spread ratios", [&](std::mt19937& g, std::size_t, std::size_t) { return spread(g); },
       [&](std::mt19937& g, std::size_t, std::size_t) { return coin(g) != 0; }},
      {"four levels, many ties",
       [&](std::mt19937& g, std::size_t, std::size_t) { return 0.5F * static_cast<float>(level(g)); },
       [&](std::mt19937& g, std::size_t, std::size_t) { return coin(g) != 0; }},
      {"a sample unlike the rest",
       [&](std::mt19937& g, std::size_t r, std::size_t c) { return sampled(r, c) ? 9.0F : spread(g); },
       [](std::mt19937&, std::size_t, std::size_t) { return true; }},
      {"a centre without sampled pixels", [&](std::mt19937& g, std::size_t, std::size_t) { return spread(g); },
       [&](std::mt19937&, std::size_t r, std::size_t c) { return !in_center(r, c) || !sampled(r, c); }},
      {"an odd count of ratios", [&](std::mt19937& g, std::size_t, std::size_t) { return spread(g); },
       [&](std::mt19937&, std::size_t r, std::size_t c) { return r != 0 || c != 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    RasterF32 jpeg(SIDE, SIDE, 1);
    RasterF32 hdr(SIDE, SIDE, 1);
    RasterU8 mask(SIDE, SIDE, 1);
    std::array<std::vector<float>, 3> expected;  // all, centre, edge
    for (std::size_t r = 0; r < SIDE; ++r) {
      for (std::size_t col = 0; col < SIDE; ++col) {
        jpeg.at(r, col, 0) = 0.25F;
        hdr.at(r, col, 0) = 0.25F * std::exp2(c.ev(rng, r, col));
        if (!c.measured(rng, r, col)) continue;
        mask.at(r, col, 0) = 1;
        const float v = std::log2(hdr.at(r, col, 0) / jpeg.at(r, col, 0));
        expected[0].push_back(v);
        expected[in_center(r, col) ? 1 : 2].push_back(v);
      }
    }
    std::array<double, 3> middles{};
    for (std::size_t k = 0; k < 3; ++k) {
      std::vector<float>& set = expected[k];
      std::ranges::sort(set);
      const std::size_t n = set.size();
      middles[k] = static_cast<double>(n % 2 == 1 ? set[n / 2] : (set[n / 2 - 1] + set[n / 2]) / 2.0F);
    }
    const detail::RatioMedians got = detail::ratio_medians_in_mask(hdr, jpeg, mask);
    EXPECT_EQ(got.all_count, expected[0].size());
    EXPECT_EQ(got.center_count, expected[1].size());
    EXPECT_EQ(got.edge_count, expected[2].size());
    EXPECT_EQ(got.all, middles[0]);
    EXPECT_EQ(got.center, middles[1]);
    EXPECT_EQ(got.edge, middles[2]);
  }
}

// A 100 x 100 image (centre region 60 x 60 at (20, 20)) with chosen pixels in the mask: `center` of them
// inside the centre region at `center_ev`, and outside it `edge_low` at 0 EV and `edge_high` at `high_ev`.
struct Layout {
  RasterF32 hdr{100, 100, 1};
  RasterF32 jpeg{100, 100, 1};
  RasterU8 mask{100, 100, 1};
};

Layout layout(std::size_t center, double center_ev, std::size_t edge_low, std::size_t edge_high, double high_ev) {
  Layout l;
  std::ranges::fill(l.jpeg.data(), 0.1F);
  std::ranges::fill(l.hdr.data(), 0.1F);
  auto put = [&](std::size_t r, std::size_t c, double ev) {
    l.mask.at(r, c, 0) = 1;
    l.hdr.at(r, c, 0) = static_cast<float>(0.1 * std::exp2(ev));
  };
  for (std::size_t i = 0; i < center; ++i) put(20 + i / 60, 20 + i % 60, center_ev);
  std::size_t placed = 0;
  for (std::size_t r = 0; r < 100 && placed < edge_low + edge_high; ++r) {
    for (std::size_t c = 0; c < 100 && placed < edge_low + edge_high; ++c) {
      if (r >= 20 && r < 80 && c >= 20 && c < 80) continue;
      put(r, c, placed < edge_low ? 0.0 : high_ev);
      ++placed;
    }
  }
  return l;
}

TEST(OffsetSelection, CentreEstimateOnlyWhenItDiffersFromBothAndHasEnoughSamples) {
  // Centre 0.65 EV on 300 pixels; edge 350 at 0 and 350 at 0.4: global median 0.4, edge median 0.2.
  const Layout chosen = layout(300, 0.65, 350, 350, 0.4);
  const detail::OffsetSelection a = detail::select_normalization_offset_ev(chosen.hdr, chosen.jpeg, chosen.mask);
  EXPECT_NEAR(a.offset_ev, 0.65, 1e-5);
  EXPECT_EQ(a.count, 300U);
  ASSERT_EQ(a.warnings.size(), 1U);
  EXPECT_EQ(a.warnings[0],
            "Center-weighted midtone normalization selected because edge tone shaping differs from the image center.");

  // 200 centre pixels of 900: fewer than 256.
  const Layout few = layout(200, 0.65, 350, 350, 0.4);
  const detail::OffsetSelection b = detail::select_normalization_offset_ev(few.hdr, few.jpeg, few.mask);
  EXPECT_NEAR(b.offset_ev, 0.4, 1e-5);
  EXPECT_EQ(b.count, 900U);
  EXPECT_TRUE(b.warnings.empty());

  // Centre close to the global estimate (0.55 vs 0.4): global.
  const Layout close = layout(300, 0.55, 350, 350, 0.4);
  EXPECT_NEAR(detail::select_normalization_offset_ev(close.hdr, close.jpeg, close.mask).offset_ev, 0.4, 1e-5);

  // Centre far from the global estimate but near the edge's (edge all 1.0, centre 0.7 -> global 1.0): global.
  const Layout near_edge = layout(300, 0.7, 0, 700, 1.0);
  EXPECT_NEAR(detail::select_normalization_offset_ev(near_edge.hdr, near_edge.jpeg, near_edge.mask).offset_ev, 1.0,
              1e-5);

  // No edge samples at all: global.
  const Layout centre_only = layout(300, 0.7, 0, 0, 0.0);
  const detail::OffsetSelection d =
      detail::select_normalization_offset_ev(centre_only.hdr, centre_only.jpeg, centre_only.mask);
  EXPECT_EQ(d.count, 300U);
  EXPECT_TRUE(d.warnings.empty());
}

// A JPEG raster of greys between 0.02 and 0.3 and a rendering `ev` brighter after `baseline_scale`.
struct Pair {
  RasterF32 sdr;
  RasterU16 rendering;
};

Pair exposure_pair(double ev, double baseline_scale) {
  Pair p{RasterF32(64, 80, 3), RasterU16(64, 80, 3)};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> unit(0.02F, 0.3F);
  for (std::size_t i = 0; i < p.sdr.pixel_count(); ++i) {
    const float v = unit(rng);
    for (std::size_t c = 0; c < 3; ++c) {
      p.sdr.data()[3 * i + c] = v;
      p.rendering.data()[3 * i + c] =
          static_cast<std::uint16_t>(std::lround(v * std::exp2(ev) / baseline_scale * 65535.0));
    }
  }
  return p;
}

TEST(Normalization, RecoversAKnownExposureDifference) {
  ExposureMetadata metadata;
  metadata.baseline_exposure = 0.5;
  const Pair p = exposure_pair(1.0, std::exp2(0.5));
  const NormalizationResult r = compute_normalization_result(p.rendering, p.sdr, metadata);
  EXPECT_NEAR(r.midtone_offset_ev, 1.0, 0.01);
  EXPECT_NEAR(r.baseline_exposure_scale, std::exp2(0.5), 1e-12);
  EXPECT_NEAR(r.final_exposure_scale, std::exp2(0.5) / 2.0, 0.01);
  EXPECT_GT(r.midtone_sample_count, 1000);
  EXPECT_TRUE(r.warnings.empty());

  const Pair darker = exposure_pair(-3.5, 1.0);
  EXPECT_NEAR(compute_normalization_result(darker.rendering, darker.sdr, {}).midtone_offset_ev, -3.5, 0.05);
}

TEST(Normalization, FallsBackToTheBaselineWhenNothingCanBeMeasured) {
  ExposureMetadata metadata;
  metadata.baseline_exposure = 0.25;
  metadata.baseline_exposure_offset = 0.5;
  const RasterU16 rendering(20, 30, 3);
  struct Case {
    const char* name;
    float jpeg_value;
  };
  // Black: 99th percentile 0. Flat grey: every pixel above 70 % of the percentile, an empty band.
  for (const Case& c : {Case{"black", 0.0F}, Case{"flat", 0.4F}}) {
    SCOPED_TRACE(c.name);
    RasterF32 sdr(20, 30, 3);
    std::ranges::fill(sdr.data(), c.jpeg_value);
    const NormalizationResult r = compute_normalization_result(rendering, sdr, metadata);
    EXPECT_EQ(r.midtone_offset_ev, 0.0);
    EXPECT_EQ(r.midtone_sample_count, 0);
    EXPECT_NEAR(r.final_exposure_scale, std::exp2(0.75), 1e-12);
    ASSERT_EQ(r.warnings.size(), 1U);
    EXPECT_EQ(r.warnings[0],
              "Midtone normalization could not find valid samples; falling back to BaselineExposure-only scaling.");
  }
  // Midtones present but the rendering black there: no valid samples either.
  const Pair p = exposure_pair(0.0, 1.0);
  const NormalizationResult r = compute_normalization_result(RasterU16(64, 80, 3), p.sdr, {});
  EXPECT_EQ(r.midtone_sample_count, 0);
  EXPECT_EQ(r.warnings.size(), 1U);
}

TEST(Artifacts, ScaledRenderingKeepsHeadroomAndCountsSamplesOutsideTheUnitRange) {
  RasterU16 rendering(1, 2, 3);
  const std::uint16_t samples[] = {0, 32768, 65535, 65535, 1000, 20000};
  std::ranges::copy(samples, rendering.data().begin());
  const DecodeArtifacts a = normalize_linear_rgb(rendering, 1.7);
  EXPECT_EQ(a.width, 2);
  EXPECT_EQ(a.height, 1);
  EXPECT_EQ(a.rgb_linear.at(0, 0, 2), (65535.0F / 65535.0F) * 1.7F);
  EXPECT_EQ(a.rgb_linear.at(0, 0, 1), (32768.0F / 65535.0F) * 1.7F);
  EXPECT_EQ(a.clipped_sample_count, 2);  // the two 65535 samples at 1.7
  EXPECT_NEAR(a.preclip_channel_min[0], 0.0, 1e-9);
  EXPECT_NEAR(a.preclip_channel_max[0], 1.7, 1e-6);
  EXPECT_NEAR(a.preclip_channel_min[1], 1000.0 / 65535.0 * 1.7, 1e-6);

  RasterF32 raw(1, 2, 3);
  const float values[] = {-0.25F, 0.5F, 1.0F, 2.0F, 0.0F, 0.75F};
  std::ranges::copy(values, raw.data().begin());
  const DecodeArtifacts b = build_decode_artifacts_from_rgb_linear(std::move(raw));
  EXPECT_EQ(b.clipped_sample_count, 2);
  EXPECT_EQ(b.preclip_channel_min[0], -0.25);
  EXPECT_EQ(b.preclip_channel_max[0], 2.0);
  EXPECT_EQ(b.preclip_channel_max[2], 1.0);
}

// Statistics gathered from rows handed over in pieces (as a streamed intent is measured) are those of the
// whole raster: per channel, with the first piece, an empty piece and NaN samples in between.
TEST(Artifacts, StatisticsGatheredInPiecesEqualTheWholeRasters) {
  RasterF32 raster(3, 5, 3);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-0.5F, 1.5F);
  for (float& v : raster.data()) v = value(rng);
  raster.at(0, 0, 0) = std::numeric_limits<float>::quiet_NaN();
  raster.at(1, 2, 1) = -3.0F;  // channel-specific extremes, away from the first piece
  raster.at(2, 4, 2) = 7.0F;
  const std::span<const float> samples = std::as_const(raster).data();
  RgbStatistics pieces;
  for (const auto& [first, count] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 0}, {3, 12}, {15, 30}}) {
    pieces.add(samples.subspan(first, count));
  }
  const DecodeArtifacts streamed = pieces.artifacts(3, 5);
  const DecodeArtifacts whole = build_decode_artifacts_from_rgb_linear(raster.clone());
  EXPECT_EQ(streamed.width, 5);
  EXPECT_EQ(streamed.height, 3);
  EXPECT_TRUE(streamed.rgb_linear.empty());
  EXPECT_EQ(streamed.preclip_channel_min, whole.preclip_channel_min);
  EXPECT_EQ(streamed.preclip_channel_max, whole.preclip_channel_max);
  EXPECT_EQ(streamed.clipped_sample_count, whole.clipped_sample_count);
  EXPECT_EQ(whole.preclip_channel_min[1], -3.0);
  EXPECT_EQ(whole.preclip_channel_max[2], 7.0);
  EXPECT_FALSE(std::isnan(whole.preclip_channel_min[0]));
}

// Statistics of a long span (taken four pixels at a time) equal those of the same samples added pixel by
// pixel, bit for bit: for every length of the leftover pixels, with NaN, infinities, extremes in each
// channel and lane, and equal zeros of both signs, of which the first one taken stays.
TEST(Artifacts, StatisticsOfALongSpanEqualThoseAddedPixelByPixel) {
  constexpr float NAN_F = std::numeric_limits<float>::quiet_NaN();
  constexpr float INF = std::numeric_limits<float>::infinity();
  struct Case {
    std::size_t pixels;
    std::vector<std::pair<std::size_t, float>> set;  // sample index, value
  };
  const Case cases[] = {
      {0, {}},
      {3, {{1, -2.0F}}},
      {4, {{0, NAN_F}, {5, 9.0F}}},
      {41, {{3 * 17 + 1, -5.0F}, {3 * 23 + 2, 8.0F}, {3 * 40, -7.0F}, {12, INF}, {13, NAN_F}}},
      {42, {{3 * 7, -INF}, {3 * 30 + 1, 3.5F}}},
      {43, {{3 * 42 + 2, 11.0F}}},
      // No sample below zero in the red channel, whose minimum is a zero of either sign; the later zero
      // is in a lane that is read earlier.
      {40, {{3 * 5, 0.0F}, {3 * 8, -0.0F}}},
      {40, {{3 * 5, -0.0F}, {3 * 8, 0.0F}, {3 * 9 + 1, -0.0F}}},
  };
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-0.5F, 1.5F);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.pixels);
    std::vector<float> samples(3 * tc.pixels);
    for (float& v : samples) v = value(rng);
    const bool zero_minimum = tc.set.size() >= 2 && tc.set[0].second == 0.0F;
    if (zero_minimum) {
      for (std::size_t i = 0; i < samples.size(); i += 3) samples[i] = std::abs(samples[i]) + 0.25F;
    }
    for (const auto& [index, v] : tc.set) samples[index] = v;
    RgbStatistics whole;
    whole.add(samples);
    RgbStatistics by_pixel;
    for (std::size_t i = 0; i < samples.size(); i += 3) by_pixel.add(std::span<const float>(samples).subspan(i, 3));
    const DecodeArtifacts a = whole.artifacts(1, tc.pixels);
    const DecodeArtifacts b = by_pixel.artifacts(1, tc.pixels);
    for (std::size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.preclip_channel_min[c]),
                std::bit_cast<std::uint64_t>(b.preclip_channel_min[c]))
          << c;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.preclip_channel_max[c]),
                std::bit_cast<std::uint64_t>(b.preclip_channel_max[c]))
          << c;
    }
    EXPECT_EQ(a.clipped_sample_count, b.clipped_sample_count);
    if (zero_minimum) {
      EXPECT_EQ(std::signbit(a.preclip_channel_min[0]), std::signbit(tc.set[0].second));
    }
  }
}

TEST(Artifacts, ScaledRenderingMatchesAPerSampleReferenceOnARandomRaster) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> code(0, 65535);
  RasterU16 rendering(37, 53, 3);
  for (auto& v : rendering.data()) v = static_cast<std::uint16_t>(code(rng));
  // Channel-specific extremes, so that a mix-up between channels shows.
  rendering.data()[std::size_t{3} * 100] = 0;
  rendering.data()[std::size_t{3} * 200 + 1] = 65535;
  rendering.data()[std::size_t{3} * 300 + 2] = 7;
  for (const double scale : {1.37, 0.61, -0.8}) {
    const DecodeArtifacts a = normalize_linear_rgb(rendering, scale);
    const auto s = static_cast<float>(scale);
    std::array<double, 3> lo{1e30, 1e30, 1e30};
    std::array<double, 3> hi{-1e30, -1e30, -1e30};
    std::int64_t clipped = 0;
    const auto src = rendering.data();
    const auto out = a.rgb_linear.data();
    ASSERT_EQ(out.size(), src.size());
    for (std::size_t i = 0; i < src.size(); ++i) {
      const float expected = static_cast<float>(src[i]) / 65535.0F * s;
      ASSERT_EQ(out[i], expected) << "sample " << i << " scale " << scale;
      lo[i % 3] = std::min(lo[i % 3], static_cast<double>(expected));
      hi[i % 3] = std::max(hi[i % 3], static_cast<double>(expected));
      clipped += (expected < 0.0F || expected > 1.0F) ? 1 : 0;
    }
    EXPECT_EQ(a.preclip_channel_min, lo) << scale;
    EXPECT_EQ(a.preclip_channel_max, hi) << scale;
    EXPECT_EQ(a.clipped_sample_count, clipped) << scale;
  }
}

TEST(StreamedIntent, BandsEqualTheShapedRasterAndCarryItsStatistics) {
  // Wide enough that a band holds only a few rows, so the image spans several bands and a short last one.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> code(0, 65535);
  std::uniform_real_distribution<float> grey(0.0F, 1.0F);
  const std::size_t width = 4001;
  const std::size_t height = 67;
  RasterU16 rendering(height, width, 3);
  for (auto& v : rendering.data()) v = static_cast<std::uint16_t>(code(rng));
  RasterF32 sdr(height, width, 3);
  for (auto& v : sdr.data()) v = grey(rng);
  const double scale = 1.6;

  DecodeArtifacts whole = normalize_linear_rgb(rendering, scale);
  const RasterF32 expected = attenuate_shadows(std::move(whole.rgb_linear), sdr);

  // On this thread alone, and with bands shaped on other threads while this one takes them.
  for (const std::size_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const imaging::RowBandThreadsOverride override_threads(threads);
    std::vector<float> streamed;
    std::size_t next_row = 0;
    std::size_t bands = 0;
    const DecodeArtifacts a = stream_shaped_intent(
        rendering, scale, sdr, [&](std::span<const float> rgb, std::size_t first, std::size_t rows) {
          EXPECT_EQ(first, next_row);
          EXPECT_EQ(rgb.size(), rows * width * 3);
          next_row += rows;
          ++bands;
          streamed.insert(streamed.end(), rgb.begin(), rgb.end());
        });
    EXPECT_GT(bands, 2U);
    EXPECT_EQ(next_row, height);
    ASSERT_EQ(streamed.size(), expected.data().size());
    EXPECT_TRUE(std::ranges::equal(streamed, expected.data()));
    EXPECT_EQ(a.width, static_cast<int>(width));
    EXPECT_EQ(a.height, static_cast<int>(height));
    EXPECT_TRUE(a.rgb_linear.empty());
    EXPECT_EQ(a.preclip_channel_min, whole.preclip_channel_min);
    EXPECT_EQ(a.preclip_channel_max, whole.preclip_channel_max);
    EXPECT_EQ(a.clipped_sample_count, whole.clipped_sample_count);

    // Without a JPEG raster the bands are the scaled rendering itself.
    std::vector<float> unshaped;
    (void)stream_shaped_intent(rendering, scale, RasterF32(),
                               [&](std::span<const float> rgb, std::size_t, std::size_t) {
                                 unshaped.insert(unshaped.end(), rgb.begin(), rgb.end());
                               });
    const DecodeArtifacts plain = normalize_linear_rgb(rendering, scale);
    EXPECT_TRUE(std::ranges::equal(unshaped, plain.rgb_linear.data()));
    EXPECT_THROW((void)stream_shaped_intent(rendering, scale, RasterF32(height, width - 1, 3),
                                            [](std::span<const float>, std::size_t, std::size_t) {}),
                 std::invalid_argument);
    // A failing sink stops the bands and its exception reaches the caller.
    std::size_t sunk = 0;
    EXPECT_THROW((void)stream_shaped_intent(rendering, scale, sdr,
                                            [&](std::span<const float>, std::size_t, std::size_t) {
                                              if (++sunk == 2) throw std::runtime_error("disk full");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(sunk, 2U);
  }
}

// Images of a few million pixels are measured in several bands on several threads; odd sizes leave a short
// last band. The result is the same as on one thread.
TEST(Normalization, TheSameOnOneThreadAndOnSeveral) {
  struct Size {
    std::size_t width, height;
  };
  for (const Size size : {Size{1031, 1033}, Size{2047, 613}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> code(0, 255);
    RasterU8 srgb(size.height, size.width, 3);
    for (auto& v : srgb.data()) v = static_cast<std::uint8_t>(code(rng));
    const RasterF32 linear = imaging::srgb_u8_to_linear(srgb);
    RasterU16 rendering(size.height, size.width, 3);
    for (std::size_t i = 0; i < rendering.data().size(); ++i) {
      const double noisy = linear.data()[i] * 1.5 * (0.8 + 0.4 * (code(rng) / 255.0));
      rendering.data()[i] = static_cast<std::uint16_t>(std::min(65535.0, noisy * 30000.0));
    }
    std::vector<NormalizationResult> results;
    for (const std::size_t threads : {1, 2, 5}) {
      const imaging::RowBandThreadsOverride override_threads(threads);
      results.push_back(compute_normalization_result(rendering, srgb, {}));
    }
    EXPECT_GT(results[0].midtone_sample_count, 100000);
    for (const NormalizationResult& r : results) {
      EXPECT_EQ(r.midtone_sample_count, results[0].midtone_sample_count);
      EXPECT_EQ(r.midtone_offset_ev, results[0].midtone_offset_ev);
      EXPECT_EQ(r.warnings, results[0].warnings);
    }
  }
}

// The LibRaw path keeps the camera JPEG in its 8-bit codes; read through the sRGB table it must give exactly
// what the linear-light float raster gives, in normalization, shadow shaping and the streamed intent.
TEST(SrgbJpegRaster, GivesExactlyTheResultsOfTheLinearRaster) {
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> code(0, 255);
  const std::size_t width = 97;
  const std::size_t height = 61;
  imaging::RasterU8 srgb(height, width, 3);
  for (auto& v : srgb.data()) v = static_cast<std::uint8_t>(code(rng));
  const RasterF32 linear = imaging::srgb_u8_to_linear(srgb);
  RasterU16 rendering(height, width, 3);
  for (std::size_t i = 0; i < rendering.data().size(); ++i) {
    // The rendering follows the JPEG one EV brighter, with noise, so that a real offset is measured.
    const double noisy = linear.data()[i] * 2.0 * (0.9 + 0.2 * (code(rng) / 255.0));
    rendering.data()[i] = static_cast<std::uint16_t>(std::min(65535.0, noisy * 20000.0));
  }
  ExposureMetadata metadata;
  metadata.baseline_exposure = 0.25;
  const NormalizationResult from_codes = compute_normalization_result(rendering, srgb, metadata);
  const NormalizationResult from_floats = compute_normalization_result(rendering, linear, metadata);
  EXPECT_GT(from_codes.midtone_sample_count, 100);
  EXPECT_EQ(from_codes.midtone_sample_count, from_floats.midtone_sample_count);
  EXPECT_EQ(from_codes.midtone_offset_ev, from_floats.midtone_offset_ev);
  EXPECT_EQ(from_codes.warnings, from_floats.warnings);

  const DecodeArtifacts a = normalize_linear_rgb(rendering, 0.3);
  const RasterF32 shaped_codes = attenuate_shadows(a.rgb_linear.clone(), srgb);
  const RasterF32 shaped_floats = attenuate_shadows(a.rgb_linear.clone(), linear);
  EXPECT_TRUE(std::ranges::equal(shaped_codes.data(), shaped_floats.data()));
  std::vector<float> streamed;
  (void)stream_shaped_intent(rendering, 0.3, srgb, [&](std::span<const float> rgb, std::size_t, std::size_t) {
    streamed.insert(streamed.end(), rgb.begin(), rgb.end());
  });
  EXPECT_TRUE(std::ranges::equal(streamed, shaped_floats.data()));
}

TEST(ShadowShaping, JpegBelowTheBlendHdrAboveItLinearBetween) {
  struct Case {
    float sdr_grey;  // luma equals the grey
    float hdr;
    float expected;
  };
  const float mid = (0.45F + 0.6F) / 2.0F;
  const Case cases[] = {
      {0.02F, 0.9F, 0.02F},  // deepest shadows: the JPEG exactly
      {0.3F, 0.31F, 0.3F},   // midtones: the JPEG exactly
      {0.45F, 0.9F, 0.45F},  // blend starts at 0
      {mid, 0.725F, (mid + 0.725F) / 2.0F},
      {0.6F, 1.7F, 1.7F},  // from 0.6 the HDR value unchanged
      {0.95F, 1.7F, 1.7F},
  };
  RasterF32 sdr(1, std::size(cases), 3);
  RasterF32 hdr(1, std::size(cases), 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      sdr.at(0, i, c) = cases[i].sdr_grey;
      hdr.at(0, i, c) = cases[i].hdr;
    }
  }
  const RasterF32 out = attenuate_shadows(std::move(hdr), sdr);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(out.at(0, i, c), cases[i].expected, 2e-6F);
  }
  EXPECT_EQ(out.at(0, 0, 0), 0.02F);
  EXPECT_EQ(out.at(0, 5, 0), 1.7F);
  EXPECT_DOUBLE_EQ(apply_hdr_ev_offset(0.5, 2.0), 2.0);
}

}  // namespace
}  // namespace glintrove::pipeline
