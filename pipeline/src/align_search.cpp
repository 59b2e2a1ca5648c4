// Edge maps and the correlation search over crop offsets.
//
// A window score is the Pearson correlation of the two edge maps sampled every `step` pixels. The search
// scores a whole grid of offsets at once: offsets that sample the same pixel phase (x mod step, y mod step)
// read the same decimated rows of the HDR map, so each such row is gathered once and shared by every offset
// that uses it; the window sums of the HDR samples come from per-row prefix sums, and only the cross
// product with the (pre-centred) JPEG samples is computed per offset, as a vectorised dot product.
// The HDR side is read in one sweep down the image per search, so that each edge value a search needs is
// computed once even where several phases read it (from a large rendering, the edges cost more than the
// correlations). The JPEG's edge values are computed from its raster where its sampled grids are taken,
// once per grid.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "align_internal.h"
#include "glintrove/imaging/row_bands.h"
#include "glintrove/imaging/srgb.h"
#include "glintrove/pipeline/align.h"
#include "glintrove/pipeline/decode.h"

namespace glintrove::pipeline::detail {

namespace {

using imaging::RasterF32;

constexpr double MIN_NORM = 1e-6;
// A streamed search cuts its groups of offsets into at least this many parts (as far as they have y
// offsets to share out), or one a thread where there are fewer threads, so that the cores have work to
// share: each part takes the prefix sums of all its rows, so a part more than the threads need is work
// done twice.
constexpr std::size_t MIN_STREAMED_PARTS = 8;
constexpr double MINUS_INF = -std::numeric_limits<double>::infinity();

// Built in bands of rows on the machine's cores; a band starts from the luma of the row above it, so every
// value is the one a single pass computes.
template <typename LumaOfRow>
RasterF32 edge_map_from_luma_rows(std::size_t height, std::size_t width, LumaOfRow luma_of_row) {
  RasterF32 edges(height, width, 1);
  imaging::for_each_row_band(height, imaging::rows_per_band(width * 4), width * 4,
                             [&](std::size_t begin, std::size_t end) {
                               std::vector<float> previous(width);
                               std::vector<float> current(width);
                               if (begin > 0) luma_of_row(begin - 1, previous);
                               for (std::size_t r = begin; r < end; ++r) {
                                 luma_of_row(r, current);
                                 const std::span<float> out = edges.row(r);
                                 for (std::size_t c = 0; c < width; ++c) {
                                   const float horizontal = c > 0 ? std::fabs(current[c] - current[c - 1]) : 0.0F;
                                   const float vertical = r > 0 ? std::fabs(current[c] - previous[c]) : 0.0F;
                                   out[c] = horizontal + vertical;
                                 }
                                 std::swap(previous, current);
                               }
                             });
  return edges;
}

template <typename T, typename ToFloat>
RasterF32 edge_map_of(const imaging::Raster<T>& raster, ToFloat to_float) {
  const std::size_t width = raster.width();
  const std::size_t channels = raster.channels();
  if (channels != 3 && channels != 1) throw std::invalid_argument("edge map needs 1 or 3 channels");
  return edge_map_from_luma_rows(raster.height(), width, [&](std::size_t r, std::vector<float>& luma) {
    const std::span<const T> row = raster.row(r);
    if (channels == 3) {
      for (std::size_t c = 0; c < width; ++c) {
        luma[c] = LUMA_R * to_float(row[3 * c]) + LUMA_G * to_float(row[3 * c + 1]) + LUMA_B * to_float(row[3 * c + 2]);
      }
    } else {
      for (std::size_t c = 0; c < width; ++c) luma[c] = to_float(row[c]);
    }
  });
}

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Four float lanes: one SSE register on plain x86-64, so the accumulators stay in registers.
using Lanes = float __attribute__((vector_size(16)));

Lanes load_lanes(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof(Lanes));
  return v;
}

// A dot product's sums: four accumulators of four float lanes, each adding the products of its own four
// columns of every block of sixteen (accumulator k: columns 16 m + 4 k ... 16 m + 4 k + 3), held side by
// side in one sixteen-lane value. Plain x86-64 computes it four lanes at a time, AVX2 eight and AVX-512 all
// sixteen; every lane adds the same products in the same order, so the sums are the same everywhere.
using Block = float __attribute__((vector_size(64)));
constexpr std::size_t BLOCK = sizeof(Block) / sizeof(float);

// (Filled through a reference: a sixteen-lane value returned would change with the instruction set.)
void load_block(Block& v, const float* p) { std::memcpy(&v, p, sizeof(Block)); }

// The sum of the accumulators' lanes, (acc0 + acc1) + (acc2 + acc3) lane by lane and then the four lanes in
// double, and of the products after the last whole block.
[[gnu::always_inline]] inline double finish_dot_product(const Block& sums, const float* a, const float* b,
                                                        std::size_t i, std::size_t n) {
  std::array<Lanes, 4> acc{};
  std::memcpy(acc.data(), &sums, sizeof(Block));
  const Lanes total_lanes = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  double total = 0.0;
  for (std::size_t k = 0; k < sizeof(Lanes) / sizeof(float); ++k) total += static_cast<double>(total_lanes[k]);
  for (; i < n; ++i) total += static_cast<double>(a[i] * b[i]);
  return total;
}

// dot_product_of(a[k], b, n) for four rows a[k] at once, each with its own arithmetic: they share b's loads
// and keep four sums in flight, where one alone waits on its adds. Compiled into each instruction set's
// form below.
[[gnu::always_inline]] inline std::array<double, 4> dot_products_of(const std::array<const float*, 4>& a,
                                                                    const float* b, std::size_t n) {
  Block acc0 = {};
  Block acc1 = {};
  Block acc2 = {};
  Block acc3 = {};
  std::size_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK) {
    Block bi;
    Block a0;
    Block a1;
    Block a2;
    Block a3;
    load_block(bi, b + i);
    load_block(a0, a[0] + i);
    load_block(a1, a[1] + i);
    load_block(a2, a[2] + i);
    load_block(a3, a[3] + i);
    acc0 += a0 * bi;
    acc1 += a1 * bi;
    acc2 += a2 * bi;
    acc3 += a3 * bi;
  }
  return {finish_dot_product(acc0, a[0], b, i, n), finish_dot_product(acc1, a[1], b, i, n),
          finish_dot_product(acc2, a[2], b, i, n), finish_dot_product(acc3, a[3], b, i, n)};
}

