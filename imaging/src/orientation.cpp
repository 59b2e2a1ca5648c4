/*
 * Applies EXIF orientations 1 to 8 to pixel rasters, sizes and edge points. Each orientation is
 * reduced to a starting pixel and two signed steps through the source, and one copy loop serves
 * them all. The pixel, size and point mappings must agree: a change to one case needs the same
 * change in the others. Values outside 1 to 8 leave the input as it is.
 */
#include "glintrove/imaging/orientation.h"

#include <algorithm>

namespace glintrove::imaging {
namespace {

bool is_valid(int orientation) { return orientation >= 1 && orientation <= 8; }
bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Source pixel index of output (r, c) is base + r * row_step + c * col_step, in pixels.
struct SourceWalk {
  // Signed, because mirrored orientations walk backwards through the source.
  std::ptrdiff_t base;
  std::ptrdiff_t row_step;
  std::ptrdiff_t col_step;
};

// `h` and `w` are the source size, before any turn. Orientation 6 on a source 2 high and 3 wide
// gives {3, 1, -3}: the first output row reads pixels 3 and 0, the second 4 and 1.
SourceWalk source_walk(int orientation, std::ptrdiff_t h, std::ptrdiff_t w) {
  switch (orientation) {
    case 2:
      return {w - 1, w, -1};  // in(r, W-1-c)
    case 3:
      return {(h - 1) * w + w - 1, -w, -1};  // in(H-1-r, W-1-c)
    case 4:
      return {(h - 1) * w, -w, 1};  // in(H-1-r, c)
    case 5:
      return {0, 1, w};  // in(c, r)
    case 6:
      return {(h - 1) * w, 1, -w};  // in(H-1-c, r)
    case 7:
      return {(h - 1) * w + w - 1, -1, -w};  // in(H-1-c, W-1-r)
    case 8:
      return {w - 1, -1, w};  // in(c, W-1-r)
    default:
      return {0, w, 1};
  }
}

// Copies the turned pixels tile by tile; tiles keep the source reads of the axis-swapping orientations
// within a few cache lines. C is the channel count when known at compile time (0: `channels`).
template <std::size_t C, typename T>
void copy_turned(const T* src, T* dst, std::size_t out_h, std::size_t out_w, std::size_t channels, SourceWalk walk) {
  // With a compile-time count the compiler can unroll the inner channel loop.
  const std::size_t ch = C != 0 ? C : channels;
  constexpr std::size_t TILE = 64;
  for (std::size_t r0 = 0; r0 < out_h; r0 += TILE) {
    const std::size_t r1 = std::min(r0 + TILE, out_h);
    for (std::size_t c0 = 0; c0 < out_w; c0 += TILE) {
      const std::size_t c1 = std::min(c0 + TILE, out_w);
      for (std::size_t r = r0; r < r1; ++r) {
        T* out_px = dst + (r * out_w + c0) * ch;
        std::ptrdiff_t s = walk.base + static_cast<std::ptrdiff_t>(r) * walk.row_step +
                           static_cast<std::ptrdiff_t>(c0) * walk.col_step;
        for (std::size_t c = c0; c < c1; ++c, s += walk.col_step, out_px += ch) {
          // The pointer is formed inside the loop because `s` may step outside the source after
          // the last pixel, even below zero.
          const T* in_px = src + s * static_cast<std::ptrdiff_t>(ch);
          for (std::size_t k = 0; k < ch; ++k) out_px[k] = in_px[k];
        }
      }
    }
  }
}

}  // namespace

template <typename T>
Raster<T> apply_exif_orientation(const Raster<T>& raster, int orientation) {
  // Returns a copy of its own even when nothing has to turn, so the result never shares pixels
  // with the input.
  if (!is_valid(orientation) || orientation == 1) return raster.clone();
  const RasterSize size = oriented_size({raster.height(), raster.width()}, orientation);
  const std::size_t channels = raster.channels();
  Raster<T> out(size.height, size.width, channels);
  const SourceWalk walk = source_walk(orientation, static_cast<std::ptrdiff_t>(raster.height()),
                                      static_cast<std::ptrdiff_t>(raster.width()));
  const T* src = raster.data().data();
  T* dst = out.data().data();
  switch (channels) {
    case 1:
      copy_turned<1>(src, dst, size.height, size.width, 1, walk);
      break;
    case 3:
      copy_turned<3>(src, dst, size.height, size.width, 3, walk);
      break;
    case 4:
      copy_turned<4>(src, dst, size.height, size.width, 4, walk);
      break;
    default:
      copy_turned<0>(src, dst, size.height, size.width, channels, walk);
      break;
  }
  return out;
}

// The template body is visible only in this source file, so each sample type that callers use
// needs an instantiation here.
template Raster<std::uint8_t> apply_exif_orientation(const Raster<std::uint8_t>&, int);
template Raster<std::uint16_t> apply_exif_orientation(const Raster<std::uint16_t>&, int);
template Raster<float> apply_exif_orientation(const Raster<float>&, int);

// 6 and 8 are opposite quarter turns and undo each other. The other valid orientations are their
// own inverse, and invalid values give 1.
int inverse_exif_orientation(int orientation) {
  if (orientation == 6) return 8;
  if (orientation == 8) return 6;
  return is_valid(orientation) ? orientation : 1;
}

RasterSize oriented_size(RasterSize size, int orientation) {
  if (swaps_axes(orientation)) return {size.width, size.height};
  return size;
}

// Points lie on pixel edges, not pixel indices, so mirroring is width - x without the -1 used in
// source_walk: at width 4, edge 0 goes to 4 while pixel 0 goes to 3. `width` and `height` are
// those of the image before the turn.
EdgePoint orient_point(EdgePoint p, int orientation, std::int64_t width, std::int64_t height) {
  switch (orientation) {
    case 2:
      return {width - p.x, p.y};
    case 3:
      return {width - p.x, height - p.y};
    case 4:
      return {p.x, height - p.y};
    case 5:
      return {p.y, p.x};
    case 6:
      return {height - p.y, p.x};
    case 7:
      return {height - p.y, width - p.x};
    case 8:
      return {p.y, width - p.x};
    default:
      return p;
  }
}

}  // namespace glintrove::imaging
