#include "glintrove/imaging/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "glintrove/imaging/row_bands.h"

namespace glintrove::imaging {
namespace {

struct Size {
  std::size_t w, h;
};

TEST(Resample, ConstantStaysConstantAtEverySizeIncludingBorders) {
  const std::vector<std::pair<Size, Size>> cases{
      {{64, 48}, {20, 15}}, {{64, 48}, {150, 100}}, {{7, 5}, {3, 2}},    {{5, 3}, {17, 11}},
      {{100, 1}, {10, 1}},  {{1, 1}, {4, 3}},       {{64, 48}, {64, 7}}, {{9, 9}, {1, 1}},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(std::to_string(from.w) + "x" + std::to_string(from.h) + " -> " + std::to_string(to.w) + "x" +
                 std::to_string(to.h));
    RasterF32 in(from.h, from.w, 3);
    for (std::size_t i = 0; i < in.data().size(); i += 3) {
      in.data()[i] = 0.25f;
      in.data()[i + 1] = 3.5f;  // headroom above 1 survives
      in.data()[i + 2] = 0.0f;
    }
    const RasterF32 out = resample_lanczos3(in, to.w, to.h);
    ASSERT_EQ(out.width(), to.w);
    ASSERT_EQ(out.height(), to.h);
    ASSERT_EQ(out.channels(), 3u);
    for (std::size_t i = 0; i < out.data().size(); i += 3) {
      ASSERT_NEAR(out.data()[i], 0.25f, 1e-5f);
      ASSERT_NEAR(out.data()[i + 1], 3.5f, 1e-5f);
      ASSERT_NEAR(out.data()[i + 2], 0.0f, 1e-6f);
    }
  }
}

TEST(Resample, LinearRampStaysLinearAwayFromBorders) {
  // in(x) = x + 0.5 at pixel centres; output pixel centre (i + 0.5) * scale must read the same function.
  for (const Size to : {Size{40, 3}, Size{250, 3}, Size{333, 3}}) {
    SCOPED_TRACE(to.w);
    RasterF32 in(3, 120, 1);
    for (std::size_t y = 0; y < 3; ++y) {
      for (std::size_t x = 0; x < 120; ++x) in.at(y, x, 0) = float(x) + 0.5f;
    }
    const RasterF32 out = resample_lanczos3(in, to.w, 3);
    const double scale = 120.0 / double(to.w);
    // Output pixels whose filter window reaches a border are left out.
    const std::size_t margin = static_cast<std::size_t>(std::ceil((3.0 * std::max(1.0, scale) + 1.0) / scale));
    // Lanczos reproduces a ramp closely but not exactly when enlarging (its taps are not a perfect
    // first-moment match off the grid): within 2.5 % of an input step (the kernel itself peaks near 2 %).
    for (std::size_t x = margin; x + margin < to.w; ++x) {
      ASSERT_NEAR(out.at(1, x, 0), (double(x) + 0.5) * scale, 0.025) << x;
    }
  }
}

TEST(Resample, FineCheckerboardReducesToMidGreyWithoutAliasing) {
  RasterF32 in(300, 400, 1);
  for (std::size_t y = 0; y < 300; ++y) {
    for (std::size_t x = 0; x < 400; ++x) in.at(y, x, 0) = (x + y) % 2 == 0 ? 1.0f : 0.0f;
  }
  // Non-integer factors: a filter that does not widen picks up a moiré of light and dark.
  for (const Size to : {Size{123, 91}, Size{57, 43}, Size{200, 150}}) {
    SCOPED_TRACE(to.w);
    const RasterF32 out = resample_lanczos3(in, to.w, to.h);
    for (float v : out.data()) ASSERT_NEAR(v, 0.5f, 0.03f);
  }
}

TEST(Resample, U8IsRoundedAndClamped) {
  RasterU8 in(20, 20, 3);
  for (std::size_t y = 0; y < 20; ++y) {
    for (std::size_t x = 0; x < 20; ++x) {
      in.at(y, x, 0) = x < 10 ? 0 : 255;  // a hard edge rings above 255 and below 0 when enlarged
      in.at(y, x, 1) = 77;
      in.at(y, x, 2) = static_cast<std::uint8_t>(x * 10);
    }
  }
  const RasterU8 out = resample_lanczos3(in, 53, 31);
  ASSERT_EQ(out.width(), 53u);
  ASSERT_EQ(out.height(), 31u);
  bool saw_black = false, saw_white = false;
  for (std::size_t y = 0; y < 31; ++y) {
    for (std::size_t x = 0; x < 53; ++x) {
      EXPECT_EQ(out.at(y, x, 1), 77);
      saw_black |= out.at(y, x, 0) == 0;
      saw_white |= out.at(y, x, 0) == 255;
    }
  }
  EXPECT_TRUE(saw_black);
  EXPECT_TRUE(saw_white);
  // The float path shows the ringing that the 8-bit path had to clamp.
  RasterF32 fin(20, 20, 1);
  for (std::size_t y = 0; y < 20; ++y) {
    for (std::size_t x = 0; x < 20; ++x) fin.at(y, x, 0) = x < 10 ? 0.0f : 1.0f;
  }
  const RasterF32 fout = resample_lanczos3(fin, 53, 31);
  EXPECT_LT(*std::min_element(fout.data().begin(), fout.data().end()), -0.01f);
  EXPECT_GT(*std::max_element(fout.data().begin(), fout.data().end()), 1.01f);
}

TEST(Resample, SameSizeIsAnUnchangedCopyAndBadSizesThrow) {
  RasterF32 in(4, 5, 2);
  for (std::size_t i = 0; i < in.data().size(); ++i) in.data()[i] = std::sin(float(i));
  const RasterF32 same = resample_lanczos3(in, 5, 4);
  EXPECT_TRUE(std::equal(same.data().begin(), same.data().end(), in.data().begin()));
  EXPECT_THROW((void)resample_lanczos3(in, 0, 4), std::invalid_argument);
  EXPECT_THROW((void)resample_lanczos3(RasterF32(), 3, 3), std::invalid_argument);
}

TEST(Resample, ChannelsAreFilteredIndependently) {
  // Five channels take the generic path and three the RGB path; each channel must equal, sample for
  // sample, the single-channel result of its own plane, also in the last columns of a row.
  for (const std::size_t channels : {std::size_t{5}, std::size_t{3}}) {
    SCOPED_TRACE(channels);
    RasterF32 multi(30, 40, channels);
    std::vector<RasterF32> planes;
    for (std::size_t c = 0; c < channels; ++c) planes.emplace_back(30, 40, 1);
    for (std::size_t y = 0; y < 30; ++y) {
      for (std::size_t x = 0; x < 40; ++x) {
        for (std::size_t c = 0; c < channels; ++c) {
          const float v = std::sin(float(x * (c + 1)) * 0.3f) + float(y) * 0.1f * float(c);
          multi.at(y, x, c) = v;
          planes[c].at(y, x, 0) = v;
        }
      }
    }
    for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{17, 45}, {13, 30}, {55, 11}}) {
      const RasterF32 out = resample_lanczos3(multi, w, h);
      for (std::size_t c = 0; c < channels; ++c) {
        const RasterF32 plane = resample_lanczos3(planes[c], w, h);
        for (std::size_t y = 0; y < h; ++y) {
          for (std::size_t x = 0; x < w; ++x) ASSERT_EQ(out.at(y, x, c), plane.at(y, x, 0)) << w << "x" << h;
        }
      }
    }
  }
}

}  // namespace
}  // namespace glintrove::imaging

