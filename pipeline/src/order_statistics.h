#pragma once
// Order statistics of many floats without sorting, reordering or copying them: exact quantiles by radix
// selection over the IEEE bit patterns, for value sequences read through a function of the index (so that
// derived values, such as ratios of two rasters, need never be stored).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "glintrove/imaging/row_bands.h"

namespace glintrove::pipeline::order_statistics {

// Radix selection over the IEEE bit patterns: mapped so that unsigned order is numeric order, a value's
// rank is found with one histogram of the upper 16 bits and one of the lower 16 bits within its bucket.
inline std::uint32_t sort_key(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000U) != 0 ? ~bits : (bits | 0x80000000U);
}

inline float from_sort_key(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000U) != 0 ? (key & 0x7FFFFFFFU) : ~key;
  return std::bit_cast<float>(bits);
}

inline constexpr std::size_t BUCKETS = 65536;

// The bucket (of `histogram`) holding 0-based rank `rank`, and the rank within it.
[[nodiscard]] std::pair<std::uint32_t, std::size_t> bucket_of_rank(const std::vector<std::size_t>& histogram,
                                                                   std::size_t rank);

struct AdjacentValues {
  float at_rank;
  float at_next;  // rank + 1, or the same value when rank is the last
};

// The values at `rank` and `rank + 1` of the ascending order of the n values value_at(0), ...,
// value_at(n - 1), in two passes over them (the values are read, never stored or reordered). A NaN among
// the values sets `saw_nan` and stops the selection after the first pass.
// Passes over many values run in bands of this many indices on the machine's cores; the partial results
// (counts, histograms, values kept in index order) are combined in band order, so the results do not
// depend on the core count.
inline constexpr std::size_t VALUE_BAND = std::size_t{1} << 20;

// A histogram per band (each starts as a copy of a zeroed one: no allocation on the band's thread),
// summed in band order.
using Histogram = std::vector<std::size_t>;
inline void add_histogram(Histogram& total, const Histogram& band) {
  for (std::size_t b = 0; b < total.size(); ++b) total[b] += band[b];
}

template <typename ValueAt>
AdjacentValues select_adjacent(std::size_t n, ValueAt value_at, std::size_t rank, bool& saw_nan) {
  if (rank >= n) throw std::out_of_range("rank beyond the number of values");
  struct Upper {
    Histogram upper;
    bool nan = false;
  };
  const Upper first = imaging::reduce_row_bands(
      n, VALUE_BAND, 1, Upper{Histogram(BUCKETS, 0)},
      [&value_at](Upper& part, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const float v = value_at(i);
          part.nan |= std::isnan(v);
          ++part.upper[sort_key(v) >> 16];
        }
      },
      [](Upper& total, const Upper& part) {
        add_histogram(total.upper, part.upper);
        total.nan |= part.nan;
      });
  saw_nan |= first.nan;
  if (saw_nan) return {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
  const Histogram& upper = first.upper;
  const auto [bucket, rank_in_bucket] = bucket_of_rank(upper, rank);
  // The smallest key above the bucket is the next value when the bucket ends at `rank`.
  struct Lower {
    Histogram lower;
    std::uint32_t smallest_above = std::numeric_limits<std::uint32_t>::max();
  };
  const Lower second = imaging::reduce_row_bands(
      n, VALUE_BAND, 1, Lower{Histogram(BUCKETS, 0)},
      [&value_at, b = bucket](Lower& part, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const std::uint32_t key = sort_key(value_at(i));
          const std::uint32_t high = key >> 16;
          if (high == b) {
            ++part.lower[key & 0xFFFFU];
          } else if (high > b) {
            part.smallest_above = std::min(part.smallest_above, key);
          }
        }
      },
      [](Lower& total, const Lower& part) {
        add_histogram(total.lower, part.lower);
        total.smallest_above = std::min(total.smallest_above, part.smallest_above);
      });
  const Histogram& lower = second.lower;
  const std::uint32_t smallest_above = second.smallest_above;
  auto ranked = [&, b = bucket](std::size_t r) { return from_sort_key(b << 16 | bucket_of_rank(lower, r).first); };
  const float at_rank = ranked(rank_in_bucket);
  if (rank + 1 == n) return {at_rank, at_rank};
  if (rank_in_bucket + 1 < upper[bucket]) return {at_rank, ranked(rank_in_bucket + 1)};
  return {at_rank, from_sort_key(smallest_above)};
}

// The values of a (non-empty) sample at ranks `estimate` - `margin` and `estimate` + `margin` + 1, within
// the sample: a bracket that holds the whole's values at the rank the estimate stands for, unless the
// sample is unlike the whole. Reorders the sample.
struct Bracket {
  float lo = 0.0F;
  float hi = 0.0F;
};
inline Bracket sample_bracket(std::vector<float>& sample, std::size_t estimate, std::size_t margin) {
  const std::size_t m = sample.size();
  const std::size_t lo_rank = estimate > margin ? estimate - margin : 0;
  const std::size_t hi_rank = std::min(m - 1, estimate + margin + 1);
  std::ranges::nth_element(sample, sample.begin() + static_cast<std::ptrdiff_t>(lo_rank));
  const float lo = sample[lo_rank];
  std::ranges::nth_element(sample, sample.begin() + static_cast<std::ptrdiff_t>(hi_rank));
  return {lo, sample[hi_rank]};
}