[[gnu::always_inline]] inline double dot_product_of(const float* a, const float* b, std::size_t n) {
  Block acc = {};
  std::size_t i = 0;
  for (; i + BLOCK <= n; i += BLOCK) {
    Block ai;
    Block bi;
    load_block(ai, a + i);
    load_block(bi, b + i);
    acc += ai * bi;
  }
  return finish_dot_product(acc, a, b, i, n);
}

std::array<double, 4> dot_products_4_plain(const std::array<const float*, 4>& a, const float* b, std::size_t n) {
  return dot_products_of(a, b, n);
}
double dot_product_plain(const float* a, const float* b, std::size_t n) { return dot_product_of(a, b, n); }

#if defined(__x86_64__)
// The wide forms clear the registers' upper halves before they return (vzeroupper): the code they return to
// is plain SSE, which runs slowly beside dirty upper halves.
[[gnu::target("avx2")]] std::array<double, 4> dot_products_4_avx2(const std::array<const float*, 4>& a, const float* b,
                                                                  std::size_t n) {
  const std::array<double, 4> out = dot_products_of(a, b, n);
  _mm256_zeroupper();
  return out;
}
[[gnu::target("avx2")]] double dot_product_avx2(const float* a, const float* b, std::size_t n) {
  const double out = dot_product_of(a, b, n);
  _mm256_zeroupper();
  return out;
}
[[gnu::target("avx512f")]] std::array<double, 4> dot_products_4_avx512(const std::array<const float*, 4>& a,
                                                                       const float* b, std::size_t n) {
  const std::array<double, 4> out = dot_products_of(a, b, n);
  _mm256_zeroupper();
  return out;
}
[[gnu::target("avx512f")]] double dot_product_avx512(const float* a, const float* b, std::size_t n) {
  const double out = dot_product_of(a, b, n);
  _mm256_zeroupper();
  return out;
}
#endif

// fabs of each lane: the sign bit cleared, as std::fabs clears it.
Lanes abs_lanes(Lanes v) {
  using Bits = std::uint32_t __attribute__((vector_size(sizeof(Lanes))));
  Bits bits;
  std::memcpy(&bits, &v, sizeof(Lanes));
  bits &= 0x7FFFFFFFU;
  std::memcpy(&v, &bits, sizeof(Lanes));
  return v;
}

// sum[c] += add[c] for every c, four at a time (the build's -O2 vectorises no loop of unknown length).
void add_lanes(std::span<float> sum, std::span<const float> add) {
  constexpr std::size_t W = sizeof(Lanes) / sizeof(float);
  std::size_t c = 0;
  for (; c + W <= sum.size(); c += W) {
    Lanes v = load_lanes(sum.data() + c) + load_lanes(add.data() + c);
    std::memcpy(sum.data() + c, &v, sizeof(Lanes));
  }
  for (; c < sum.size(); ++c) sum[c] += add[c];
}

// Edge values straight from an edge map.
class MapEdges final : public EdgeImage {
 public:
  explicit MapEdges(const RasterF32& map) : map_(map) {
    if (map.channels() != 1 && !map.empty()) throw std::invalid_argument("an edge map has one channel");
  }
  [[nodiscard]] std::size_t height() const override { return map_.height(); }
  [[nodiscard]] std::size_t width() const override { return map_.width(); }
  void samples(std::size_t y, std::size_t x0, std::size_t stride, std::span<float> out) const override {
    const std::span<const float> src = map_.row(y);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = src[x0 + k * stride];
  }

 private:
  const RasterF32& map_;
};

// Edge values computed from the raster's luma as they are read: the same values, sample for sample, as the
// map that edge_map_of builds (the same float expressions in the same order).
template <typename T, typename ToFloat>
class RasterEdges final : public EdgeImage {
 public:
  RasterEdges(const imaging::Raster<T>& raster, ToFloat to_float) : raster_(raster), to_float_(to_float) {
    if (raster.channels() != 3 && raster.channels() != 1) throw std::invalid_argument("edge map needs 1 or 3 channels");
  }
  [[nodiscard]] std::size_t height() const override { return raster_.height(); }
  [[nodiscard]] std::size_t width() const override { return raster_.width(); }
  // Each row's lumas are computed once, in one pass, and kept as the next row's upper neighbours; the
  // edge values then come from two luma rows in loops the compiler vectorises. The same float
  // expressions as samples(), so the same values.
  void rows(std::size_t y0, std::size_t y1, std::size_t x0, std::size_t width, std::span<float> out) const override {
    const std::size_t from = x0 > 0 ? x0 - 1 : 0;  // the first column's left neighbour
    const std::size_t count = x0 + width - from;
    // Scratch that every value is written to before it is read: not zeroed first.
    const auto lumas = std::make_unique_for_overwrite<float[]>(2 * count);
    std::span<float> above(lumas.get(), count);
    std::span<float> current(lumas.get() + count, count);
    if (y0 > 0 && y0 < y1) luma_row(y0 - 1, from, above);
    for (std::size_t y = y0; y < y1; ++y) {
      luma_row(y, from, current);
      edge_row(current.data() + (x0 - from), above.data() + (x0 - from), x0 == 0, y > 0,
               out.subspan((y - y0) * width, width));
      std::swap(above, current);
    }
  }
  void samples(std::size_t y, std::size_t x0, std::size_t stride, std::span<float> out) const override {
    const std::span<const T> row = raster_.row(y);
    const std::span<const T> above = y > 0 ? raster_.row(y - 1) : row;
    if (stride == 1) {
      // Neighbouring samples share their lumas: one luma per sample and row.
      float left = x0 > 0 ? luma(row, x0 - 1) : 0.0F;
      for (std::size_t k = 0; k < out.size(); ++k) {
        const std::size_t x = x0 + k;
        const float current = luma(row, x);
        const float horizontal = x > 0 ? std::fabs(current - left) : 0.0F;
        const float vertical = y > 0 ? std::fabs(current - luma(above, x)) : 0.0F;
        out[k] = horizontal + vertical;
        left = current;
      }
      return;
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
      const std::size_t x = x0 + k * stride;
      const float current = luma(row, x);
      const float horizontal = x > 0 ? std::fabs(current - luma(row, x - 1)) : 0.0F;
      const float vertical = y > 0 ? std::fabs(current - luma(above, x)) : 0.0F;
      out[k] = horizontal + vertical;
    }
  }

