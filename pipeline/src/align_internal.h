#pragma once
// Pieces shared by the alignment sources that the public header does not show (also read by their tests).

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/imaging/raster.h"
#include "glintrove/pipeline/align.h"

namespace glintrove::pipeline::detail {

struct OffsetScore {
  int x = 0;
  int y = 0;
  double score = 0.0;
};

// Luma differences to the left and upper neighbours; 16-bit input is read as value / 65535.
[[nodiscard]] imaging::RasterF32 build_alignment_edge_map(const imaging::RasterU16& raster);
[[nodiscard]] imaging::RasterF32 build_alignment_edge_map(const imaging::RasterF32& raster);

// Pearson correlation of the edge maps sampled every `step` pixels, the HDR map's window starting at (x, y);
// minus infinity when a window is empty or flat.
[[nodiscard]] double score_alignment_window(const imaging::RasterF32& hdr_edges, const imaging::RasterF32& jpeg_edges,
                                            int x, int y, int step);
// Best position of the grid, y offsets outer, x offsets inner; the first of equal scores wins.
[[nodiscard]] OffsetScore search_alignment_offsets(const imaging::RasterF32& hdr_edges,
                                                   const imaging::RasterF32& jpeg_edges, std::span<const int> x_offsets,
                                                   std::span<const int> y_offsets, int step);

[[nodiscard]] int alignment_sample_step(int height, int width, int max_offset);
[[nodiscard]] std::vector<int> candidate_offsets(int max_offset, int step, std::span<const int> extras);

[[nodiscard]] std::optional<AlignmentCrop> alignment_from_metadata(const imaging::RasterU16& rendering,
                                                                   JpegRaster jpeg_raster,
                                                                   const ExposureMetadata& metadata);
struct PreferredOffset {
  int x = 0;
  int y = 0;
};
[[nodiscard]] AlignmentCrop content_alignment_result(const imaging::RasterU16& rendering, JpegRaster jpeg_raster,
                                                     std::span<const PreferredOffset> preferred);

// Orientations 5 to 8 exchange width and height.
[[nodiscard]] bool orientation_swaps_axes(int orientation);
// A position on pixel edges of the unturned width x height raster, in the raster turned by `orientation`.
[[nodiscard]] std::array<long long, 2> transform_point(long long x, long long y, int orientation, long long width,
                                                       long long height);
// (left, top, width, height) of the rectangle's four transformed corners.
[[nodiscard]] std::array<long long, 4> transform_rect(long long left, long long top, long long width, long long height,
                                                      int orientation, long long image_width, long long image_height);

[[nodiscard]] bool can_contain(std::size_t height, std::size_t width, JpegRaster jpeg_raster);
[[nodiscard]] std::string raw_orientation_warning(int orientation);

enum class Sampling;

// One image's edge values sampled on a search grid (rows and columns 0, step, 2*step, ...), centred on
// their mean.
struct JpegSamples {
  Sampling sampling{};
  std::size_t step = 0;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> centred;
  double centred_mean = 0.0;  // what is left of the mean after centring in floats (close to 0)
  double norm = 0.0;
};

// The edge values of an image (luma differences to the left and upper neighbours), read where the search
// needs them: from a built edge map, or computed on demand from the raster itself.
class EdgeImage {
 public:
  EdgeImage() = default;
  EdgeImage(const EdgeImage&) = delete;
  EdgeImage& operator=(const EdgeImage&) = delete;
  virtual ~EdgeImage() = default;
  [[nodiscard]] virtual std::size_t height() const = 0;
  [[nodiscard]] virtual std::size_t width() const = 0;
  // The edge values of row y at columns x0, x0 + stride, ..., out.size() of them (all inside the image).
  virtual void samples(std::size_t y, std::size_t x0, std::size_t stride, std::span<float> out) const = 0;
  // The edge values of rows y0 ... y1 - 1 at columns x0 ... x0 + width - 1, row after row into out (width
  // values a row): the values samples() gives, read faster where consecutive rows share work.
  virtual void rows(std::size_t y0, std::size_t y1, std::size_t x0, std::size_t width, std::span<float> out) const;
  // The grids a search sampled from this image (as the JPEG side), kept for later searches.
  [[nodiscard]] std::vector<std::shared_ptr<const JpegSamples>>& sampled_grids() const { return sampled_grids_; }

 private:
  mutable std::vector<std::shared_ptr<const JpegSamples>> sampled_grids_;
};

[[nodiscard]] std::unique_ptr<EdgeImage> edges_of_map(const imaging::RasterF32& edge_map);
[[nodiscard]] std::unique_ptr<EdgeImage> edges_of_raster(const imaging::RasterF32& raster);
// 8-bit input is read as sRGB codes in linear light (the sRGB table), as a linear-light float raster would be.
[[nodiscard]] std::unique_ptr<EdgeImage> edges_of_raster(const imaging::RasterU8& raster);
// 16-bit input is read as build_alignment_edge_map reads it: the same values, without the map.
[[nodiscard]] std::unique_ptr<EdgeImage> edges_of_raster(const imaging::RasterU16& raster);

// How a window of the edge maps is read at sample step s: every s-th value, or (pooled) the sum of each
// s x s block, which keeps a sharp edge visible to offsets that miss it by less than a block.
enum class Sampling { decimated, pooled };

// How a search reads the HDR edges: in one sweep down the image, each needed edge computed once, or (the
// reference, kept for the tests to compare with) each group of offsets reading its own rows.
enum class SearchPath { streamed, one_part_at_a_time };

// The score of every window, scores[yi * x_offsets.size() + xi].
[[nodiscard]] std::vector<double> score_edge_offsets(const EdgeImage& hdr, const EdgeImage& jpeg,
                                                     std::span<const int> x_offsets, std::span<const int> y_offsets,
                                                     int step, Sampling sampling,
                                                     SearchPath path = SearchPath::streamed);
// The best of them, y offsets outer, x offsets inner; the first of equal scores wins.
[[nodiscard]] OffsetScore search_edge_offsets(const EdgeImage& hdr, const EdgeImage& jpeg,
                                              std::span<const int> x_offsets, std::span<const int> y_offsets, int step,
                                              Sampling sampling = Sampling::decimated);

// The windows' dot products, sum(a[i] * b[i]) for i < n: four accumulators of four float lanes, where
// accumulator k adds the products of columns 16 m + 4 k ... 16 m + 4 k + 3 of every whole block of sixteen,
// then (acc0 + acc1) + (acc2 + acc3) lane by lane, its four lanes added in double, and the products after
// the last whole block in double. Each form computes these same sums with the instruction set it names;
// `four` computes four of them against one b.
struct DotProductForm {
  std::string_view name;
  std::array<double, 4> (*four)(const std::array<const float*, 4>& a, const float* b, std::size_t n) = nullptr;
  double (*one)(const float* a, const float* b, std::size_t n) = nullptr;
};
// The forms this processor runs, the widest first and the plain one last.
[[nodiscard]] std::vector<DotProductForm> runnable_dot_product_forms();
// The widest of them, which the search uses.
[[nodiscard]] const DotProductForm& dot_product_form();

}  // namespace glintrove::pipeline::detail
