// Exposure normalization against the JPEG's midtones, the HDR artifacts and shadow shaping.

#include "glintrove/pipeline/normalize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "glintrove/imaging/row_bands.h"
#include "glintrove/pipeline/decode.h"
#include "normalize_internal.h"
#include "order_statistics.h"

namespace glintrove::pipeline {

namespace {

using imaging::RasterF32;
using imaging::RasterU16;
using imaging::RasterU8;
using order_statistics::bucket_of_rank;
using order_statistics::BUCKETS;
using order_statistics::from_sort_key;
using order_statistics::quantile_of;
using order_statistics::sort_key;

constexpr float MIDTONE_LOW = 0.05F;
constexpr float MIDTONE_HIGH = 0.7F;
constexpr float VALID_LUMA_FLOOR = 0.000001F;
constexpr float SHADOW_ZONE2_CEILING = 0.45F;
constexpr float SHADOW_ZONE3_START = 0.6F;

// Visits HDR luma / JPEG luma of every measured pixel of a range of rows, with whether it lies in the centre
// region (the lumas are read through functions that are safe to call from several threads): a pixel is
// measured when it is in the midtone band (`in_band` of its JPEG luma) and both lumas are finite and above
// the floor. The ratios are computed where they are visited and never stored. Their logarithm is taken
// only of the middle values that the medians select: log2 keeps the order of its arguments, so the middle
// of the ratios is the middle of their logarithms.
// With a column step s above 1, only every s-th pixel of a row is visited, from column (r / s) mod s on (a
// staggered grid of samples when the caller takes every s-th row).
template <typename HdrLuma, typename JpegLuma, typename InBand>
auto log_ratios(HdrLuma hdr_luma, JpegLuma jpeg_luma, InBand in_band, std::size_t height, std::size_t width) {
  const detail::CenterRegion center = detail::build_center_weight_mask(height, width);
  return [=](std::size_t first_row, std::size_t end_row, std::size_t column_step, auto&& visit) {
    for (std::size_t r = first_row; r < end_row; ++r) {
      const bool center_row = r >= center.top && r < center.top + center.height;
      for (std::size_t c = (r / column_step) % column_step; c < width; c += column_step) {
        const std::size_t i = r * width + c;
        const float s = jpeg_luma(i);
        if (!in_band(i, s)) continue;
        const float h = hdr_luma(i);
        if (!std::isfinite(s) || !std::isfinite(h) || !(s > VALID_LUMA_FLOOR) || !(h > VALID_LUMA_FLOOR)) continue;
        visit(h / s, center_row && c >= center.left && c < center.left + center.width);
      }
    }
  };
}

using detail::RatioMedians;

// A median from the two middle values of a set (the lower one alone for an odd count), in log2.
double log2_median(std::size_t count, float lower_middle, float upper_middle) {
  const float lower = std::log2(lower_middle);
  if (count % 2 == 1) return static_cast<double>(lower);
  return static_cast<double>((lower + std::log2(upper_middle)) / 2.0F);
}

// Rows per band of the passes over the ratios: about VALUE_BAND pixels, at least one row.
std::size_t ratio_band_rows(std::size_t width) {
  return std::max<std::size_t>(1, order_statistics::VALUE_BAND / std::max<std::size_t>(1, width));
}

// The three medians, exact, in two passes over the ratios: a histogram of the upper 16 bits of their sort
// keys per region, then, within the bucket that holds each set's middle rank, a histogram of the lower 16
// bits (and the smallest key above that bucket, for an even count whose upper middle value lies beyond it).
template <typename ForEachRatio>
RatioMedians ratio_medians_by_radix(ForEachRatio for_each_ratio, std::size_t height, std::size_t width) {
  // Both passes run in bands of rows on the machine's cores; the bands' histograms are summed in band order.
  const std::size_t band_rows = ratio_band_rows(width);
  struct Uppers {
    std::vector<std::size_t> center;
    std::vector<std::size_t> edge;
  };
  Uppers uppers = imaging::reduce_row_bands(
      height, band_rows, width,
      Uppers{order_statistics::Histogram(BUCKETS, 0), order_statistics::Histogram(BUCKETS, 0)},
      [&for_each_ratio](Uppers& part, std::size_t begin, std::size_t end) {
        for_each_ratio(begin, end, 1,
                       [&](float v, bool in_center) { ++(in_center ? part.center : part.edge)[sort_key(v) >> 16]; });
      },
      [](Uppers& total, const Uppers& part) {
        order_statistics::add_histogram(total.center, part.center);
        order_statistics::add_histogram(total.edge, part.edge);
      });

  struct Set {
    std::size_t count = 0;
    std::vector<std::size_t> upper;
    std::size_t rank = 0;  // the lower middle rank
    std::uint32_t bucket = 0;
    std::size_t rank_in_bucket = 0;
    std::vector<std::size_t> lower;
    std::uint32_t smallest_above = std::numeric_limits<std::uint32_t>::max();
  };
  Set all;
  Set center;
  Set edge;
  center.upper = std::move(uppers.center);
  edge.upper = std::move(uppers.edge);
  all.upper.resize(BUCKETS);
  for (std::size_t b = 0; b < BUCKETS; ++b) {
    all.upper[b] = center.upper[b] + edge.upper[b];
    center.count += center.upper[b];
    edge.count += edge.upper[b];
  }
  all.count = center.count + edge.count;
  for (Set* set : {&all, &center, &edge}) {
    if (set->count == 0) continue;
    set->rank = set->count % 2 == 1 ? set->count / 2 : set->count / 2 - 1;
    std::tie(set->bucket, set->rank_in_bucket) = bucket_of_rank(set->upper, set->rank);
  }
  // Within each set's middle bucket: the lower 16 bits, and the smallest key above the bucket.
  struct Lower {
    std::vector<std::size_t> lower;
    std::uint32_t smallest_above = std::numeric_limits<std::uint32_t>::max();
  };
  using Lowers = std::array<Lower, 3>;  // all, center, edge
  auto add = [](const Set& set, Lower& part, std::uint32_t key) {
    if (set.count == 0) return;
    const std::uint32_t high = key >> 16;
    if (high == set.bucket) {
      ++part.lower[key & 0xFFFFU];
    } else if (high > set.bucket) {
      part.smallest_above = std::min(part.smallest_above, key);
    }
  };
  Lowers empty_lowers;
  for (Lower& l : empty_lowers) l.lower.assign(BUCKETS, 0);
  Lowers lowers = imaging::reduce_row_bands(
      height, band_rows, width, empty_lowers,
      [&](Lowers& part, std::size_t begin, std::size_t end) {
        for_each_ratio(begin, end, 1, [&](float v, bool in_center) {
          const std::uint32_t key = sort_key(v);
          add(all, part[0], key);
          if (in_center) {
            add(center, part[1], key);
          } else {
            add(edge, part[2], key);
          }
        });
      },
      [](Lowers& total, const Lowers& part) {
        for (std::size_t k = 0; k < 3; ++k) {
          order_statistics::add_histogram(total[k].lower, part[k].lower);
          total[k].smallest_above = std::min(total[k].smallest_above, part[k].smallest_above);
        }
      });
  std::size_t k = 0;
  for (Set* set : {&all, &center, &edge}) {
    set->lower = std::move(lowers[k].lower);
    set->smallest_above = lowers[k].smallest_above;
    ++k;
  }
  auto median_of = [](const Set& set) {
    auto ranked = [&set](std::size_t r) {
      return from_sort_key(set.bucket << 16 | bucket_of_rank(set.lower, r).first);
    };
    const float lower_middle = ranked(set.rank_in_bucket);
    if (set.count % 2 == 1) return log2_median(set.count, lower_middle, lower_middle);
    const float upper_middle = set.rank_in_bucket + 1 < set.upper[set.bucket] ? ranked(set.rank_in_bucket + 1)
                                                                              : from_sort_key(set.smallest_above);
    return log2_median(set.count, lower_middle, upper_middle);
  };
  RatioMedians out;
  out.all_count = all.count;
  out.center_count = center.count;
  out.edge_count = edge.count;
  if (all.count > 0) out.all = median_of(all);
  if (center.count > 0) out.center = median_of(center);
  if (edge.count > 0) out.edge = median_of(edge);
  return out;
}

// The same three medians in one pass over the ratios, for large images: a sample of every 64th pixel (every
// 8th of every 8th row, staggered) brackets each set's middle ranks; the pass counts each set's ratios below
// its bracket and keeps those inside it (about 1 % at 24 MP), in which the middle values are selected
// exactly. Nothing when a bracket missed its set's middle (a sample unlike the whole) or held too many
// values, and the caller takes the radix passes.
inline constexpr std::size_t SAMPLE_STEP = 8;
inline constexpr std::size_t BRACKET_MIN_PIXELS = std::size_t{1} << 20;

template <typename ForEachRatio>
std::optional<RatioMedians> ratio_medians_in_brackets(ForEachRatio for_each_ratio, std::size_t height,
                                                      std::size_t width) {
  enum : std::size_t { ALL = 0, CENTER = 1, EDGE = 2 };
  using Samples = std::array<std::vector<float>, 2>;  // centre, edge (all: the two together)
  const std::size_t sampled_rows = (height + SAMPLE_STEP - 1) / SAMPLE_STEP;
  Samples samples = imaging::reduce_row_bands(
      sampled_rows, ratio_band_rows(width), width / SAMPLE_STEP, Samples{},
      [&for_each_ratio](Samples& part, std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          for_each_ratio(k * SAMPLE_STEP, k * SAMPLE_STEP + 1, SAMPLE_STEP,
                         [&](float v, bool in_center) { part[in_center ? 0 : 1].push_back(v); });
        }
      },
      [](Samples& total, const Samples& part) {
        for (std::size_t k = 0; k < 2; ++k) total[k].insert(total[k].end(), part[k].begin(), part[k].end());
      });
  // Each set's bracket around its sample's middle, 4 x sqrt(m) of its m values either side (the middle of a
  // sample of m lies within sqrt(m) / 2 ranks of the whole's middle, give or take); a set without samples
  // has none (nothing may lie in it either, which the pass checks). `share`: the largest share of a set's
  // values a bracket is expected to hold.
  std::array<std::optional<order_statistics::Bracket>, 3> brackets{};
  double share = 0.0;
  auto bracket_of = [&share](std::vector<float>& sample) -> std::optional<order_statistics::Bracket> {
    if (sample.empty()) return std::nullopt;
    const double m = static_cast<double>(sample.size());
    const auto margin = std::max<std::size_t>(64, static_cast<std::size_t>(4.0 * std::sqrt(m)));
    share = std::max(share, static_cast<double>(2 * margin + 2) / m);
    return order_statistics::sample_bracket(sample, (sample.size() - 1) / 2, margin);
  };
  brackets[CENTER] = bracket_of(samples[0]);
  brackets[EDGE] = bracket_of(samples[1]);
  std::vector<float> all = std::move(samples[0]);
  all.insert(all.end(), samples[1].begin(), samples[1].end());
  samples = {};
  brackets[ALL] = bracket_of(all);
  all = {};
  // A band keeps at most three times that share of its pixels a set, between 1/32 and 1/2: more (a bracket
  // full of equal ratios, a flat scene) ends the pass, and the histograms take over, so that the kept values
  // never grow large.
  const double keep_share = std::clamp(3.0 * share, 1.0 / 32.0, 0.5);