// Many values: the values at `rank` and `rank + 1` in one pass over them instead of two. Every 16th value
// is sorted into a sample whose order statistics bracket the rank; the pass counts the values below the
// bracket and keeps those inside it (a fraction of a percent), in which the two are selected exactly.
// Nothing when the sample's bracket missed the rank (then the caller selects by radix); `saw_nan` is set
// when a value is NaN.
inline constexpr std::size_t BRACKET_MIN_VALUES = std::size_t{1} << 20;
inline constexpr std::size_t BRACKET_SAMPLE_STRIDE = 16;

template <typename ValueAt>
std::optional<AdjacentValues> select_adjacent_in_bracket(std::size_t n, ValueAt value_at, std::size_t rank,
                                                         bool& saw_nan) {
  static_assert(VALUE_BAND % BRACKET_SAMPLE_STRIDE == 0, "every band starts on a sampled index");
  std::vector<float> sample((n + BRACKET_SAMPLE_STRIDE - 1) / BRACKET_SAMPLE_STRIDE);
  imaging::for_each_row_band(n, VALUE_BAND, 1, [&value_at, &sample](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; i += BRACKET_SAMPLE_STRIDE) sample[i / BRACKET_SAMPLE_STRIDE] = value_at(i);
  });
  if (std::ranges::any_of(sample, [](float v) { return std::isnan(v); })) {
    saw_nan = true;
    return std::nullopt;
  }
  const auto estimate =
      static_cast<std::size_t>(static_cast<double>(rank) * static_cast<double>(sample.size()) / static_cast<double>(n));
  // A margin of 1/256 of the sample (at least 64 values) either side.
  const Bracket bracket = sample_bracket(sample, estimate, std::max<std::size_t>(64, sample.size() / 256));
  const float lo = bracket.lo;
  const float hi = bracket.hi;
  sample = {};

  // The values inside the bracket, in index order: counted band by band first, then copied by each band
  // to its place, so that they are held once and the selection below sees the same sequence on every
  // machine.
  struct Counts {
    std::size_t below = 0;
    std::size_t inside = 0;
    bool nan = false;
  };
  const imaging::RowBands bands{n, VALUE_BAND};
  std::vector<std::size_t> offsets(bands.count() + 1, 0);
  const Counts counts = imaging::reduce_row_bands(
      n, VALUE_BAND, 1, Counts{},
      [&value_at, &offsets, lo, hi](Counts& part, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          const float v = value_at(i);
          if (v < lo) {
            ++part.below;
          } else if (v <= hi) {
            ++part.inside;
          } else if (std::isnan(v)) {
            part.nan = true;
            return;
          }
        }
        offsets[begin / VALUE_BAND + 1] = part.inside;
      },
      [](Counts& total, const Counts& part) {
        total.below += part.below;
        total.inside += part.inside;
        total.nan |= part.nan;
      });
  if (counts.nan) {
    saw_nan = true;
    return std::nullopt;
  }
  const std::size_t below = counts.below;
  const bool last = rank + 1 == n;
  if (rank < below || (last ? rank : rank + 1) >= below + counts.inside) return std::nullopt;
  for (std::size_t b = 0; b < bands.count(); ++b) offsets[b + 1] += offsets[b];
  std::vector<float> inside(counts.inside);
  imaging::for_each_row_band(n, VALUE_BAND, 1,
                             [&value_at, &offsets, &inside, lo, hi](std::size_t begin, std::size_t end) {
                               std::size_t k = offsets[begin / VALUE_BAND];
                               for (std::size_t i = begin; i < end; ++i) {
                                 const float v = value_at(i);
                                 if (v >= lo && v <= hi) inside[k++] = v;
                               }
                             });
  const auto at = inside.begin() + static_cast<std::ptrdiff_t>(rank - below);
  std::ranges::nth_element(inside, at);
  const float at_rank = *at;
  if (last) return AdjacentValues{at_rank, at_rank};
  return AdjacentValues{at_rank, *std::min_element(at + 1, inside.end())};
}

// The q-th quantile of the n values value_at(i), interpolated linearly at position (n - 1) * q; NaN when
// there are none or any is NaN.
template <typename ValueAt>
double quantile_of(std::size_t n, ValueAt value_at, double q) {
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double position = static_cast<double>(n - 1) * q;
  const double lower = std::floor(position);
  const double fraction = position - lower;
  const auto rank = static_cast<std::size_t>(lower);
  bool saw_nan = false;
  std::optional<AdjacentValues> found;
  if (n >= BRACKET_MIN_VALUES) found = select_adjacent_in_bracket(n, value_at, rank, saw_nan);
  if (!found && !saw_nan) found = select_adjacent(n, value_at, rank, saw_nan);
  if (saw_nan) return std::numeric_limits<double>::quiet_NaN();
  const AdjacentValues v = *found;
  const double a = static_cast<double>(v.at_rank);
  const double b = static_cast<double>(v.at_next);
  return fraction == 0.0 ? a : a + (b - a) * fraction;
}

// The q-th quantile (0..1) with linear interpolation at position (n - 1) * q, in linear time without
// reordering or copying the values; NaN when there are none or any value is NaN.
[[nodiscard]] double quantile(std::span<const float> values, double q);

}  // namespace glintrove::pipeline::order_statistics