 private:
  [[nodiscard]] float luma(std::span<const T> row, std::size_t x) const {
    if (raster_.channels() == 1) return to_float_(row[x]);
    const T* p = row.data() + 3 * x;
    return LUMA_R * to_float_(p[0]) + LUMA_G * to_float_(p[1]) + LUMA_B * to_float_(p[2]);
  }
  // The lumas of row y from column `from` on, out.size() of them.
  void luma_row(std::size_t y, std::size_t from, std::span<float> out) const {
    const T* p = raster_.row(y).data();
    if (raster_.channels() == 1) {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = to_float_(p[from + i]);
      return;
    }
    p += 3 * from;
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = LUMA_R * to_float_(p[3 * i]) + LUMA_G * to_float_(p[3 * i + 1]) + LUMA_B * to_float_(p[3 * i + 2]);
    }
  }
  // out[k] from the lumas of a row (current[k - 1] being the left neighbour, when there is one) and of the
  // row above: as samples() adds them, with 0 for a missing neighbour.
  // (The luma rows are the caller's own buffers, never `out`: restrict lets the loops be vectorised
  // without run-time overlap checks, which the build's -O2 does not make.)
  static void edge_row(const float* __restrict current, const float* __restrict above, bool starts_at_left_border,
                       bool has_row_above, std::span<float> out) {
    std::size_t k = 0;
    if (starts_at_left_border && !out.empty()) {
      out[0] = 0.0F + (has_row_above ? std::fabs(current[0] - above[0]) : 0.0F);
      k = 1;
    }
    float* __restrict o = out.data();
    const std::size_t n = out.size();
    // Four at a time, then one by one: the same operations on each value.
    constexpr std::size_t W = sizeof(Lanes) / sizeof(float);
    if (has_row_above) {
      for (; k + W <= n; k += W) {
        const Lanes c = load_lanes(current + k);
        const Lanes v = abs_lanes(c - load_lanes(current + k - 1)) + abs_lanes(c - load_lanes(above + k));
        std::memcpy(o + k, &v, sizeof(Lanes));
      }
      for (; k < n; ++k) o[k] = std::fabs(current[k] - current[k - 1]) + std::fabs(current[k] - above[k]);
    } else {
      const Lanes zero = {};
      for (; k + W <= n; k += W) {
        const Lanes v = abs_lanes(load_lanes(current + k) - load_lanes(current + k - 1)) + zero;
        std::memcpy(o + k, &v, sizeof(Lanes));
      }
      for (; k < n; ++k) o[k] = std::fabs(current[k] - current[k - 1]) + 0.0F;
    }
  }

  const imaging::Raster<T>& raster_;
  ToFloat to_float_;
};

// The pooled blocks' totals along one edge row: out[c] is the sum of the `step` values from edges[step * c],
// added left to right. A block's value is the sum of its rows' totals in row order (add_lanes), however its
// rows are read.
void block_row_totals(const float* edges, std::size_t step, std::span<float> out) {
  for (std::size_t c = 0; c < out.size(); ++c) {
    const float* block = edges + step * c;
    float total = 0.0F;
    for (std::size_t j = 0; j < step; ++j) total += block[j];
    out[c] = total;
  }
}

// Reads the sampled rows of one window grid: row r holds, for c < out.size(), the value at
// (y0 + step * r, x0 + step * c), or with pooling the sum of the step x step block whose top-left corner
// that is.
class SampledRows {
 public:
  SampledRows(const EdgeImage& edges, Sampling sampling, std::size_t step)
      : edges_(edges), sampling_(sampling), step_(step) {}
  void read(std::size_t y0, std::size_t x0, std::size_t r, std::span<float> out) {
    if (sampling_ == Sampling::decimated || step_ == 1) {
      edges_.samples(y0 + step_ * r, x0, step_, out);
      return;
    }
    const std::size_t width = out.size() * step_;
    block_.resize(width * step_);
    totals_.resize(out.size());
    edges_.rows(y0 + step_ * r, y0 + step_ * r + step_, x0, width, block_);
    std::ranges::fill(out, 0.0F);
    for (std::size_t i = 0; i < step_; ++i) {
      block_row_totals(block_.data() + i * width, step_, totals_);
      add_lanes(out, totals_);
    }
  }

 private:
  const EdgeImage& edges_;
  Sampling sampling_;
  std::size_t step_;
  std::vector<float> block_;
  std::vector<float> totals_;
};

JpegSamples sample_jpeg(const EdgeImage& jpeg_edges, Sampling sampling, std::size_t rows, std::size_t cols,
                        std::size_t step) {
  JpegSamples s;
  s.sampling = sampling;
  s.step = step;
  s.rows = rows;
  s.cols = cols;
  s.centred.resize(rows * cols);
  // The grid's rows are read on the machine's cores; their sums are added in row order.
  std::vector<double> row_sums(rows);
  imaging::for_each_row_band(rows, imaging::rows_per_band(cols * step * 4), cols * step * 4,
                             [&](std::size_t begin, std::size_t end) {
                               SampledRows reader(jpeg_edges, sampling, step);
                               for (std::size_t i = begin; i < end; ++i) {
                                 const std::span<float> dst(s.centred.data() + i * cols, cols);
                                 reader.read(0, 0, i, dst);
                                 double row_sum = 0.0;
                                 for (float v : dst) row_sum += static_cast<double>(v);
                                 row_sums[i] = row_sum;
                               }
                             });
  double sum = 0.0;
  for (const double row_sum : row_sums) sum += row_sum;
  const double n = static_cast<double>(rows * cols);
  const double mean = sum / n;
  double centred_sum = 0.0;
  double centred_sq = 0.0;
  for (float& v : s.centred) {
    v = static_cast<float>(static_cast<double>(v) - mean);
    centred_sum += static_cast<double>(v);
    centred_sq += static_cast<double>(v) * static_cast<double>(v);
  }
  s.centred_mean = centred_sum / n;
  s.norm = std::sqrt(std::max(0.0, centred_sq / n - s.centred_mean * s.centred_mean));
  return s;
}

// The JPEG's samples for one grid, made once per edge image and kept for the later searches of the same
// decision (the coarse grid, the refinement and the centre score each read the JPEG at their step).
const JpegSamples& jpeg_samples(const EdgeImage& jpeg_edges, Sampling sampling, std::size_t rows, std::size_t cols,
                                std::size_t step) {
  auto& kept = jpeg_edges.sampled_grids();
  for (const auto& grid : kept) {
    if (grid->sampling == sampling && grid->step == step && grid->rows == rows && grid->cols == cols) return *grid;
  }
  kept.push_back(std::make_shared<const JpegSamples>(sample_jpeg(jpeg_edges, sampling, rows, cols, step)));
  return *kept.back();
}