  struct Kept {
    std::size_t count = 0;
    std::size_t below = 0;
    std::vector<float> inside;
  };
  struct Pass {
    std::array<Kept, 3> sets;
    bool overfull = false;
  };
  const std::size_t band_rows = ratio_band_rows(width);
  Pass pass = imaging::reduce_row_bands(
      height, band_rows, width, Pass{},
      [&for_each_ratio, &brackets, width, keep_share](Pass& part, std::size_t begin, std::size_t end) {
        const auto most_kept = static_cast<std::size_t>(static_cast<double>((end - begin) * width) * keep_share);
        auto keep = [&](std::size_t k, float v) {
          Kept& set = part.sets[k];
          ++set.count;
          if (!brackets[k]) return;
          if (v < brackets[k]->lo) {
            ++set.below;
          } else if (v <= brackets[k]->hi) {
            set.inside.push_back(v);
          }
        };
        for (std::size_t r = begin; r < end && !part.overfull; ++r) {
          for_each_ratio(r, r + 1, 1, [&](float v, bool in_center) {
            keep(ALL, v);
            keep(in_center ? CENTER : EDGE, v);
          });
          part.overfull = part.sets[ALL].inside.size() > most_kept ||
                          part.sets[CENTER].inside.size() + part.sets[EDGE].inside.size() > most_kept;
        }
      },
      [](Pass& total, const Pass& part) {
        total.overfull |= part.overfull;
        if (total.overfull) return;
        for (std::size_t k = 0; k < 3; ++k) {
          total.sets[k].count += part.sets[k].count;
          total.sets[k].below += part.sets[k].below;
          total.sets[k].inside.insert(total.sets[k].inside.end(), part.sets[k].inside.begin(),
                                      part.sets[k].inside.end());
        }
      });
  if (pass.overfull) return std::nullopt;
  std::array<double, 3> medians{};
  for (std::size_t k = 0; k < 3; ++k) {
    Kept& set = pass.sets[k];
    if (set.count == 0) continue;
    if (!brackets[k]) return std::nullopt;
    const std::size_t rank = set.count % 2 == 1 ? set.count / 2 : set.count / 2 - 1;
    const std::size_t last_needed = set.count % 2 == 1 ? rank : rank + 1;
    if (rank < set.below || last_needed >= set.below + set.inside.size()) return std::nullopt;
    const auto at = set.inside.begin() + static_cast<std::ptrdiff_t>(rank - set.below);
    std::ranges::nth_element(set.inside, at);
    const float lower_middle = *at;
    const float upper_middle = set.count % 2 == 1 ? lower_middle : *std::min_element(at + 1, set.inside.end());
    medians[k] = log2_median(set.count, lower_middle, upper_middle);
  }
  RatioMedians out;
  out.all_count = pass.sets[ALL].count;
  out.center_count = pass.sets[CENTER].count;
  out.edge_count = pass.sets[EDGE].count;
  out.all = medians[ALL];
  out.center = medians[CENTER];
  out.edge = medians[EDGE];
  return out;
}

// The three medians: in one pass where the image is large and the sample brackets them, else by radix.
template <typename ForEachRatio>
RatioMedians ratio_medians(ForEachRatio for_each_ratio, std::size_t height, std::size_t width) {
  if (height * width >= BRACKET_MIN_PIXELS) {
    if (auto found = ratio_medians_in_brackets(for_each_ratio, height, width)) return *found;
  }
  return ratio_medians_by_radix(for_each_ratio, height, width);
}

// The choice between the global and the centre estimate.
detail::OffsetSelection select_offset(const RatioMedians& m) {
  detail::OffsetSelection out;
  if (m.all_count == 0) return out;
  out.offset_ev = m.all;
  out.count = m.all_count;
  if (m.center_count == 0) return out;
  const std::size_t needed = std::max<std::size_t>(
      CENTER_FALLBACK_MIN_SAMPLES, static_cast<std::size_t>(std::floor(static_cast<double>(m.all_count) * 0.2)));
  if (m.center_count < needed || std::fabs(m.center - m.all) < CENTER_GLOBAL_DELTA_THRESHOLD_EV || m.edge_count == 0) {
    return out;
  }
  if (std::fabs(m.center - m.edge) < CENTER_EDGE_DELTA_THRESHOLD_EV) return out;
  out.offset_ev = m.center;
  out.count = m.center_count;
  out.warnings.emplace_back(CENTER_WEIGHTED_WARNING);
  return out;
}

// The midtone band of the JPEG luma: its 99th percentile P, and the bounds P x 0.05 and P x 0.7 rounded
// to floats.
struct MidtoneBand {
  double percentile_99 = 0.0;
  float low = 0.0F;
  float high = 0.0F;
  [[nodiscard]] bool contains(float luma) const { return std::isfinite(luma) && luma >= low && luma <= high; }
};

template <typename JpegLuma>
MidtoneBand midtone_band(std::size_t pixels, JpegLuma jpeg_luma) {
  MidtoneBand band;
  band.percentile_99 = quantile_of(pixels, jpeg_luma, 0.99);
  band.low = static_cast<float>(band.percentile_99 * static_cast<double>(MIDTONE_LOW));
  band.high = static_cast<float>(band.percentile_99 * static_cast<double>(MIDTONE_HIGH));
  return band;
}

// The normalization measured with both lumas read per pixel (no luma raster and no mask are held).
template <typename HdrLuma, typename JpegLuma>
NormalizationResult normalization_result(HdrLuma hdr_luma, JpegLuma jpeg_luma, std::size_t height, std::size_t width,
                                         double baseline_scale, std::string_view fallback_warning) {
  NormalizationResult result;
  result.baseline_exposure_scale = baseline_scale;
  const MidtoneBand band = midtone_band(height * width, jpeg_luma);
  detail::OffsetSelection selection;
  if (band.percentile_99 > 0.0) {
    selection = select_offset(ratio_medians(
        log_ratios(
            hdr_luma, jpeg_luma, [band](std::size_t, float luma) { return band.contains(luma); }, height, width),
        height, width));
  }
  result.warnings = std::move(selection.warnings);
  // No pixel in the band leaves the selection empty, so an empty band falls back here as well.
  if (!(band.percentile_99 > 0.0) || selection.count == 0) {
    result.warnings.emplace_back(fallback_warning);
    selection.offset_ev = 0.0;
    selection.count = 0;
  }
  result.midtone_offset_ev = selection.offset_ev;
  result.midtone_sample_count = static_cast<std::int64_t>(selection.count);
  result.final_exposure_scale = baseline_scale / std::exp2(selection.offset_ev);
  return result;
}

// Calls `f(jpeg_luma)` with the per-pixel BT.709 luma of the JPEG raster (the expression of bt709_luma).
template <typename F>
decltype(auto) with_jpeg_luma(JpegRaster sdr, F&& f) {
  if (sdr.channels() != 3) throw std::invalid_argument("expected an RGB JPEG raster");
  return sdr.visit([&f](const auto& raster, auto to_linear) -> decltype(auto) {
    const auto* p = raster.data().data();
    if constexpr (std::is_same_v<std::decay_t<decltype(raster)>, RasterU8>) {
      // Each weighted term looked up per code: the same float products, summed in the same order.
      std::array<std::array<float, 256>, 3> weighted{};
      for (std::size_t v = 0; v < 256; ++v) {
        const auto code = static_cast<std::uint8_t>(v);
        weighted[0][v] = LUMA_R * to_linear(code);
        weighted[1][v] = LUMA_G * to_linear(code);
        weighted[2][v] = LUMA_B * to_linear(code);
      }
      return f([p, weighted](std::size_t i) {
        return weighted[0][p[3 * i]] + weighted[1][p[3 * i + 1]] + weighted[2][p[3 * i + 2]];
      });
    } else {
      return f([p, to_linear](std::size_t i) {
        return LUMA_R * to_linear(p[3 * i]) + LUMA_G * to_linear(p[3 * i + 1]) + LUMA_B * to_linear(p[3 * i + 2]);
      });
    }
  });
}

void require_same_size(std::size_t h1, std::size_t w1, std::size_t h2, std::size_t w2) {
  if (h1 != h2 || w1 != w2) throw std::invalid_argument("rendering and JPEG raster differ in size");
}

// Per-channel extremes and the count of samples outside 0..1, gathered while the raster is written.
struct ChannelStatistics {
  std::array<float, 3> min{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::infinity()};
  std::array<float, 3> max{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
  std::int64_t clipped = 0;

  void add(std::size_t channel, float v) {
    min[channel] = std::min(min[channel], v);
    max[channel] = std::max(max[channel], v);
    clipped += (v < 0.0F || v > 1.0F) ? 1 : 0;
  }

  // Folds in the statistics of later samples: the same extremes and count as adding them one by one.
  void merge(const ChannelStatistics& later) {
    for (std::size_t c = 0; c < 3; ++c) {
      min[c] = std::min(min[c], later.min[c]);
      max[c] = std::max(max[c], later.max[c]);
    }
    clipped += later.clipped;
  }
};

// The size and statistics of a height x width raster whose samples went into `stats`.
DecodeArtifacts measured_artifacts(std::size_t height, std::size_t width, const ChannelStatistics& stats) {
  DecodeArtifacts out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  if (height * width > 0) {
    for (std::size_t c = 0; c < 3; ++c) {
      out.preclip_channel_min[c] = static_cast<double>(stats.min[c]);
      out.preclip_channel_max[c] = static_cast<double>(stats.max[c]);
    }
  }
  out.clipped_sample_count = stats.clipped;
  return out;
}

DecodeArtifacts artifacts_with(RasterF32 rgb, const ChannelStatistics& stats) {
  DecodeArtifacts out = measured_artifacts(rgb.height(), rgb.width(), stats);
  out.rgb_linear = std::move(rgb);
  return out;
}

void require_rgb(std::size_t channels) {
  if (channels != 3) throw std::invalid_argument("expected an RGB raster");
}

// value / 65535 and then the scale, each rounded to float, for `pixels` RGB pixels; the statistics take
// every value written. One straight-line body per pixel, with each channel's extremes in its own variables:
// every value comes from the same scale, so no +0/-0 pair can meet in a minimum or maximum and the order
// in which values are folded in cannot change the result.
void scale_rendering_band(const std::uint16_t* src, std::size_t pixels, float scale, float* dst,
                          ChannelStatistics& stats) {
  float min_r = stats.min[0];
  float min_g = stats.min[1];
  float min_b = stats.min[2];
  float max_r = stats.max[0];
  float max_g = stats.max[1];
  float max_b = stats.max[2];
  std::int64_t clipped = 0;
  auto outside = [](float v) { return static_cast<std::int64_t>((v < 0.0F) | (v > 1.0F)); };
  const float* unit = unit_u16_table().data();  // value / 65535 without a division per sample
  for (std::size_t p = 0; p < pixels; ++p) {
    const float r = unit[src[3 * p]] * scale;
    const float g = unit[src[3 * p + 1]] * scale;
    const float b = unit[src[3 * p + 2]] * scale;
    dst[3 * p] = r;
    dst[3 * p + 1] = g;
    dst[3 * p + 2] = b;
    min_r = std::min(min_r, r);
    min_g = std::min(min_g, g);
    min_b = std::min(min_b, b);
    max_r = std::max(max_r, r);
    max_g = std::max(max_g, g);
    max_b = std::max(max_b, b);
    clipped += outside(r) + outside(g) + outside(b);
  }
  stats.min = {min_r, min_g, min_b};
  stats.max = {max_r, max_g, max_b};
  stats.clipped += clipped;
}

// Shadow shaping of `pixels` RGB pixels of `hdr` in place against the JPEG's pixels at `sdr`.
void shape_shadows_band(float* hdr, const float* sdr, std::size_t pixels) {
  constexpr auto BLEND_WIDTH = static_cast<float>(0.6 - 0.45);  // the width rounded once, as a float
  for (std::size_t i = 0; i < 3 * pixels; i += 3) {
    const float luma = LUMA_R * sdr[i] + LUMA_G * sdr[i + 1] + LUMA_B * sdr[i + 2];
    if (luma >= SHADOW_ZONE3_START) continue;  // the HDR rendering, unchanged
    if (!(luma >= SHADOW_ZONE2_CEILING)) {     // shadows and midtones: the JPEG exactly
      for (std::size_t c = 0; c < 3; ++c) hdr[i + c] = sdr[i + c];
      continue;
    }
    const float factor = std::clamp((luma - SHADOW_ZONE2_CEILING) / BLEND_WIDTH, 0.0F, 1.0F);
    for (std::size_t c = 0; c < 3; ++c) hdr[i + c] = sdr[i + c] + factor * (hdr[i + c] - sdr[i + c]);
  }
}

// Rows per band of the streamed intent: about a megabyte of floats, at least one row.
std::size_t intent_band_rows(std::size_t width) {
  constexpr std::size_t BAND_SAMPLES = std::size_t{1} << 18;
  return std::max<std::size_t>(1, BAND_SAMPLES / std::max<std::size_t>(1, width * 3));
}

}  // namespace

namespace detail {

// The detail functions' form: luma rasters and a built mask.
RatioMedians ratio_medians_in_mask(const RasterF32& hdr_luma, const RasterF32& jpeg_luma, const RasterU8& mask) {
  if (mask.height() != jpeg_luma.height() || mask.width() != jpeg_luma.width()) {
    throw std::invalid_argument("midtone mask and luma differ in size");
  }
  const float* hdr = hdr_luma.data().data();
  const float* jpeg = jpeg_luma.data().data();
  const std::uint8_t* in_mask = mask.data().data();
  return ratio_medians(
      log_ratios([hdr](std::size_t i) { return hdr[i]; }, [jpeg](std::size_t i) { return jpeg[i]; },
                 [in_mask](std::size_t i, float) { return in_mask[i] != 0; }, jpeg_luma.height(), jpeg_luma.width()),
      jpeg_luma.height(), jpeg_luma.width());
}

MidtoneMask build_midtone_mask(const RasterF32& jpeg_luma) {
  MidtoneMask out;
  out.mask = RasterU8(jpeg_luma.height(), jpeg_luma.width(), 1);
  const std::span<const float> luma = jpeg_luma.data();
  const MidtoneBand band = midtone_band(luma.size(), [luma](std::size_t i) { return luma[i]; });
  out.percentile_99 = band.percentile_99;
  if (!(out.percentile_99 > 0.0)) return out;
  const std::span<std::uint8_t> mask = out.mask.data();
  std::size_t count = 0;
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const bool inside = band.contains(luma[i]);
    mask[i] = inside ? 1 : 0;
    count += inside ? 1 : 0;
  }
  out.count = count;
  return out;
}

CenterRegion build_center_weight_mask(std::size_t height, std::size_t width) {
  auto extent = [](std::size_t full) {
    const auto rounded = static_cast<std::size_t>(std::llround(static_cast<double>(full) * CENTER_WEIGHT_FRACTION));
    return std::clamp<std::size_t>(rounded, std::min<std::size_t>(1, full), full);
  };
  CenterRegion region;
  region.width = extent(width);
  region.height = extent(height);
  region.left = (width - region.width) / 2;
  region.top = (height - region.height) / 2;
  return region;
}

OffsetEstimate compute_midtone_offset_ev(const RasterF32& hdr_luma, const RasterF32& jpeg_luma, const RasterU8& mask) {
  require_same_size(hdr_luma.height(), hdr_luma.width(), jpeg_luma.height(), jpeg_luma.width());
  const RatioMedians m = ratio_medians_in_mask(hdr_luma, jpeg_luma, mask);
  if (m.all_count == 0) return {};
  return {m.all, m.all_count};
}

OffsetSelection select_normalization_offset_ev(const RasterF32& hdr_luma, const RasterF32& jpeg_luma,
                                               const RasterU8& mask) {
  require_same_size(hdr_luma.height(), hdr_luma.width(), jpeg_luma.height(), jpeg_luma.width());
  return select_offset(ratio_medians_in_mask(hdr_luma, jpeg_luma, mask));
}

}  // namespace detail

