#include "ppg_interpolation.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "glintrove/imaging/row_bands.h"

namespace glintrove::pipeline::detail {

namespace {

// Samples in the planes, wide enough for PPG's sums of 16-bit samples. The row functions' planes never
// overlap (__restrict lets the compiler vectorise them without checking).
using Sample = std::int32_t;

constexpr std::size_t BORDER = 3;
// Rows a band: fixed, so the work a band does is the same on every machine (its result does not depend on
// the banding at all). A band also copies the 4 rows on either side it reads.
constexpr std::size_t BAND_ROWS = 32;
constexpr std::size_t REACH = BORDER + 1;

constexpr Sample clip(Sample value) { return std::clamp<Sample>(value, 0, 65535); }

// Step 1 on one row: the green at every column in [3, width - 3) (of use at the row's red or blue columns),
// from the CFA samples of rows r - 3 ... r + 3, as PPG chooses between the horizontal and the vertical
// gradient and holds the guess between the two neighbours along it.
__attribute__((target_clones("avx2", "default"))) void interpolated_green_row(
    const Sample* __restrict v0, const Sample* __restrict v1, const Sample* __restrict v2, const Sample* __restrict v3,
    const Sample* __restrict v4, const Sample* __restrict v5, const Sample* __restrict v6, Sample* __restrict green,
    std::size_t width) {
  for (std::size_t x = BORDER; x + BORDER < width; ++x) {
    const Sample c = v3[x];
    const Sample left = v3[x - 1];
    const Sample right = v3[x + 1];
    const Sample up = v2[x];
    const Sample down = v4[x];
    const Sample guess_h = (left + c + right) * 2 - v3[x - 2] - v3[x + 2];
    const Sample diff_h = (std::abs(v3[x - 2] - c) + std::abs(v3[x + 2] - c) + std::abs(left - right)) * 3 +
                          (std::abs(v3[x + 3] - right) + std::abs(v3[x - 3] - left)) * 2;
    const Sample guess_v = (up + c + down) * 2 - v1[x] - v5[x];
    const Sample diff_v = (std::abs(v1[x] - c) + std::abs(v5[x] - c) + std::abs(up - down)) * 3 +
                          (std::abs(v6[x] - down) + std::abs(v0[x] - up)) * 2;
    const bool vertical = diff_h > diff_v;
    const Sample guess = (vertical ? guess_v : guess_h) >> 2;
    const Sample ahead = vertical ? down : right;
    const Sample behind = vertical ? up : left;
    green[x] = std::clamp(guess, std::min(ahead, behind), std::max(ahead, behind));
  }
}

// Steps 2 and 3 on one row, at every column in [1, width - 1): from the CFA samples (v) and greens (g) of
// rows r - 1, r, r + 1, the colour a green pixel takes from its horizontal neighbours and the one from its
// vertical neighbours (step 2), and the colour a red or blue pixel takes from its diagonal neighbours
// (step 3). Each column's caller keeps the values that apply to its pixel.
__attribute__((target_clones("avx2", "default"))) void interpolated_colour_row(
    const Sample* __restrict v_up, const Sample* __restrict v, const Sample* __restrict v_down,
    const Sample* __restrict g_up, const Sample* __restrict g, const Sample* __restrict g_down,
    Sample* __restrict horizontal, Sample* __restrict vertical, Sample* __restrict diagonal, std::size_t width) {
  for (std::size_t x = 1; x + 1 < width; ++x) {
    const Sample g0 = g[x];
    horizontal[x] = clip((v[x - 1] + v[x + 1] + 2 * g0 - g[x - 1] - g[x + 1]) >> 1);
    vertical[x] = clip((v_up[x] + v_down[x] + 2 * g0 - g_up[x] - g_down[x]) >> 1);
    // The two diagonals: up-left to down-right, and up-right to down-left.
    const Sample diff0 =
        std::abs(v_up[x - 1] - v_down[x + 1]) + std::abs(g_up[x - 1] - g0) + std::abs(g_down[x + 1] - g0);
    const Sample guess0 = v_up[x - 1] + v_down[x + 1] + 2 * g0 - g_up[x - 1] - g_down[x + 1];
    const Sample diff1 =
        std::abs(v_up[x + 1] - v_down[x - 1]) + std::abs(g_up[x + 1] - g0) + std::abs(g_down[x - 1] - g0);
    const Sample guess1 = v_up[x + 1] + v_down[x - 1] + 2 * g0 - g_up[x + 1] - g_down[x - 1];
    const Sample chosen = (diff0 > diff1 ? guess1 : guess0) >> 1;
    diagonal[x] = clip(diff0 != diff1 ? chosen : (guess0 + guess1) >> 2);
  }
}

// One band of rows [begin, end): the planes of the rows it reads, then its own rows written.
void interpolate_band(RawPixel* image, std::size_t height, std::size_t width, unsigned filters, std::size_t begin,
                      std::size_t end) {
  // CFA samples of rows [v_first, v_last), greens of rows [g_first, g_last).
  const std::size_t v_first = begin >= REACH ? begin - REACH : 0;
  const std::size_t v_last = std::min(height, end + REACH);
  const std::size_t g_first = begin >= 1 ? begin - 1 : 0;
  const std::size_t g_last = std::min(height, end + 1);
  std::vector<Sample> cfa((v_last - v_first) * width);
  std::vector<Sample> green((g_last - g_first) * width);
  const auto cfa_row = [&](std::size_t r) { return cfa.data() + (r - v_first) * width; };
  const auto green_row = [&](std::size_t r) { return green.data() + (r - g_first) * width; };
  const auto green_column = [filters](std::size_t r) { return filter_colour(filters, r, 0) == 1 ? 0U : 1U; };

  for (std::size_t r = v_first; r < v_last; ++r) {
    Sample* out = cfa_row(r);
    const RawPixel* in = image + r * width;
    const std::size_t first_colour[2] = {filter_colour(filters, r, 0), filter_colour(filters, r, 1)};
    for (std::size_t x = 0; x < width; ++x) out[x] = in[x][first_colour[x & 1]];
  }
  for (std::size_t r = g_first; r < g_last; ++r) {
    Sample* out = green_row(r);
    const bool interior_row = r >= BORDER && r + BORDER < height;
    if (interior_row) {
      interpolated_green_row(cfa_row(r - 3), cfa_row(r - 2), cfa_row(r - 1), cfa_row(r), cfa_row(r + 1), cfa_row(r + 2),
                             cfa_row(r + 3), out, width);
    }
    // A green pixel's green is its sample; a red or blue pixel's is step 1's inside the border and the
    // border interpolation's on it.
    const RawPixel* in = image + r * width;
    const Sample* samples = cfa_row(r);
    const unsigned green_parity = green_column(r);
    for (std::size_t x = 0; x < width; ++x) {
      if ((x & 1) == green_parity) {
        out[x] = samples[x];
      } else if (!interior_row || x < BORDER || x + BORDER >= width) {
        out[x] = in[x][1];
      }
    }
  }

  std::vector<Sample> horizontal(width);
  std::vector<Sample> vertical(width);
  std::vector<Sample> diagonal(width);
  for (std::size_t r = begin; r < end; ++r) {
    RawPixel* row = image + r * width;
    const unsigned green_parity = green_column(r);
    if (r >= BORDER && r + BORDER < height) {
      const Sample* g = green_row(r);
      for (std::size_t x = BORDER + ((BORDER & 1) == green_parity ? 1 : 0); x + BORDER < width; x += 2) {
        row[x][1] = static_cast<std::uint16_t>(g[x]);
      }
    }
    if (r == 0 || r + 1 >= height) continue;
    interpolated_colour_row(cfa_row(r - 1), cfa_row(r), cfa_row(r + 1), green_row(r - 1), green_row(r),
                            green_row(r + 1), horizontal.data(), vertical.data(), diagonal.data(), width);
    const unsigned other = filter_colour(filters, r, green_parity ^ 1U);  // red or blue: this row's other colour
    for (std::size_t x = 1; x + 1 < width; ++x) {
      if ((x & 1) == green_parity) {
        row[x][other] = static_cast<std::uint16_t>(horizontal[x]);
        row[x][2 - other] = static_cast<std::uint16_t>(vertical[x]);
      } else {
        row[x][2 - other] = static_cast<std::uint16_t>(diagonal[x]);
      }
    }
  }
}

}  // namespace

bool standard_bayer_pattern(unsigned filters) {
  // Rows repeat every 8 (the pattern word holds 8 rows of 2 columns); row 8 is row 0 again.
  for (std::size_t r = 0; r < 8; ++r) {
    const unsigned a = filter_colour(filters, r, 0);
    const unsigned b = filter_colour(filters, r, 1);
    const unsigned next_a = filter_colour(filters, r + 1, 0);
    const unsigned next_b = filter_colour(filters, r + 1, 1);
    if ((a == 1) == (b == 1) || (a == 1) == (next_a == 1)) return false;
    const unsigned other = a == 1 ? b : a;
    const unsigned next_other = next_a == 1 ? next_b : next_a;
    if ((other != 0 && other != 2) || other == next_other) return false;
  }
  return true;
}

bool ppg_interpolation_applies(unsigned filters, std::size_t height, std::size_t width) {
  constexpr std::size_t SMALLEST = 4 * BORDER;
  return standard_bayer_pattern(filters) && height >= SMALLEST && width >= SMALLEST;
}

void ppg_interpolate_interior(RawPixel* image, std::size_t height, std::size_t width, unsigned filters) {
  imaging::for_each_row_band(height, BAND_ROWS, width * 4, [&](std::size_t begin, std::size_t end) {
    interpolate_band(image, height, width, filters, begin, end);
  });
}

}  // namespace glintrove::pipeline::detail