// The offsets of one pixel phase (x mod step, y mod step) that a search scores together, and their scores
// (scores[yi * xs.size() + xi]). `xs` and `ys` are ascending, distinct, congruent to (px, py) modulo the step,
// and every window lies wholly inside the HDR map. `shift` is the value the sums are taken relative to
// (group_shift), the same for every part of the group, so that scoring its y offsets in parts gives the
// same sums.
struct PhaseGroup {
  std::size_t px = 0;
  std::size_t py = 0;
  const std::vector<std::size_t>* x_indices = nullptr;  // into the search's sorted x offsets
  const std::vector<std::size_t>* y_indices = nullptr;
  std::vector<std::size_t> xs;
  std::vector<std::size_t> ys;
  std::vector<double> scores;
  float shift = 0.0F;
};

// The y offsets [first, end) of one group, scored as one piece of work.
struct GroupPart {
  PhaseGroup* group = nullptr;
  std::size_t first = 0;
  std::size_t end = 0;
};

// The offsets a part holds, on average over the parts (at least 1): the size of its work per sampled row.
std::size_t offsets_per_part(std::span<const GroupPart> parts) {
  std::size_t offsets = 0;
  for (const GroupPart& part : parts) offsets += part.group->xs.size() * (part.end - part.first);
  return std::max<std::size_t>(1, offsets / std::max<std::size_t>(1, parts.size()));
}

// The window sums of one part's offsets, taken sampled row by sampled row in ascending row order. Sampled
// row r of the group holds the values at (py + step * r, base() + step * c) for c < span_cols() (with
// pooling the block sums there), and adds to every window that covers it: the running sums of the HDR
// samples and of their squares from prefix sums of the row, and the cross product with the JPEG's centred
// samples. Whoever supplies the rows, each offset's sums take the same values in the same order.
class PartSums {
 public:
  PartSums(const GroupPart& part, const JpegSamples& jpeg, std::size_t step)
      : group_(*part.group), jpeg_(jpeg), nx_(group_.xs.size()), ny_(part.end - part.first) {
    cx_.resize(nx_);
    ry_.resize(ny_);
    for (std::size_t i = 0; i < nx_; ++i) cx_[i] = (group_.xs[i] - group_.px) / step;
    for (std::size_t j = 0; j < ny_; ++j) ry_[j] = (group_.ys[part.first + j] - group_.py) / step;
    c_first_ = cx_.front();
    span_cols_ = cx_.back() - c_first_ + jpeg.cols;
    base_ = group_.px + step * c_first_;
    r_first_ = ry_.front();
    r_last_ = ry_.back() + jpeg.rows - 1;
    pending_.resize(PENDING_ROWS * span_cols_);
    prefix_.resize(PENDING_ROWS * (span_cols_ + 1));
    prefix_sq_.resize(PENDING_ROWS * (span_cols_ + 1));
    sum_.assign(nx_ * ny_, 0.0);
    sum_sq_.assign(nx_ * ny_, 0.0);
    cross_.assign(nx_ * ny_, 0.0);
    scores_ = std::span<double>(part.group->scores).subspan(part.first * nx_, ny_ * nx_);
  }

  [[nodiscard]] const PhaseGroup& group() const { return group_; }
  [[nodiscard]] std::size_t base() const { return base_; }
  [[nodiscard]] std::size_t span_cols() const { return span_cols_; }
  [[nodiscard]] std::size_t r_first() const { return r_first_; }
  [[nodiscard]] std::size_t r_last() const { return r_last_; }

  // Rows wait in groups of PENDING_ROWS: their prefix sums are chains of additions, each add waiting on the
  // one before, and the chains of several rows run side by side. Each row's sums are the ones it has alone,
  // and the rows are added to the windows in the order they came.
  void add_row(std::size_t r, std::span<const float> row) {
    std::copy_n(row.data(), span_cols_, pending_.data() + pending_count_ * span_cols_);
    pending_rows_[pending_count_] = r;
    if (++pending_count_ == PENDING_ROWS) add_pending_rows();
  }

  // The correlations, once every row r_first() ... r_last() was added.
  void finish() {
    add_pending_rows();
    const double n = static_cast<double>(jpeg_.rows * jpeg_.cols);
    const auto shift = static_cast<double>(group_.shift);
    for (std::size_t k = 0; k < nx_ * ny_; ++k) {
      const double shifted_mean = sum_[k] / n;
      const double variance = std::max(0.0, sum_sq_[k] / n - shifted_mean * shifted_mean);
      const double hdr_norm = std::sqrt(variance);
      if (hdr_norm <= MIN_NORM || jpeg_.norm <= MIN_NORM) {
        scores_[k] = MINUS_INF;
        continue;
      }
      const double hdr_mean = shifted_mean + shift;
      const double covariance = cross_[k] / n - hdr_mean * jpeg_.centred_mean;
      scores_[k] = covariance / (hdr_norm * jpeg_.norm);
    }
  }

 private:
  static constexpr std::size_t PENDING_ROWS = 4;

  void add_pending_rows() {
    const std::size_t count = pending_count_;
    pending_count_ = 0;
    if (count == 0) return;
    prefix_pending_rows(count);
    const std::size_t stride = span_cols_ + 1;
    for (std::size_t q = 0; q < count; ++q) {
      add_prefixed_row(pending_rows_[q], pending_.data() + q * span_cols_, prefix_.data() + q * stride,
                       prefix_sq_.data() + q * stride);
    }
  }