NormalizationResult compute_normalization_result(const RasterU16& aligned, JpegRaster sdr_linear,
                                                 const ExposureMetadata& metadata) {
  require_rgb(aligned.channels());
  require_same_size(aligned.height(), aligned.width(), sdr_linear.height(), sdr_linear.width());
  const double baseline_scale = metadata.exposure_scale();
  // The HDR luma is read straight from the 16-bit samples, in linear units of the baseline-scaled rendering.
  const auto to_linear = static_cast<float>(baseline_scale / 65535.0);
  const std::uint16_t* rgb = aligned.data().data();
  auto hdr_luma = [rgb, to_linear](std::size_t i) {
    const std::uint16_t* p = rgb + 3 * i;
    return (LUMA_R * static_cast<float>(p[0]) + LUMA_G * static_cast<float>(p[1]) + LUMA_B * static_cast<float>(p[2])) *
           to_linear;
  };
  return with_jpeg_luma(sdr_linear, [&](auto jpeg_luma) {
    return normalization_result(hdr_luma, jpeg_luma, aligned.height(), aligned.width(), baseline_scale,
                                BASELINE_ONLY_FALLBACK_WARNING);
  });
}

NormalizationResult compute_normalization_result_from_luma(const RasterF32& hdr_luma, JpegRaster sdr_linear,
                                                           double baseline_scale, std::string_view fallback_warning) {
  require_same_size(hdr_luma.height(), hdr_luma.width(), sdr_linear.height(), sdr_linear.width());
  const float* hdr = hdr_luma.data().data();
  return with_jpeg_luma(sdr_linear, [&](auto jpeg_luma) {
    return normalization_result([hdr](std::size_t i) { return hdr[i]; }, jpeg_luma, hdr_luma.height(), hdr_luma.width(),
                                baseline_scale, fallback_warning);
  });
}

