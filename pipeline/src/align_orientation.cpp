// EXIF orientation transforms of rasters and crop tags, and turning the LibRaw rendering onto the JPEG raster.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "align_internal.h"
#include "glintrove/imaging/orientation.h"
#include "glintrove/pipeline/align.h"

namespace glintrove::pipeline {

namespace {

using imaging::Raster;

// Builds the quarter-turned (or transposed) raster: `source(r, c)` gives the input (row, column) of output
// pixel (r, c). Works in tiles so that both the reads and the writes stay within a few cache lines.
template <typename T, typename SourceOf>
Raster<T> transpose_like(const Raster<T>& in, SourceOf source) {
  // The output is as tall as the input is wide and the reverse, so a 2-row by 3-column input gives
  // 3 rows by 2 columns. `source` must return a position inside the input for every output pixel,
  // since nothing here checks it.
  const std::size_t out_h = in.width();
  const std::size_t out_w = in.height();
  const std::size_t channels = in.channels();
  Raster<T> out(out_h, out_w, channels);
  constexpr std::size_t TILE = 64;
  const std::span<const T> src = in.data();
  const std::span<T> dst = out.data();
  for (std::size_t r0 = 0; r0 < out_h; r0 += TILE) {
    // The tiles at the bottom and right edges are cut to the raster: with 100 output rows the
    // second tile covers rows 64 to 99.
    const std::size_t r1 = std::min(out_h, r0 + TILE);
    for (std::size_t c0 = 0; c0 < out_w; c0 += TILE) {
      const std::size_t c1 = std::min(out_w, c0 + TILE);
      for (std::size_t r = r0; r < r1; ++r) {
        for (std::size_t c = c0; c < c1; ++c) {
          const auto [sr, sc] = source(r, c);
          const std::size_t s = (sr * in.width() + sc) * channels;
          const std::size_t d = (r * out_w + c) * channels;
          for (std::size_t k = 0; k < channels; ++k) dst[d + k] = src[s + k];
        }
      }
    }
  }
  return out;
}

// `a` and `b` count pixels from the start of `data`, not samples, so a caller may pass one row
// with column numbers or the whole raster with running pixel numbers.
template <typename T>
void swap_pixels(std::span<T> data, std::size_t a, std::size_t b, std::size_t channels) {
  for (std::size_t k = 0; k < channels; ++k) std::swap(data[a * channels + k], data[b * channels + k]);
}

}  // namespace

// Orientations 2 to 4 keep the size and are done in place on the raster taken by value; 5 to 8
// exchange height and width and need a second raster while they run. The formulas on the cases
// name the input pixel that each output pixel (r, c) receives.
template <typename T>
Raster<T> apply_orientation_to_rgb_linear(Raster<T> raster, int orientation) {
  const std::size_t h = raster.height();
  const std::size_t w = raster.width();
  const std::size_t ch = raster.channels();
  switch (orientation) {
    case 2:  // mirror left-right: in(r, W-1-c)
      for (std::size_t r = 0; r < h; ++r) {
        const std::span<T> row = raster.row(r);
        // Stopping at half the width keeps pairs from being swapped back. With w = 5, columns 0
        // and 4 and columns 1 and 3 trade places and column 2 stays.
        for (std::size_t c = 0; c < w / 2; ++c) swap_pixels(row, c, w - 1 - c, ch);
      }
      return raster;
    case 3: {  // half turn: in(H-1-r, W-1-c), i.e. the pixel sequence reversed
      const std::size_t n = h * w;
      // In a raster of 2 rows by 3 columns, n is 6 and pixel 0 at (0, 0) trades with pixel 5 at
      // (1, 2).
      for (std::size_t i = 0; i < n / 2; ++i) swap_pixels(raster.data(), i, n - 1 - i, ch);
      return raster;
    }
    case 4:  // mirror top-bottom: in(H-1-r, c)
      for (std::size_t r = 0; r < h / 2; ++r) {
        std::ranges::swap_ranges(raster.row(r), raster.row(h - 1 - r));
      }
      return raster;
    case 5:  // transpose: in(c, r)
      return transpose_like(raster, [](std::size_t r, std::size_t c) { return std::pair{c, r}; });
    case 6:  // quarter turn clockwise: in(H-1-c, r)
      // For h = 2, output pixel (0, 0) takes input (1, 0), so the bottom-left corner moves to the
      // top left. Output columns run below h, so the unsigned h - 1 - c cannot wrap.
      return transpose_like(raster, [h](std::size_t r, std::size_t c) { return std::pair{h - 1 - c, r}; });
    case 7:  // transverse: in(H-1-c, W-1-r)
      return transpose_like(raster, [h, w](std::size_t r, std::size_t c) { return std::pair{h - 1 - c, w - 1 - r}; });
    case 8:  // quarter turn counter-clockwise: in(c, W-1-r)
      return transpose_like(raster, [w](std::size_t r, std::size_t c) { return std::pair{c, w - 1 - r}; });
    // Orientation 1 and any value outside 1 to 8 leave the pixels as they are.
    default:
      return raster;
  }
}

// The template body lives in this source file, so other sources can link only against the sample
// types instantiated here.
template Raster<std::uint16_t> apply_orientation_to_rgb_linear(Raster<std::uint16_t>, int);
template Raster<float> apply_orientation_to_rgb_linear(Raster<float>, int);

int inverse_orientation_value(int orientation) { return imaging::inverse_exif_orientation(orientation); }

namespace detail {

bool orientation_swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// `width` and `height` are those of the image before the turn.
std::array<long long, 2> transform_point(long long x, long long y, int orientation, long long width, long long height) {
  const imaging::EdgePoint p = imaging::orient_point({x, y}, orientation, width, height);
  return {p.x, p.y};
}

// Turns all four corners and takes their bounding box, because after a turn any of them may be the
// new top left. The far edges are left + width and top + height. For a clockwise turn of an image
// 4 high, (x, y) goes to (4 - y, x), so left 1, top 0, width 2, height 3 becomes left 1, top 1,
// width 3, height 2.
std::array<long long, 4> transform_rect(long long left, long long top, long long width, long long height,
                                        int orientation, long long image_width, long long image_height) {
  const std::array<std::array<long long, 2>, 4> corners = {{
      transform_point(left, top, orientation, image_width, image_height),
      transform_point(left + width, top, orientation, image_width, image_height),
      transform_point(left, top + height, orientation, image_width, image_height),
      transform_point(left + width, top + height, orientation, image_width, image_height),
  }};
  long long min_x = corners[0][0];
  long long max_x = corners[0][0];
  long long min_y = corners[0][1];
  long long max_y = corners[0][1];
  for (const auto& p : corners) {
    min_x = std::min(min_x, p[0]);
    max_x = std::max(max_x, p[0]);
    min_y = std::min(min_y, p[1]);
    max_y = std::max(max_y, p[1]);
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

}  // namespace detail

// `width` and `height` must be the raster's size before it was turned.
ExposureMetadata rotate_exposure_metadata_to_match_raster(const ExposureMetadata& metadata, int width, int height) {
  ExposureMetadata out = metadata;
  const int orientation = metadata.orientation;
  if (orientation == 1) return out;
  auto to_int = [](long long v) { return static_cast<int>(v); };
  auto rect = [&](long long l, long long t, long long w, long long h) {
    return detail::transform_rect(l, t, w, h, orientation, width, height);
  };
  // The new origin depends on the size as well, so the pair is turned only when both tags are
  // present.
  if (metadata.default_crop_origin && metadata.default_crop_size) {
    const auto& o = *metadata.default_crop_origin;
    const auto& s = *metadata.default_crop_size;
    const auto r = rect(o[0], o[1], s[0], s[1]);
    out.default_crop_origin = std::array<int, 2>{to_int(r[0]), to_int(r[1])};
    out.default_crop_size = std::array<int, 2>{to_int(r[2]), to_int(r[3])};
  }
  if (metadata.active_area) {
    const auto& a = *metadata.active_area;  // top, left, bottom, right
    const long long left = a[1];
    const long long top = a[0];
    const auto r = rect(left, top, static_cast<long long>(a[3]) - left, static_cast<long long>(a[2]) - top);
    // The rectangle comes back as left, top, width, height and is stored again as top, left,
    // bottom, right.
    out.active_area = std::array<int, 4>{to_int(r[1]), to_int(r[0]), to_int(r[1] + r[3]), to_int(r[0] + r[2])};
  }
  if (metadata.raw_image_crop_top_left && metadata.raw_image_cropped_size) {
    const auto& tl = *metadata.raw_image_crop_top_left;
    const auto& s = *metadata.raw_image_cropped_size;
    const auto r = rect(tl[0], tl[1], s[0], s[1]);
    out.raw_image_crop_top_left = std::array<int, 2>{to_int(r[0]), to_int(r[1])};
    out.raw_image_cropped_size = std::array<int, 2>{to_int(r[2]), to_int(r[3])};
  }
  // The tags now describe the turned raster; with orientation 1, a second call returns them
  // unchanged.
  out.orientation = 1;
  return out;
}

namespace detail {

bool can_contain(std::size_t height, std::size_t width, JpegRaster jpeg_raster) {
  return height >= jpeg_raster.height() && width >= jpeg_raster.width();
}

std::string raw_orientation_warning(int orientation) {
  return fmt::format("Applied RAW orientation tag {} to match the JPEG raster orientation.", orientation);
}

}  // namespace detail

// The rendering is turned only if it cannot hold the JPEG raster as it stands but can once turned.
// On every other path the pixels, the metadata and its orientation tag stay as given, with no
// warning.
OrientedRendering orient_raw_decode_to_match_jpeg_raster(imaging::RasterU16 rendering, JpegRaster jpeg_raster,
                                                         const ExposureMetadata& metadata) {
  OrientedRendering out{std::move(rendering), metadata, {}};
  if (detail::can_contain(out.rendering.height(), out.rendering.width(), jpeg_raster)) return out;
  const int orientation = metadata.orientation;
  if (orientation == 1) return out;
  // Orientations 2 to 4 keep the size, so they fail the second check just as they failed the
  // first; only 5 to 8 can reach the turn.
  const bool swaps = detail::orientation_swaps_axes(orientation);
  const std::size_t turned_h = swaps ? out.rendering.width() : out.rendering.height();
  const std::size_t turned_w = swaps ? out.rendering.height() : out.rendering.width();
  // Decided on the sizes first, so that a turn that would not help costs nothing.
  if (!detail::can_contain(turned_h, turned_w, jpeg_raster)) return out;
  // Taken before the turn replaces the rendering, since the metadata's rectangles are still in the
  // old coordinates.
  const int width = static_cast<int>(out.rendering.width());
  const int height = static_cast<int>(out.rendering.height());
  out.rendering = apply_orientation_to_rgb_linear(std::move(out.rendering), orientation);
  out.metadata = rotate_exposure_metadata_to_match_raster(metadata, width, height);
  out.warnings.push_back(detail::raw_orientation_warning(orientation));
  return out;
}

}  // namespace glintrove::pipeline