  // prefix[c + 1] and prefix_sq[c + 1] of each pending row: the running sums of its samples less the
  // group's shift, and of their squares (prefix[0] stays 0).
  void prefix_pending_rows(std::size_t count) {
    const float shift = group_.shift;
    const std::size_t stride = span_cols_ + 1;
    const std::size_t n = span_cols_;
    const float* v = pending_.data();
    double* p = prefix_.data();
    double* p_sq = prefix_sq_.data();
    if (count == PENDING_ROWS) {
      // The eight running sums stay in registers (stored through the two arrays, which the compiler
      // cannot tell apart, they would be loaded back every column).
      double s0 = 0.0;
      double s1 = 0.0;
      double s2 = 0.0;
      double s3 = 0.0;
      double q0 = 0.0;
      double q1 = 0.0;
      double q2 = 0.0;
      double q3 = 0.0;
      for (std::size_t c = 0; c < n; ++c) {
        const double d0 = static_cast<double>(v[c] - shift);
        const double d1 = static_cast<double>(v[n + c] - shift);
        const double d2 = static_cast<double>(v[2 * n + c] - shift);
        const double d3 = static_cast<double>(v[3 * n + c] - shift);
        s0 += d0;
        s1 += d1;
        s2 += d2;
        s3 += d3;
        q0 += d0 * d0;
        q1 += d1 * d1;
        q2 += d2 * d2;
        q3 += d3 * d3;
        p[c + 1] = s0;
        p[stride + c + 1] = s1;
        p[2 * stride + c + 1] = s2;
        p[3 * stride + c + 1] = s3;
        p_sq[c + 1] = q0;
        p_sq[stride + c + 1] = q1;
        p_sq[2 * stride + c + 1] = q2;
        p_sq[3 * stride + c + 1] = q3;
      }
      return;
    }
    for (std::size_t q = 0; q < count; ++q) {
      double running = 0.0;
      double running_sq = 0.0;
      for (std::size_t c = 0; c < n; ++c) {
        const double d = static_cast<double>(v[q * n + c] - shift);
        running += d;
        running_sq += d * d;
        p[q * stride + c + 1] = running;
        p_sq[q * stride + c + 1] = running_sq;
      }
    }
  }

  // Sampled row r, with its prefix sums, added to every window that covers it.
  void add_prefixed_row(std::size_t r, const float* row, const double* prefix, const double* prefix_sq) {
    const std::size_t rows = jpeg_.rows;
    const std::size_t cols = jpeg_.cols;
    for (std::size_t j = 0; j < ny_; ++j) {
      if (r < ry_[j] || r - ry_[j] >= rows) continue;
      const float* jpeg_row = jpeg_.centred.data() + (r - ry_[j]) * cols;
      for (std::size_t i = 0; i < nx_; ++i) {
        const std::size_t off = cx_[i] - c_first_;
        const std::size_t k = j * nx_ + i;
        sum_[k] += prefix[off + cols] - prefix[off];
        sum_sq_[k] += prefix_sq[off + cols] - prefix_sq[off];
      }
      // Neighbouring x offsets read the same JPEG row: their dot products four at a time.
      const DotProductForm& forms = dot_product_form();
      std::size_t i = 0;
      for (; i + 4 <= nx_; i += 4) {
        const std::array<double, 4> dots = forms.four({row + (cx_[i] - c_first_), row + (cx_[i + 1] - c_first_),
                                                       row + (cx_[i + 2] - c_first_), row + (cx_[i + 3] - c_first_)},
                                                      jpeg_row, cols);
        for (std::size_t k = 0; k < 4; ++k) cross_[j * nx_ + i + k] += dots[k];
      }
      for (; i < nx_; ++i) cross_[j * nx_ + i] += forms.one(row + (cx_[i] - c_first_), jpeg_row, cols);
    }
  }

  const PhaseGroup& group_;
  const JpegSamples& jpeg_;
  std::size_t nx_;
  std::size_t ny_;
  std::vector<std::size_t> cx_;  // each x offset's first sampled column
  std::vector<std::size_t> ry_;  // each y offset's first sampled row
  std::size_t c_first_ = 0;
  std::size_t span_cols_ = 0;
  std::size_t base_ = 0;
  std::size_t r_first_ = 0;
  std::size_t r_last_ = 0;
  std::vector<float> pending_;  // the rows waiting, span_cols_ values each
  std::array<std::size_t, PENDING_ROWS> pending_rows_{};
  std::size_t pending_count_ = 0;
  std::vector<double> prefix_;  // each pending row's prefix sums, span_cols_ + 1 values each
  std::vector<double> prefix_sq_;
  std::vector<double> sum_;
  std::vector<double> sum_sq_;
  std::vector<double> cross_;
  std::span<double> scores_;
};

// The reference way to score the parts: each part reads its own sampled rows from the edge image, one part
// after another on the machine's cores. Every part that shares a row computes its edges again.
void score_parts_one_at_a_time(const EdgeImage& hdr_edges, Sampling sampling, const JpegSamples& jpeg, std::size_t step,
                               std::span<const GroupPart> parts) {
  const std::size_t work_per_part = jpeg.rows * jpeg.cols * offsets_per_part(parts);
  imaging::for_each_row_band(parts.size(), 1, work_per_part, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      PartSums sums(parts[p], jpeg, step);
      SampledRows reader(hdr_edges, sampling, step);
      std::vector<float> row(sums.span_cols());
      for (std::size_t r = sums.r_first(); r <= sums.r_last(); ++r) {
        reader.read(sums.group().py, sums.base(), r, row);
        sums.add_row(r, row);
      }
      sums.finish();
    }
  });
}