DecodeArtifacts normalize_linear_rgb(const RasterU16& aligned, double exposure_scale) {
  require_rgb(aligned.channels());
  RasterF32 rgb(aligned.height(), aligned.width(), 3);
  ChannelStatistics stats;
  scale_rendering_band(aligned.data().data(), aligned.pixel_count(), static_cast<float>(exposure_scale),
                       rgb.data().data(), stats);
  return artifacts_with(std::move(rgb), stats);
}

DecodeArtifacts build_decode_artifacts_from_rgb_linear(RasterF32 rgb_linear) {
  require_rgb(rgb_linear.channels());
  RgbStatistics stats;
  stats.add(std::as_const(rgb_linear).data());
  DecodeArtifacts out = stats.artifacts(rgb_linear.height(), rgb_linear.width());
  out.rgb_linear = std::move(rgb_linear);
  return out;
}

namespace {

using StatLanes = float __attribute__((vector_size(16)));
using StatCounts = std::int32_t __attribute__((vector_size(16)));

// The channel of each lane of the three registers that hold four RGB pixels.
constexpr std::array<std::array<std::size_t, 4>, 3> LANE_CHANNEL{{{0, 1, 2, 0}, {1, 2, 0, 1}, {2, 0, 1, 2}}};

// The statistics of whole groups of four pixels (the first `groups` * 12 samples), each lane of three
// registers taking its own samples in order, as ChannelStatistics::add does (NaN never an extreme). Gives
// false, with `stats` unchanged, when a lane's extreme is -0.0: the lanes' extremes are combined in a
// different order than the samples came, which could then pick the other zero of an equal pair; any other
// equal floats are the same bits.
bool add_pixel_groups(const float* rgb, std::size_t groups, ChannelStatistics& stats) {
  constexpr float INF = std::numeric_limits<float>::infinity();
  std::array<StatLanes, 3> lo{StatLanes{INF, INF, INF, INF}, StatLanes{INF, INF, INF, INF},
                              StatLanes{INF, INF, INF, INF}};
  std::array<StatLanes, 3> hi{-lo[0], -lo[1], -lo[2]};
  std::int64_t clipped = 0;
  const StatLanes zero{};
  const StatLanes one{1.0F, 1.0F, 1.0F, 1.0F};
  // Counted in 32-bit lanes, a block at a time (a lane gains at most 1 a group).
  constexpr std::size_t BLOCK_GROUPS = std::size_t{1} << 24;
  for (std::size_t block = 0; block < groups; block += BLOCK_GROUPS) {
    StatCounts counts{};
    const std::size_t end = std::min(groups, block + BLOCK_GROUPS);
    for (std::size_t g = block; g < end; ++g) {
      for (std::size_t r = 0; r < 3; ++r) {
        StatLanes v;
        std::memcpy(&v, rgb + 12 * g + 4 * r, sizeof(v));
        lo[r] = v < lo[r] ? v : lo[r];
        hi[r] = hi[r] < v ? v : hi[r];
        counts += (v < zero) | (v > one);  // -1 in each lane outside 0..1
      }
    }
    for (std::size_t lane = 0; lane < 4; ++lane) clipped -= counts[lane];
  }
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      if ((lo[r][lane] == 0.0F && std::signbit(lo[r][lane])) || (hi[r][lane] == 0.0F && std::signbit(hi[r][lane])))
        return false;
    }
  }
  ChannelStatistics lanes;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      const std::size_t c = LANE_CHANNEL[r][lane];
      lanes.min[c] = std::min(lanes.min[c], lo[r][lane]);
      lanes.max[c] = std::max(lanes.max[c], hi[r][lane]);
    }
  }
  lanes.clipped = clipped;
  stats.merge(lanes);
  return true;
}

}  // namespace

