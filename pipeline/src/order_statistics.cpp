// Order statistics of many floats: the parts that are not templates.

#include "order_statistics.h"

namespace glintrove::pipeline::order_statistics {

std::pair<std::uint32_t, std::size_t> bucket_of_rank(const std::vector<std::size_t>& histogram, std::size_t rank) {
  std::size_t below = 0;
  for (std::uint32_t b = 0; b < BUCKETS; ++b) {
    if (below + histogram[b] > rank) return {b, rank - below};
    below += histogram[b];
  }
  throw std::out_of_range("rank beyond the number of values");
}

double quantile(std::span<const float> values, double q) {
  return quantile_of(
      values.size(), [values](std::size_t i) { return values[i]; }, q);
}

}  // namespace glintrove::pipeline::order_statistics