// The parts scored in one sweep down the HDR image: the edge rows of a chunk of image rows are computed
// once (on the machine's cores) into the sampled rows of every x phase the parts use, and then every part
// takes the rows of the chunk that it covers (the parts on the machine's cores). The edges, rather than
// the dot products, are most of a search's work when they are computed from the rendering: a pooled coarse
// grid has several phases whose windows each cover almost the whole image.
void score_parts_streamed(const EdgeImage& hdr_edges, Sampling sampling, const JpegSamples& jpeg, std::size_t step,
                          std::span<const GroupPart> parts) {
  const bool pooled = sampling == Sampling::pooled && step > 1;
  std::vector<PartSums> sums;
  sums.reserve(parts.size());
  for (const GroupPart& part : parts) sums.emplace_back(part, jpeg, step);

  // The x phases' sampled rows, side by side in one buffer row: phase f's values at columns
  // base + step * c, c < span, start at `offset`.
  struct XPhase {
    std::size_t base = 0;
    std::size_t span = 0;
    std::size_t offset = 0;
  };
  std::vector<XPhase> phases;
  std::vector<std::size_t> phase_of(sums.size());
  std::size_t row_floats = 0;
  std::size_t x_lo = hdr_edges.width();
  std::size_t x_hi = 0;
  std::vector<bool> row_needed(hdr_edges.height(), false);
  std::size_t y_lo = hdr_edges.height();
  std::size_t y_hi = 0;
  for (std::size_t p = 0; p < sums.size(); ++p) {
    const PartSums& s = sums[p];
    // The parts of groups with the same x phase read the same columns (their xs are the same).
    auto same = std::ranges::find_if(phases, [&](const XPhase& f) { return f.base == s.base(); });
    if (same == phases.end()) {
      phases.push_back({s.base(), s.span_cols(), row_floats});
      row_floats += s.span_cols();
      x_lo = std::min(x_lo, s.base());
      x_hi = std::max(x_hi, s.base() + (pooled ? step * s.span_cols() : step * (s.span_cols() - 1) + 1));
      same = phases.end() - 1;
    }
    phase_of[p] = static_cast<std::size_t>(same - phases.begin());
    const std::size_t first = s.group().py + step * s.r_first();
    const std::size_t last = s.group().py + step * s.r_last() + (pooled ? step - 1 : 0);
    for (std::size_t y = first; y <= last; y += pooled ? 1 : step) row_needed[y] = true;
    y_lo = std::min(y_lo, first);
    y_hi = std::max(y_hi, last + 1);
  }
  // Whole edge rows when the phases together read most of a row's columns (a pooled row reads them all;
  // an edge computed alone recomputes its left neighbour's luma), single samples otherwise.
  const bool whole_rows = pooled || 3 * phases.size() >= 2 * step;

  // About 4 MB of sampled rows a chunk, whole pooled blocks or not (a part keeps its unfinished block).
  constexpr std::size_t CHUNK_FLOATS = std::size_t{1} << 20;
  const std::size_t chunk_rows = std::max(step, CHUNK_FLOATS / std::max<std::size_t>(1, row_floats));
  std::vector<float> chunk(chunk_rows * row_floats);
  std::vector<std::vector<float>> blocks(pooled ? sums.size() : 0);  // pooled: each part's block being summed
  for (std::size_t p = 0; p < blocks.size(); ++p) blocks[p].resize(sums[p].span_cols());
  const std::size_t edge_work = whole_rows ? x_hi - x_lo : row_floats;
  const std::size_t part_work = jpeg.cols * offsets_per_part(parts);

  // The sampled rows of every x phase for image rows [y_begin, y_end), all needed, into the chunk's rows
  // from y0 on (`edges`: room for whole edge rows).
  auto sample_rows = [&](std::size_t y0, std::size_t y_begin, std::size_t y_end, std::span<float> edges) {
    if (!whole_rows) {
      for (std::size_t y = y_begin; y < y_end; ++y) {
        float* out_row = chunk.data() + (y - y0) * row_floats;
        for (const XPhase& f : phases) hdr_edges.samples(y, f.base, step, std::span<float>(out_row + f.offset, f.span));
      }
      return;
    }
    const std::size_t width = x_hi - x_lo;
    hdr_edges.rows(y_begin, y_end, x_lo, width, edges.subspan(0, (y_end - y_begin) * width));
    for (std::size_t y = y_begin; y < y_end; ++y) {
      float* out_row = chunk.data() + (y - y0) * row_floats;
      for (const XPhase& f : phases) {
        float* out = out_row + f.offset;
        const float* e = edges.data() + (y - y_begin) * width + (f.base - x_lo);
        if (pooled) {
          block_row_totals(e, step, std::span<float>(out, f.span));
        } else {
          for (std::size_t c = 0; c < f.span; ++c) out[c] = e[step * c];
        }
      }
    }
  };
  // Part p's share of the image rows [y0, y1), whose sampled rows are in the chunk.
  auto take_rows = [&](std::size_t p, std::size_t y0, std::size_t y1) {
    PartSums& s = sums[p];
    const std::size_t py = s.group().py;
    const std::size_t first = py + step * s.r_first();
    const std::size_t last = py + step * s.r_last() + (pooled ? step - 1 : 0);
    const std::size_t offset = phases[phase_of[p]].offset;
    for (std::size_t y = std::max(y0, first); y < std::min(y1, last + 1); ++y) {
      const std::size_t r = (y - py) / step;
      const std::size_t i = (y - py) % step;
      const std::span<const float> sampled(chunk.data() + (y - y0) * row_floats + offset, s.span_cols());
      if (!pooled) {
        if (i == 0) s.add_row(r, sampled);
        continue;
      }
      // The block's rows, added to its running total in row order as SampledRows adds them.
      std::vector<float>& block = blocks[p];
      if (i == 0) std::ranges::fill(block, 0.0F);
      add_lanes(block, sampled);
      if (i == step - 1) s.add_row(r, block);
    }
  };

  for (std::size_t y0 = y_lo; y0 < y_hi; y0 += chunk_rows) {
    const std::size_t y1 = std::min(y_hi, y0 + chunk_rows);
    imaging::for_each_row_band(y1 - y0, imaging::rows_per_band(edge_work), edge_work,
                               [&](std::size_t begin, std::size_t end) {
                                 // Runs of needed rows, whose edges are read together.
                                 // Scratch written before it is read: not zeroed first.
                                 const std::size_t room = whole_rows ? (end - begin) * (x_hi - x_lo) : 0;
                                 const auto scratch = std::make_unique_for_overwrite<float[]>(room);
                                 const std::span<float> edges(scratch.get(), room);
                                 for (std::size_t y = y0 + begin; y < y0 + end;) {
                                   if (!row_needed[y]) {
                                     ++y;
                                     continue;
                                   }
                                   std::size_t run_end = y + 1;
                                   while (run_end < y0 + end && row_needed[run_end]) ++run_end;
                                   sample_rows(y0, y, run_end, edges);
                                   y = run_end;
                                 }
                               });
    imaging::for_each_row_band(sums.size(), 1, (y1 - y0) * part_work, [&](std::size_t begin, std::size_t end) {
      for (std::size_t p = begin; p < end; ++p) take_rows(p, y0, y1);
    });
  }
  for (PartSums& s : sums) s.finish();
}

// Sums are taken relative to one sample of the group's region (its first sampled value), so that a flat map
// gives exactly zero variance.
float group_shift(const EdgeImage& hdr_edges, Sampling sampling, std::size_t step, std::size_t py, std::size_t x_first,
                  std::size_t y_first) {
  SampledRows reader(hdr_edges, sampling, step);
  float value = 0.0F;
  reader.read(py, x_first, (y_first - py) / step, std::span<float>(&value, 1));
  return value;
}