void RgbStatistics::add(std::span<const float> rgb) {
  ChannelStatistics stats;
  stats.min = min_;
  stats.max = max_;
  const std::size_t pixels = rgb.size() / 3;
  std::size_t first = 0;  // the first pixel left for the one-by-one loop
  if (add_pixel_groups(rgb.data(), pixels / 4, stats)) first = pixels / 4 * 4;
  for (std::size_t i = 3 * first; i + 3 <= rgb.size(); i += 3) {
    for (std::size_t c = 0; c < 3; ++c) stats.add(c, rgb[i + c]);
  }
  min_ = stats.min;
  max_ = stats.max;
  clipped_ += stats.clipped;
}

DecodeArtifacts RgbStatistics::artifacts(std::size_t height, std::size_t width) const {
  ChannelStatistics stats;
  stats.min = min_;
  stats.max = max_;
  stats.clipped = clipped_;
  return measured_artifacts(height, width, stats);
}

RasterF32 attenuate_shadows(RasterF32 hdr, JpegRaster sdr_linear) {
  require_rgb(hdr.channels());
  require_rgb(sdr_linear.channels());
  require_same_size(hdr.height(), hdr.width(), sdr_linear.height(), sdr_linear.width());
  const std::size_t band_rows = intent_band_rows(hdr.width());
  std::vector<float> scratch;
  for (std::size_t first = 0; first < hdr.height(); first += band_rows) {
    const std::size_t rows = std::min(band_rows, hdr.height() - first);
    shape_shadows_band(hdr.row(first).data(), sdr_linear.linear_rows(first, rows, scratch).data(), rows * hdr.width());
  }
  return hdr;
}