namespace glintrove::imaging {
namespace {

// Rows handed over in uneven pieces give exactly the whole-raster result, whichever pass comes first,
// for one-axis and two-axis changes, enlargements and an unchanged size.
TEST(RowStreamResampler, EqualsTheWholeRasterResamplerSampleForSample) {
  struct Case {
    std::size_t in_w, in_h, out_w, out_h, channels;
  };
  const Case cases[] = {
      {301, 203, 97, 61, 3},      // both axes reduced
      {400, 120, 90, 100, 3},     // mostly narrower: the horizontal pass first
      {64, 48, 64, 17, 3},        // height only
      {64, 48, 23, 48, 1},        // width only
      {31, 20, 50, 45, 4},        // enlarged
      {40, 30, 40, 30, 3},        // unchanged
      {24000, 9, 23000, 7, 3},    // rows so wide that a sink receives them a few at a time
      {20000, 40, 17000, 9, 3},   // the same with the vertical pass first
      {40000, 60, 30000, 30, 3},  // vertically finished rows passed horizontally in several batches
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.in_w << "x" << tc.in_h << " -> " << tc.out_w << "x" << tc.out_h);
    RasterF32 source(tc.in_h, tc.in_w, tc.channels);
    std::uint32_t state = 99;
    for (float& v : source.data()) {
      state = state * 1664525U + 1013904223U;
      v = static_cast<float>(state >> 8) / 16777216.0F * 2.0F - 0.25F;
    }
    const RasterF32 whole = resample_lanczos3(source, tc.out_w, tc.out_h);
    // Blocks of rows are passed horizontally on one thread or several.
    for (const std::size_t threads : {1, 3}) {
      const RowBandThreadsOverride override_threads(threads);
      RowStreamResampler stream(tc.in_w, tc.in_h, tc.channels, tc.out_w, tc.out_h);
      const std::size_t row = tc.in_w * tc.channels;
      std::size_t y = 0;
      for (std::size_t piece = 1; y < tc.in_h; piece = piece % 5 + 1) {
        const std::size_t rows = std::min(piece, tc.in_h - y);
        stream.push_rows(std::span<const float>(source.data().data() + y * row, rows * row));
        y += rows;
      }
      const RasterF32 streamed = stream.finish();
      ASSERT_EQ(streamed.width(), tc.out_w);
      ASSERT_EQ(streamed.height(), tc.out_h);
      EXPECT_TRUE(std::ranges::equal(streamed.data(), whole.data())) << threads << " threads";
      EXPECT_TRUE(std::ranges::equal(resample_lanczos3(source, tc.out_w, tc.out_h).data(), whole.data()));

      // Handed to a sink instead, on this thread or on the sink's own, the rows arrive in order, each
      // once, with the same samples.
      for (const auto sink_thread : {RowStreamResampler::SinkThread::caller, RowStreamResampler::SinkThread::own}) {
        std::vector<float> sunk;
        std::size_t next_row = 0;
        RowStreamResampler to_sink(
            tc.in_w, tc.in_h, tc.channels, tc.out_w, tc.out_h,
            [&](std::span<const float> samples, std::size_t first_row, std::size_t rows) {
              EXPECT_EQ(first_row, next_row);
              EXPECT_EQ(samples.size(), rows * tc.out_w * tc.channels);
              next_row = first_row + rows;
              sunk.insert(sunk.end(), samples.begin(), samples.end());
            },
            sink_thread);
        // Two rows, then all the others at once: one call may finish more rows than a band for the sink
        // holds.
        const std::size_t head = std::min<std::size_t>(2, tc.in_h);
        to_sink.push_rows(std::span<const float>(source.data().data(), head * row));
        to_sink.push_rows(std::span<const float>(source.data().data() + head * row, (tc.in_h - head) * row));
        EXPECT_TRUE(to_sink.finish().empty());
        EXPECT_EQ(next_row, tc.out_h);
        EXPECT_TRUE(std::ranges::equal(sunk, whole.data()))
            << threads << " threads, to a sink on its "
            << (sink_thread == RowStreamResampler::SinkThread::own ? "own" : "caller's") << " thread";
      }
    }
  }
}

// 8-bit rows streamed through the float resampler and rounded back give the 8-bit whole-raster result
// code for code, on one thread or several.
TEST(RowStreamResampler, EightBitRowsRoundedBackEqualTheEightBitResampler) {
  struct Case {
    std::size_t in_w, in_h, out_w, out_h;
  };
  for (const Case& tc :
       {Case{211, 149, 181, 127}, Case{400, 120, 90, 100}, Case{64, 48, 64, 17}, Case{31, 20, 50, 45}}) {
    SCOPED_TRACE(testing::Message() << tc.in_w << "x" << tc.in_h << " -> " << tc.out_w << "x" << tc.out_h);
    RasterU8 source(tc.in_h, tc.in_w, 3);
    std::uint32_t state = 7;
    for (std::uint8_t& v : source.data()) {
      state = state * 1664525U + 1013904223U;
      v = static_cast<std::uint8_t>(state >> 24);  // noise: every rounding is exercised, and clamping
    }
    const RasterU8 whole = resample_lanczos3(source, tc.out_w, tc.out_h);
    for (const std::size_t threads : {1, 3}) {
      const RowBandThreadsOverride override_threads(threads);
      std::vector<std::uint8_t> streamed;
      RowStreamResampler stream(tc.in_w, tc.in_h, 3, tc.out_w, tc.out_h,
                                [&](std::span<const float> samples, std::size_t, std::size_t) {
                                  std::vector<std::uint8_t> rounded(samples.size());
                                  round_resampled_to_u8(samples, rounded);
                                  streamed.insert(streamed.end(), rounded.begin(), rounded.end());
                                });
      const std::vector<float> rows(source.data().begin(), source.data().end());
      stream.push_rows(rows);
      (void)stream.finish();
      std::size_t differ = 0;
      for (std::size_t i = 0; i < streamed.size(); ++i) differ += streamed[i] != whole.data()[i] ? 1 : 0;
      EXPECT_EQ(streamed.size(), whole.data().size());
      EXPECT_EQ(differ, 0U) << threads << " threads";
    }
  }
}

// A sink that fails stops the stream with its exception, wherever it runs; a stream abandoned before its end
// (its caller failed) is left without waiting for rows that never come.
TEST(RowStreamResampler, SinkFailureReachesTheCallerAndAnAbandonedStreamEnds) {
  // Rows so wide that the sink takes them in several bands.
  constexpr std::size_t IN_W = 24000, IN_H = 30, OUT_W = 23000, OUT_H = 20;
  const std::vector<float> row(IN_W * 3, 0.5F);
  for (const auto sink_thread : {RowStreamResampler::SinkThread::caller, RowStreamResampler::SinkThread::own}) {
    std::size_t calls = 0;
    RowStreamResampler failing(
        IN_W, IN_H, 3, OUT_W, OUT_H,
        [&](std::span<const float>, std::size_t first_row, std::size_t) {
          ++calls;
          if (first_row > 0) throw std::runtime_error("disk full");
        },
        sink_thread);
    auto stream_all = [&] {
      for (std::size_t y = 0; y < IN_H; ++y) failing.push_rows(row);
      (void)failing.finish();
    };
    EXPECT_THROW(stream_all(), std::runtime_error);
    EXPECT_EQ(calls, 2U);  // no band after the failing one

    std::size_t taken = 0;
    {
      RowStreamResampler abandoned(
          IN_W, IN_H, 3, OUT_W, OUT_H, [&](std::span<const float>, std::size_t, std::size_t) { ++taken; }, sink_thread);
      for (std::size_t y = 0; y + 1 < IN_H; ++y) abandoned.push_rows(row);
    }
    EXPECT_GE(taken, 1U);
  }
}

TEST(RowStreamResampler, RefusesPartialRowsMissingRowsAndExtraRows) {
  RowStreamResampler stream(4, 3, 3, 2, 2);
  const std::vector<float> row(12, 0.5F);
  EXPECT_THROW(stream.push_rows(std::span<const float>(row).first(5)), std::invalid_argument);
  stream.push_rows(row);
  EXPECT_THROW((void)stream.finish(), std::logic_error);
  stream.push_rows(row);
  stream.push_rows(row);
  EXPECT_THROW(stream.push_rows(row), std::logic_error);
  const RasterF32 out = stream.finish();
  for (const float v : out.data()) EXPECT_NEAR(v, 0.5F, 1e-6F);
  EXPECT_THROW(RowStreamResampler(0, 3, 3, 2, 2), std::invalid_argument);
}

}  // namespace
}  // namespace glintrove::imaging