// The plain two-pass form, for windows that the HDR map cuts short (or that start outside it).
double score_window_direct(const EdgeImage& hdr_edges, const EdgeImage& jpeg_edges, long long x, long long y,
                           std::size_t step) {
  if (x < 0 || y < 0) return MINUS_INF;
  const auto ux = static_cast<std::size_t>(x);
  const auto uy = static_cast<std::size_t>(y);
  const std::size_t jh = jpeg_edges.height();
  const std::size_t jw = jpeg_edges.width();
  const std::size_t hdr_rows = uy < hdr_edges.height() ? ceil_div(std::min(uy + jh, hdr_edges.height()) - uy, step) : 0;
  const std::size_t hdr_cols = ux < hdr_edges.width() ? ceil_div(std::min(ux + jw, hdr_edges.width()) - ux, step) : 0;
  const std::size_t rows = std::min(hdr_rows, ceil_div(jh, step));
  const std::size_t cols = std::min(hdr_cols, ceil_div(jw, step));
  if (rows == 0 || cols == 0) return MINUS_INF;
  std::vector<float> h(rows * cols);
  std::vector<float> s(rows * cols);
  for (std::size_t i = 0; i < rows; ++i) {
    hdr_edges.samples(uy + i * step, ux, step, std::span<float>(h.data() + i * cols, cols));
    jpeg_edges.samples(i * step, 0, step, std::span<float>(s.data() + i * cols, cols));
  }
  const double n = static_cast<double>(rows * cols);
  double hdr_sum = 0.0;
  double jpeg_sum = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    hdr_sum += static_cast<double>(h[k]);
    jpeg_sum += static_cast<double>(s[k]);
  }
  const double hdr_mean = hdr_sum / n;
  const double jpeg_mean = jpeg_sum / n;
  double hh = 0.0;
  double jj = 0.0;
  double hj = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    const double a = static_cast<double>(h[k]) - hdr_mean;
    const double b = static_cast<double>(s[k]) - jpeg_mean;
    hh += a * a;
    jj += b * b;
    hj += a * b;
  }
  const double hdr_norm = std::sqrt(hh / n);
  const double jpeg_norm = std::sqrt(jj / n);
  if (hdr_norm <= MIN_NORM || jpeg_norm <= MIN_NORM) return MINUS_INF;
  return (hj / n) / (hdr_norm * jpeg_norm);
}

}  // namespace

std::vector<DotProductForm> runnable_dot_product_forms() {
  std::vector<DotProductForm> forms;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) forms.push_back({"AVX-512", dot_products_4_avx512, dot_product_avx512});
  if (__builtin_cpu_supports("avx2")) forms.push_back({"AVX2", dot_products_4_avx2, dot_product_avx2});
#endif
  forms.push_back({"plain", dot_products_4_plain, dot_product_plain});
  return forms;
}

const DotProductForm& dot_product_form() {
  static const DotProductForm widest = runnable_dot_product_forms().front();
  return widest;
}

void EdgeImage::rows(std::size_t y0, std::size_t y1, std::size_t x0, std::size_t width, std::span<float> out) const {
  for (std::size_t y = y0; y < y1; ++y) samples(y, x0, 1, out.subspan((y - y0) * width, width));
}

std::unique_ptr<EdgeImage> edges_of_map(const RasterF32& edge_map) { return std::make_unique<MapEdges>(edge_map); }

std::unique_ptr<EdgeImage> edges_of_raster(const RasterF32& raster) {
  auto to_float = [](float v) { return v; };
  return std::make_unique<RasterEdges<float, decltype(to_float)>>(raster, to_float);
}

std::unique_ptr<EdgeImage> edges_of_raster(const imaging::RasterU8& raster) {
  const float* linear = imaging::srgb_u8_to_linear_table().data();
  auto to_float = [linear](std::uint8_t v) { return linear[v]; };
  return std::make_unique<RasterEdges<std::uint8_t, decltype(to_float)>>(raster, to_float);
}

std::unique_ptr<EdgeImage> edges_of_raster(const imaging::RasterU16& raster) {
  const float* unit = unit_u16_table().data();
  auto to_float = [unit](std::uint16_t v) { return unit[v]; };
  return std::make_unique<RasterEdges<std::uint16_t, decltype(to_float)>>(raster, to_float);
}

RasterF32 build_alignment_edge_map(const imaging::RasterU16& raster) {
  const float* unit = unit_u16_table().data();
  return edge_map_of(raster, [unit](std::uint16_t v) { return unit[v]; });
}

RasterF32 build_alignment_edge_map(const RasterF32& raster) {
  return edge_map_of(raster, [](float v) { return v; });
}