DecodeArtifacts stream_shaped_intent(const RasterU16& aligned, double exposure_scale, JpegRaster sdr_linear,
                                     const IntentBandSink& sink) {
  require_rgb(aligned.channels());
  const bool shape = !sdr_linear.empty();
  if (shape) {
    require_rgb(sdr_linear.channels());
    require_same_size(aligned.height(), aligned.width(), sdr_linear.height(), sdr_linear.width());
  }
  const std::size_t width = aligned.width();
  const std::size_t height = aligned.height();
  const auto scale = static_cast<float>(exposure_scale);
  // Bands are scaled and shaped on worker threads while this thread hands the finished ones to the sink,
  // in order. Each band keeps its own statistics, folded in band order: minima, maxima and counts do not
  // depend on how the values were grouped.
  struct Band {
    std::vector<float> rgb;
    std::vector<float> scratch;
    ChannelStatistics stats;
  };
  ChannelStatistics stats;
  imaging::produce_row_bands_in_order<Band>(
      height, intent_band_rows(width), width * 3,
      [&](Band& band, std::size_t first, std::size_t end) {
        const std::size_t pixels = (end - first) * width;
        band.rgb.resize(pixels * 3);
        band.stats = {};
        scale_rendering_band(aligned.row(first).data(), pixels, scale, band.rgb.data(), band.stats);
        if (shape)
          shape_shadows_band(band.rgb.data(), sdr_linear.linear_rows(first, end - first, band.scratch).data(), pixels);
      },
      [&](Band& band, std::size_t first, std::size_t end) {
        stats.merge(band.stats);
        sink(std::span<const float>(band.rgb), first, end - first);
      });
  return measured_artifacts(height, width, stats);
}

void stream_raster_bands(const RasterF32& rgb, const IntentBandSink& sink) {
  require_rgb(rgb.channels());
  const std::size_t band_rows = intent_band_rows(rgb.width());
  for (std::size_t first = 0; first < rgb.height(); first += band_rows) {
    const std::size_t rows = std::min(band_rows, rgb.height() - first);
    sink(std::span<const float>(rgb.row(first).data(), rows * rgb.width() * 3), first, rows);
  }
}

double apply_hdr_ev_offset(double scale, double ev) { return scale * std::exp2(ev); }

}  // namespace glintrove::pipeline
