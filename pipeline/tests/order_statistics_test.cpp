#include "order_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "glintrove/imaging/row_bands.h"

namespace glintrove::pipeline::order_statistics {
namespace {

TEST(Selection, QuantilesMatchASortedCopy) {
  std::mt19937 rng(42);
  std::normal_distribution<float> normal(0.0F, 3.0F);
  for (std::size_t n : {1U, 2U, 3U, 10U, 1001U, 40000U}) {
    SCOPED_TRACE(n);
    std::vector<float> values(n);
    for (float& v : values) v = normal(rng);
    // Ties, zeros of both signs and values that share their upper bits.
    if (n > 8) {
      values[0] = values[1];
      values[2] = 0.0F;
      values[3] = -0.0F;
      values[4] = std::nextafter(values[5], 100.0F);
    }
    std::vector<float> sorted = values;
    std::ranges::sort(sorted);
    for (double q : {0.0, 1.0 / 3.0, 0.5, 0.99, 1.0}) {
      const double position = static_cast<double>(n - 1) * q;
      const auto lo = static_cast<std::size_t>(position);
      const std::size_t hi = std::min(lo + 1, n - 1);
      const double expected = sorted[lo] + (sorted[hi] - sorted[lo]) * (position - static_cast<double>(lo));
      EXPECT_NEAR(quantile(values, q), expected, 1e-6) << q;
    }
  }
  const std::vector<float> with_nan{1.0F, std::nanf(""), 2.0F};
  EXPECT_TRUE(std::isnan(quantile(with_nan, 0.99)));
}

// Above a million values the quantile is selected from a sampled bracket in one pass; it must still be
// exact, also when the sample misleads (every 16th value far below the rest) and with a NaN anywhere.
TEST(Selection, LargeQuantilesAreExactWhetherOrNotTheSampleBracketsThem) {
  const std::size_t n = (std::size_t{1} << 20) + 12345;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> level(0, 5000);  // many ties
  std::vector<float> spread(n);
  for (float& v : spread) v = static_cast<float>(level(rng)) / 997.0F;
  std::vector<float> misleading(n);
  for (std::size_t i = 0; i < n; ++i) misleading[i] = i % 16 == 0 ? -1.0F : spread[i];
  // Two bands of values: the same result on one thread and on several.
  for (const std::size_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const imaging::RowBandThreadsOverride override_threads(threads);
    for (const auto* values : {&spread, &misleading}) {
      std::vector<float> sorted = *values;
      std::ranges::sort(sorted);
      for (double q : {0.0, 0.5, 0.99, 1.0}) {
        const double position = static_cast<double>(n - 1) * q;
        const auto lo = static_cast<std::size_t>(position);
        const std::size_t hi = std::min(lo + 1, n - 1);
        const double expected =
            sorted[lo] + (static_cast<double>(sorted[hi]) - sorted[lo]) * (position - static_cast<double>(lo));
        EXPECT_DOUBLE_EQ(quantile(*values, q), expected) << q;
      }
    }
    std::vector<float> with_nan = spread;
    with_nan[n / 3] = std::nanf("");
    EXPECT_TRUE(std::isnan(quantile(with_nan, 0.99)));
    with_nan[n / 3] = 0.0F;
    with_nan[n - 2] = std::nanf("");  // in the second band
    EXPECT_TRUE(std::isnan(quantile(with_nan, 0.99)));
  }
}

}  // namespace
}  // namespace glintrove::pipeline::order_statistics