std::vector<double> score_edge_offsets(const EdgeImage& hdr_edges, const EdgeImage& jpeg_edges,
                                       std::span<const int> x_offsets, std::span<const int> y_offsets, int step_in,
                                       Sampling sampling, SearchPath path) {
  std::vector<double> scores(x_offsets.size() * y_offsets.size(), MINUS_INF);
  if (scores.empty()) return scores;
  const std::size_t step = static_cast<std::size_t>(std::max(1, step_in));
  const bool pooled = sampling == Sampling::pooled && step > 1;

  std::vector<int> xu(x_offsets.begin(), x_offsets.end());
  std::vector<int> yu(y_offsets.begin(), y_offsets.end());
  std::ranges::sort(xu);
  xu.erase(std::unique(xu.begin(), xu.end()), xu.end());
  std::ranges::sort(yu);
  yu.erase(std::unique(yu.begin(), yu.end()), yu.end());
  std::vector<double> table(xu.size() * yu.size(), MINUS_INF);

  // Decimated windows take every step-th row and column (the last one possibly partial); pooled windows
  // whole blocks only.
  const std::size_t rows = pooled ? jpeg_edges.height() / step : ceil_div(jpeg_edges.height(), step);
  const std::size_t cols = pooled ? jpeg_edges.width() / step : ceil_div(jpeg_edges.width(), step);
  // Offsets whose whole sampled window lies inside the HDR map take the shared path, grouped by phase.
  auto fits = [step, pooled](int offset, std::size_t count, std::size_t extent) {
    if (offset < 0 || count == 0) return false;
    const std::size_t reach = pooled ? count * step : (count - 1) * step + 1;
    return static_cast<std::size_t>(offset) + reach <= extent;
  };
  std::map<std::size_t, std::vector<std::size_t>> x_phases;  // phase -> indices into xu
  std::map<std::size_t, std::vector<std::size_t>> y_phases;
  for (std::size_t i = 0; i < xu.size(); ++i) {
    if (fits(xu[i], cols, hdr_edges.width())) x_phases[static_cast<std::size_t>(xu[i]) % step].push_back(i);
  }
  for (std::size_t j = 0; j < yu.size(); ++j) {
    if (fits(yu[j], rows, hdr_edges.height())) y_phases[static_cast<std::size_t>(yu[j]) % step].push_back(j);
  }
  std::vector<bool> done(table.size(), false);
  if (!x_phases.empty() && !y_phases.empty()) {
    const JpegSamples& jpeg = jpeg_samples(jpeg_edges, sampling, rows, cols, step);
    std::vector<PhaseGroup> groups;
    for (const auto& [py, y_indices] : y_phases) {
      for (const auto& [px, x_indices] : x_phases) {
        PhaseGroup g;
        g.px = px;
        g.py = py;
        g.x_indices = &x_indices;
        g.y_indices = &y_indices;
        for (std::size_t i : x_indices) g.xs.push_back(static_cast<std::size_t>(xu[i]));
        for (std::size_t j : y_indices) g.ys.push_back(static_cast<std::size_t>(yu[j]));
        g.scores.resize(g.xs.size() * g.ys.size());
        g.shift = group_shift(hdr_edges, sampling, step, py, g.xs.front(), g.ys.front());
        groups.push_back(std::move(g));
      }
    }
    // Every offset's sums run over the rows in the same order whichever part of its group it is scored
    // in, so the groups are scored in parts of their y offsets on the machine's cores.
    std::vector<GroupPart> parts;
    const std::size_t min_streamed_parts = std::min(MIN_STREAMED_PARTS, imaging::row_band_threads());
    for (PhaseGroup& g : groups) {
      std::size_t per_part = g.ys.size();
      if (path == SearchPath::one_part_at_a_time) {
        // Each part reads the group's rows again, so a part holds enough offsets for its dot products to
        // outweigh that reading (a pooled row reads step x step values per sample).
        constexpr std::size_t PARTS_PER_GROUP = 8;
        constexpr std::size_t READS_PER_PART = 8;
        const std::size_t reads = READS_PER_PART * (pooled ? step * step : 1);
        per_part = std::max(ceil_div(g.ys.size(), PARTS_PER_GROUP), ceil_div(reads, g.xs.size()));
      } else if (groups.size() < min_streamed_parts) {
        // Streamed, a part costs its prefix sums of every row beside its dot products; whole groups, unless
        // there are too few of them to share among the cores.
        per_part = ceil_div(g.ys.size(), ceil_div(min_streamed_parts, groups.size()));
      }
      for (std::size_t first = 0; first < g.ys.size(); first += per_part) {
        parts.push_back({&g, first, std::min(g.ys.size(), first + per_part)});
      }
    }
    if (path == SearchPath::streamed) {
      score_parts_streamed(hdr_edges, sampling, jpeg, step, parts);
    } else {
      score_parts_one_at_a_time(hdr_edges, sampling, jpeg, step, parts);
    }
    for (const PhaseGroup& g : groups) {
      for (std::size_t b = 0; b < g.y_indices->size(); ++b) {
        for (std::size_t a = 0; a < g.x_indices->size(); ++a) {
          const std::size_t k = (*g.y_indices)[b] * xu.size() + (*g.x_indices)[a];
          table[k] = g.scores[b * g.xs.size() + a];
          done[k] = true;
        }
      }
    }
  }
  if (!pooled) {  // pooled windows that do not fit stay at minus infinity
    for (std::size_t j = 0; j < yu.size(); ++j) {
      for (std::size_t i = 0; i < xu.size(); ++i) {
        const std::size_t k = j * xu.size() + i;
        if (!done[k]) table[k] = score_window_direct(hdr_edges, jpeg_edges, xu[i], yu[j], step);
      }
    }
  }

  auto index_of = [](const std::vector<int>& sorted, int v) {
    return static_cast<std::size_t>(std::ranges::lower_bound(sorted, v) - sorted.begin());
  };
  for (std::size_t b = 0; b < y_offsets.size(); ++b) {
    const std::size_t j = index_of(yu, y_offsets[b]);
    for (std::size_t a = 0; a < x_offsets.size(); ++a) {
      scores[b * x_offsets.size() + a] = table[j * xu.size() + index_of(xu, x_offsets[a])];
    }
  }
  return scores;
}

OffsetScore search_edge_offsets(const EdgeImage& hdr_edges, const EdgeImage& jpeg_edges, std::span<const int> x_offsets,
                                std::span<const int> y_offsets, int step, Sampling sampling) {
  OffsetScore best{x_offsets.empty() ? 0 : x_offsets.front(), y_offsets.empty() ? 0 : y_offsets.front(), MINUS_INF};
  const std::vector<double> scores = score_edge_offsets(hdr_edges, jpeg_edges, x_offsets, y_offsets, step, sampling);
  for (std::size_t b = 0; b < y_offsets.size(); ++b) {
    for (std::size_t a = 0; a < x_offsets.size(); ++a) {
      const double score = scores[b * x_offsets.size() + a];
      if (score > best.score) best = {x_offsets[a], y_offsets[b], score};
    }
  }
  return best;
}

OffsetScore search_alignment_offsets(const RasterF32& hdr_edges, const RasterF32& jpeg_edges,
                                     std::span<const int> x_offsets, std::span<const int> y_offsets, int step) {
  return search_edge_offsets(MapEdges(hdr_edges), MapEdges(jpeg_edges), x_offsets, y_offsets, step);
}

double score_alignment_window(const RasterF32& hdr_edges, const RasterF32& jpeg_edges, int x, int y, int step) {
  const std::array<int, 1> xs{x};
  const std::array<int, 1> ys{y};
  return search_alignment_offsets(hdr_edges, jpeg_edges, xs, ys, step).score;
}

int alignment_sample_step(int height, int width, int max_offset) {
  const int target = max_offset <= 128 ? 1536 : 1024;
  const int longest = std::max(height, width);
  return std::max(1, (longest + target - 1) / target);
}

std::vector<int> candidate_offsets(int max_offset, int step, std::span<const int> extras) {
  const int m = std::max(0, max_offset);
  const int s = std::max(1, step);
  std::vector<int> out;
  for (int v = 0; v <= m; v += s) out.push_back(v);
  out.push_back(m);
  for (int e : extras) out.push_back(std::clamp(e, 0, m));
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace glintrove::pipeline::detail
