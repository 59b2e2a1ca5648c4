/*
 * Renders one synthetic scene into a DNG and a camera-style JPEG and records in a JSON file how
 * the two relate in position and exposure. A plan is validated first, then turned into a Geometry,
 * which fixes the sizes and crops that the later steps share. The DNG has to be written before the
 * JPEG, because the pass over the raw pixels normally also fills the JPEG raster, which is then
 * encoded and wrapped in the camera's marker segments. The functions for expected pixel values
 * evaluate the same scene through the same geometry and orientation helpers, without touching the
 * disk, so a change to those helpers moves the files and the expectations together.
 */
#include "glintrove/fixturegen/fixture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "camera_segments.h"
#include "lens_faults.h"
#include "scene_model.h"
#include "tiff_writer.h"

namespace glintrove::fixturegen {
namespace {

using detail::ByteOrder;
using detail::Bytes;
using detail::ByteSink;
using detail::SceneModel;
using detail::TiffIfd;
using detail::TiffType;

// TIFF 6.0 and DNG 1.4 tag numbers.
constexpr std::uint16_t TAG_NEW_SUBFILE_TYPE = 254;
constexpr std::uint16_t TAG_IMAGE_WIDTH = 256;
constexpr std::uint16_t TAG_IMAGE_LENGTH = 257;
constexpr std::uint16_t TAG_BITS_PER_SAMPLE = 258;
constexpr std::uint16_t TAG_COMPRESSION = 259;
constexpr std::uint16_t TAG_PHOTOMETRIC = 262;
constexpr std::uint16_t TAG_MAKE = 271;
constexpr std::uint16_t TAG_MODEL = 272;
constexpr std::uint16_t TAG_STRIP_OFFSETS = 273;
constexpr std::uint16_t TAG_ORIENTATION = 274;
constexpr std::uint16_t TAG_SAMPLES_PER_PIXEL = 277;
constexpr std::uint16_t TAG_ROWS_PER_STRIP = 278;
constexpr std::uint16_t TAG_STRIP_BYTE_COUNTS = 279;
constexpr std::uint16_t TAG_PLANAR_CONFIGURATION = 284;
constexpr std::uint16_t TAG_CFA_REPEAT_PATTERN_DIM = 33421;
constexpr std::uint16_t TAG_CFA_PATTERN = 33422;
constexpr std::uint16_t TAG_DNG_VERSION = 50706;
constexpr std::uint16_t TAG_DNG_BACKWARD_VERSION = 50707;
constexpr std::uint16_t TAG_UNIQUE_CAMERA_MODEL = 50708;
constexpr std::uint16_t TAG_CFA_PLANE_COLOR = 50710;
constexpr std::uint16_t TAG_CFA_LAYOUT = 50711;
constexpr std::uint16_t TAG_BLACK_LEVEL_REPEAT_DIM = 50713;
constexpr std::uint16_t TAG_BLACK_LEVEL = 50714;
constexpr std::uint16_t TAG_WHITE_LEVEL = 50717;
constexpr std::uint16_t TAG_DEFAULT_CROP_ORIGIN = 50719;
constexpr std::uint16_t TAG_DEFAULT_CROP_SIZE = 50720;
constexpr std::uint16_t TAG_COLOR_MATRIX_1 = 50721;
constexpr std::uint16_t TAG_AS_SHOT_NEUTRAL = 50728;
constexpr std::uint16_t TAG_BASELINE_EXPOSURE = 50730;
constexpr std::uint16_t TAG_CALIBRATION_ILLUMINANT_1 = 50778;
constexpr std::uint16_t TAG_ORIGINAL_RAW_FILE_NAME = 50827;
constexpr std::uint16_t TAG_ACTIVE_AREA = 50829;
constexpr std::uint16_t TAG_BASELINE_EXPOSURE_OFFSET = 51109;
constexpr std::uint16_t TAG_OPCODE_LIST_2 = 51009;
constexpr std::uint16_t TAG_OPCODE_LIST_3 = 51022;

constexpr std::uint16_t PHOTOMETRIC_CFA = 32803;
constexpr std::uint16_t PHOTOMETRIC_LINEAR_RAW = 34892;
constexpr std::uint16_t ILLUMINANT_D65 = 21;

// XYZ (D65) to linear sRGB: with this as ColorMatrix1, LibRaw's camera-to-sRGB matrix is the identity.
constexpr std::array<double, 9> XYZ_TO_SRGB = {3.2404542, -1.5371385, -0.4985314, -0.9692660, 1.8760108,
                                               0.0415560, 0.0556434,  -0.2040259, 1.0572252};

// The JPEG's tone-mapped curve is the identity up to this linear value.
constexpr float TONE_KNEE = 0.75f;
// A flat JPEG shows this scene value everywhere.
constexpr float FLAT_SCENE_VALUE = 0.18f;
// LibRaw's adjust_maximum_thr.
constexpr double LIBRAW_MAXIMUM_THRESHOLD = 0.75;

// Left and top are inclusive, and left + width and top + height are the edges just past the last
// pixel. Turning a rectangle therefore needs no correction by one.
struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// Orientations 6 and 8 are quarter turns in opposite directions and undo each other. The mirrors,
// the half turn and the two transposes (2, 3, 4, 5, 7) are their own inverse.
[[nodiscard]] int inverse_orientation(int o) { return o == 6 ? 8 : o == 8 ? 6 : o; }
[[nodiscard]] bool swaps_axes(int o) { return o >= 5 && o <= 8; }

// A position on pixel edges of an unturned width x height raster, in the raster turned by `o`.
[[nodiscard]] std::array<int, 2> point_transform(int x, int y, int o, int w, int h) {
  // Works on edges, so x runs from 0 to w inclusive and a mirrored edge is w - x, not w - 1 - x. w
  // and h are the size before the turn. With w = 1200, h = 800 and orientation 6, the point (8, 6)
  // goes to (794, 8).
  switch (o) {
    case 2:
      return {w - x, y};
    case 3:
      return {w - x, h - y};
    case 4:
      return {x, h - y};
    case 5:
      return {y, x};
    case 6:
      return {h - y, x};
    case 7:
      return {h - y, w - x};
    case 8:
      return {y, w - x};
    default:
      return {x, y};
  }
}

// Turns the four corners and takes their bounding box, since after a turn another corner may be
// the top left one. In a 1200 x 800 raster with orientation 6, the rectangle at (8, 6) of size
// 1184 x 788 becomes one at (6, 8) of size 788 x 1184.
[[nodiscard]] Rect rect_transform(const Rect& r, int o, int w, int h) {
  const std::array<std::array<int, 2>, 4> corners = {
      point_transform(r.left, r.top, o, w, h), point_transform(r.left + r.width, r.top, o, w, h),
      point_transform(r.left, r.top + r.height, o, w, h), point_transform(r.left + r.width, r.top + r.height, o, w, h)};
  int x0 = corners[0][0], x1 = x0, y0 = corners[0][1], y1 = y0;
  for (const auto& p : corners) {
    x0 = std::min(x0, p[0]);
    x1 = std::max(x1, p[0]);
    y0 = std::min(y0, p[1]);
    y1 = std::max(y1, p[1]);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

// For a raster turned by `o` from an input of in_h x in_w: the input pixel shown at output (r, c).
inline void source_pixel(int o, int in_h, int in_w, int r, int c, int& sr, int& sc) {
  // Works on pixel indices, so mirrored positions are in_h - 1 - r, unlike the edges in
  // point_transform. The row and column passed in belong to the turned raster, while in_h and in_w
  // are the size before the turn. For an input 2 high and 3 wide with orientation 6, output (0, 0)
  // shows input row 1, column 0.
  switch (o) {
    case 2:
      sr = r;
      sc = in_w - 1 - c;
      return;
    case 3:
      sr = in_h - 1 - r;
      sc = in_w - 1 - c;
      return;
    case 4:
      sr = in_h - 1 - r;
      sc = c;
      return;
    case 5:
      sr = c;
      sc = r;
      return;
    case 6:
      sr = in_h - 1 - c;
      sc = r;
      return;
    case 7:
      sr = in_h - 1 - c;
      sc = in_w - 1 - r;
      return;
    case 8:
      sr = c;
      sc = in_w - 1 - r;
      return;
    default:
      sr = r;
      sc = c;
      return;
  }
}

// Holds the same image area in several frames: upright as the scene is seen, stored as it lies in
// the DNG, and aligned as the rendering lies once turned to match the JPEG's stored pixels. A crop
// is meaningful only together with the size of its own frame.
struct Geometry {
  int upright_w = 0, upright_h = 0;
  int stored_w = 0, stored_h = 0;  // the image area of the DNG, stored frame
  Margins border;                  // masked border around it
  int dng_w = 0, dng_h = 0;
  // In the order top, left, bottom, right, with bottom and right exclusive, as the DNG tag wants
  // it. Empty when the plan asks for no ActiveArea tag.
  std::optional<std::array<int, 4>> active_area;
  // Size a raw converter is expected to deliver: the active area if there is one, otherwise the
  // stored size. It can be one pixel smaller than stored_w x stored_h.
  int render_w = 0, render_h = 0;
  Rect upright_crop;
  // The JPEG's area in the stored frame, counted from the corner of the image area and not from
  // the masked border.
  Rect raw_frame_crop;
  // Where the JPEG's stored raster lies in the rendering after that has been turned into the
  // JPEG's own stored orientation; aligned_w and aligned_h are the size of that turned rendering.
  Rect aligned_crop;
  int aligned_w = 0, aligned_h = 0;
  int jpeg_w = 0, jpeg_h = 0;
};

// Reports a bad plan as std::invalid_argument; failures to write a file are thrown as
// std::runtime_error instead, so callers can tell the two apart.
void require(bool condition, const std::string& message) {
  if (!condition) throw std::invalid_argument(message);
}

// Derives all frames from the upright size by turning with the plan's orientations. An orientation
// value says how to turn stored pixels upright, so going from upright to stored takes the inverse.
Geometry compute_geometry(const FixturePlan& pair_plan) {
  require(pair_plan.raw_width > 0 && pair_plan.raw_height > 0, "the RAW size must be positive");
  require(pair_plan.raw_orientation >= 1 && pair_plan.raw_orientation <= 8, "the RAW orientation must be 1 to 8");
  require(pair_plan.jpeg_orientation >= 1 && pair_plan.jpeg_orientation <= 8, "the JPEG orientation must be 1 to 8");
  const Margins& m = pair_plan.margins;
  require(m.left >= 0 && m.top >= 0 && m.right >= 0 && m.bottom >= 0, "margins must not be negative");

  Geometry g;
  // The plan's raw size is the upright one. A portrait of 800 x 1200 with orientation 6 is
  // therefore stored as 1200 x 800.
  g.upright_w = pair_plan.raw_width;
  g.upright_h = pair_plan.raw_height;
  g.upright_crop = {m.left, m.top, pair_plan.raw_width - m.left - m.right, pair_plan.raw_height - m.top - m.bottom};
  require(g.upright_crop.width > 0 && g.upright_crop.height > 0, "the margins leave no JPEG");

  const bool swap_raw = swaps_axes(pair_plan.raw_orientation);
  g.stored_w = swap_raw ? g.upright_h : g.upright_w;
  g.stored_h = swap_raw ? g.upright_w : g.upright_h;
  g.render_w = g.stored_w;
  g.render_h = g.stored_h;
  if (pair_plan.active_area != ActiveAreaMode::absent) {
    const Margins& b = pair_plan.active_area_border;
    require(b.left >= 0 && b.top >= 0 && b.right >= 0 && b.bottom >= 0, "the active-area border must not be negative");
    // write_dng chooses the CFA colour from the parity of the position inside the image area. An
    // even left and top border keeps that parity the same when counted from the corner of the
    // whole raster; an odd one would shift the pattern.
    require(b.left % 2 == 0 && b.top % 2 == 0, "the active-area border's left and top must be even");
    g.border = b;
    std::array<int, 4> area = {b.top, b.left, b.top + g.stored_h, b.left + g.stored_w};
    // Takes the last row and column out of the declared area while their pixels stay in the file.
    // The rendering shrinks by one in both directions, but its top left corner stays where it was.
    if (pair_plan.active_area == ActiveAreaMode::off_by_one) {
      area[2] -= 1;
      area[3] -= 1;
    }
    require(area[2] > area[0] && area[3] > area[1], "the active area is empty");
    g.active_area = area;
    g.render_w = area[3] - area[1];
    g.render_h = area[2] - area[0];
  }
  // The border enlarges the raster in the file only; render_w and render_h do not include it.
  g.dng_w = g.stored_w + g.border.left + g.border.right;
  g.dng_h = g.stored_h + g.border.top + g.border.bottom;

  g.raw_frame_crop =
      rect_transform(g.upright_crop, inverse_orientation(pair_plan.raw_orientation), g.upright_w, g.upright_h);
  // The rendering turned by the RAW orientation, then by the inverse of the JPEG orientation.
  const Rect turned = rect_transform(g.raw_frame_crop, pair_plan.raw_orientation, g.render_w, g.render_h);
  // The turn back to upright uses the rendered size, not the upright size, because the active area
  // may be a pixel short. With raw orientation 3, a stored width of 1200 and a crop at 8 of width
  // 1184, a rendering 1199 wide puts the turned crop at 1199 - 1192 = 7 instead of 8.
  const int turned_w = swap_raw ? g.render_h : g.render_w;
  const int turned_h = swap_raw ? g.render_w : g.render_h;
  const int inv_jpeg = inverse_orientation(pair_plan.jpeg_orientation);
  g.aligned_crop = rect_transform(turned, inv_jpeg, turned_w, turned_h);
  g.aligned_w = swaps_axes(inv_jpeg) ? turned_h : turned_w;
  g.aligned_h = swaps_axes(inv_jpeg) ? turned_w : turned_h;

  // The JPEG is stored as the upright crop turned by the inverse of its orientation, so width and
  // height trade places for orientations 5 to 8.
  const bool swap_jpeg = swaps_axes(pair_plan.jpeg_orientation);
  g.jpeg_w = swap_jpeg ? g.upright_crop.height : g.upright_crop.width;
  g.jpeg_h = swap_jpeg ? g.upright_crop.width : g.upright_crop.height;
  return g;
}

// The requested scale of the raw data: normalised raw value / scene value.
double requested_raw_scale(const FixturePlan& pair_plan) { return std::exp2(pair_plan.exposure_difference_ev); }

// LibRaw 0.20 scales by 1 / its maximum. For a CFA DNG that maximum is white - black; for a LinearRaw DNG
// the BlackLevel stays a per-sample black and is not taken off the maximum, which stays at the white
// level. When the data reach 75 % of the maximum (adjust_maximum_thr), LibRaw takes the data's own
// maximum instead: white - black for a peak at the white level.
double libraw_rendering_factor(const FixturePlan& pair_plan) {
  // With white 4000 and black 400 the range is 3600. A CFA plan gives 3600 / 3600 = 1. A LinearRaw
  // plan gives 3600 / 4000 = 0.9 while the peak stays low, and 1 with the peak at white, as 3600
  // exceeds 0.75 * 4000. With black 1200 the range of 2800 misses that threshold and the factor
  // stays 0.7.
  const double range = pair_plan.white_level - pair_plan.black_level;
  double maximum = pair_plan.dng_kind == DngKind::linear_raw ? pair_plan.white_level : range;
  if (pair_plan.raw_peak == RawPeak::at_white && range > LIBRAW_MAXIMUM_THRESHOLD * maximum) maximum = range;
  return range / maximum;
}

// Rendering / 65535 = scene * this.
double raw_scale_of(const FixturePlan& pair_plan) {
  return requested_raw_scale(pair_plan) * libraw_rendering_factor(pair_plan);
}

// Scales the neutral so that its largest value becomes 1, which keeps the brightest channel at
// full range. (0.4, 0.8, 0.6) gives (0.5, 1, 0.75). write_dng multiplies these into the raw
// channels, so that a grey scene point has the ratios that the AsShotNeutral tag declares. Throws
// for a value outside (0, 1], NaN included.
std::array<float, 3> white_balance_factors(const FixturePlan& pair_plan) {
  const auto& asn = pair_plan.as_shot_neutral;
  require(asn[0] > 0 && asn[1] > 0 && asn[2] > 0 && asn[0] <= 1 && asn[1] <= 1 && asn[2] <= 1,
          "AsShotNeutral values must lie in (0, 1]");
  const double peak = std::max({asn[0], asn[1], asn[2]});
  return {static_cast<float>(asn[0] / peak), static_cast<float>(asn[1] / peak), static_cast<float>(asn[2] / peak)};
}

// Covers levels, quality, lens and peak settings; sizes, orientations and margins are checked in
// compute_geometry and the neutral in white_balance_factors. The range tests are written so that
// NaN fails them.
void validate(const FixturePlan& pair_plan) {
  require(pair_plan.black_level >= 0 && pair_plan.white_level > pair_plan.black_level && pair_plan.white_level <= 65535,
          "levels must satisfy 0 <= black < white <= 65535");
  require(pair_plan.jpeg_quality >= 1 && pair_plan.jpeg_quality <= 100, "the JPEG quality must be 1 to 100");
  require(pair_plan.vignette_stops >= 0.0 && pair_plan.vignette_stops <= 4.0, "the vignetting must be 0 to 4 stops");
  require(pair_plan.distortion_kr1 >= -0.3 && pair_plan.distortion_kr1 <= 0.1,
          "the distortion coefficient must lie between -0.3 and 0.1");
  // The brightest sky value has to stay clear of the point where LibRaw would switch to the data's
  // own maximum, with 0.01 to spare. A sky at +1 stop with -2 EV peaks at 0.5 and passes; a sky at
  // 0 stops with 0 EV peaks at 1 and throws.
  if (pair_plan.raw_peak == RawPeak::below_threshold) {
    const double peak = std::exp2(pair_plan.scene.sky_stops) * requested_raw_scale(pair_plan);
    require(peak < LIBRAW_MAXIMUM_THRESHOLD - 0.01,
            "the sky would reach " + std::to_string(static_cast<int>(peak * 100)) +
                " % of the white level; lower the exposure difference or the sky, or keep the peak at white");
  }
}

// Maps a linear scene value to a linear JPEG value in 0 to 1. Above the knee an exponential
// shoulder approaches 1; its slope at the knee is 1, so it joins the straight part without a kink.
// In the shoulder mode an input of 1.0 gives 0.75 + 0.25 * (1 - 1/e), about 0.908.
[[nodiscard]] float tone(float x, JpegTone mode) {
  // The negated test sends NaN to 0 along with zero and negative values.
  if (!(x > 0.0f)) return 0.0f;
  if (mode == JpegTone::clipped) return std::min(x, 1.0f);
  if (x <= TONE_KNEE) return x;
  const float span = 1.0f - TONE_KNEE;
  return TONE_KNEE + span * (1.0f - std::exp(-(x - TONE_KNEE) / span));
}

// 8-bit sRGB encoding by the exact decision thresholds between neighbouring codes.
class SrgbEncoder {
 public:
  // Threshold k is the linear value whose sRGB encoding lies halfway between codes k and k + 1.
  // The 255 thresholds ascend, which the binary search in encode depends on.
  SrgbEncoder() {
    for (int k = 0; k < 255; ++k) {
      const double v = (k + 0.5) / 255.0;
      thresholds_[static_cast<std::size_t>(k)] =
          static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
  }
  // The code is the number of thresholds at or below the value, so it needs no clamping: 0 passes
  // none and gives 0, and 1.0 passes all 255 and gives 255. The value 0.18 gives 118.
  [[nodiscard]] std::uint8_t encode(float linear) const {
    return static_cast<std::uint8_t>(std::upper_bound(thresholds_.begin(), thresholds_.end(), linear) -
                                     thresholds_.begin());
  }

 private:
  std::array<float, 255> thresholds_{};
};

// Visits the JPEG's stored raster: fn(row, col, upright x, upright y).
template <typename Fn>
void for_jpeg_rows(const FixturePlan& pair_plan, const Geometry& g, int begin, int end, Fn&& fn) {
  // The stored JPEG is the upright crop turned by this inverse. Rows begin up to but not including
  // end are visited, so separate bands can run in parallel if fn touches nothing but its own
  // pixel.
  const int inv = inverse_orientation(pair_plan.jpeg_orientation);
  for (int r = begin; r < end; ++r) {
    for (int c = 0; c < g.jpeg_w; ++c) {
      int cr = 0, cc = 0;
      // Gives a position inside the crop; the crop's left and top are added afterwards to reach
      // the full upright scene that SceneModel::eval is called with.
      source_pixel(inv, g.upright_crop.height, g.upright_crop.width, r, c, cr, cc);
      fn(r, c, g.upright_crop.left + cc, g.upright_crop.top + cr);
    }
  }
}

// The JPEG's stored raster; for scene content its pixels are filled while the DNG is written, so that
// the scene is evaluated once per pixel.
imaging::RasterU8 blank_jpeg_raster(const FixturePlan& pair_plan, const Geometry& g) {
  imaging::RasterU8 out(static_cast<std::size_t>(g.jpeg_h), static_cast<std::size_t>(g.jpeg_w), 3);
  // For black content no later step writes these pixels either, so that case depends on a new
  // raster starting out as zeros.
  if (pair_plan.jpeg_content == JpegContent::flat) {
    const std::uint8_t code = SrgbEncoder().encode(tone(FLAT_SCENE_VALUE, pair_plan.jpeg_tone));
    std::fill(out.data().begin(), out.data().end(), code);
  }
  return out;
}

// For a raster turned by `o` from an input of in_h x in_w: where input pixel (r, c) lands.
inline void target_pixel(int o, int in_h, int in_w, int r, int c, int& tr, int& tc) {
  // The inverse mapping of source_pixel for the same orientation and input size; the two must be
  // changed together. With an input 2 high and 3 wide and orientation 6, input row 1, column 0
  // lands at (0, 0), which is the pixel source_pixel reads back from there.
  switch (o) {
    case 2:
      tr = r;
      tc = in_w - 1 - c;
      return;
    case 3:
      tr = in_h - 1 - r;
      tc = in_w - 1 - c;
      return;
    case 4:
      tr = in_h - 1 - r;
      tc = c;
      return;
    case 5:
      tr = c;
      tc = r;
      return;
    case 6:
      tr = c;
      tc = in_h - 1 - r;
      return;
    case 7:
      tr = in_w - 1 - c;
      tc = in_h - 1 - r;
      return;
    case 8:
      tr = in_w - 1 - c;
      tc = r;
      return;
    default:
      tr = r;
      tc = c;
      return;
  }
}

// Averages factor x factor blocks. Rows and columns left over after the last whole block are
// dropped: a width of 100 with factor 3 gives 33. If a side is shorter than the factor, one output
// pixel remains and its block is cut at the edge. The factor must be positive.
imaging::RasterU8 box_downscale(const imaging::RasterU8& in, int factor) {
  const std::size_t f = static_cast<std::size_t>(factor);
  const std::size_t h = std::max<std::size_t>(1, in.height() / f);
  const std::size_t w = std::max<std::size_t>(1, in.width() / f);
  imaging::RasterU8 out(h, w, 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        unsigned sum = 0, n = 0;
        for (std::size_t dy = 0; dy < f && y * f + dy < in.height(); ++dy) {
          for (std::size_t dx = 0; dx < f && x * f + dx < in.width(); ++dx) {
            sum += in.at(y * f + dy, x * f + dx, ch);
            ++n;
          }
        }
        // Adding n / 2 rounds to the nearest value: 10, 10, 11 and 11 sum to 42, and (42 + 2) / 4
        // gives 11.
        out.at(y, x, ch) = static_cast<std::uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

void append_segment(Bytes& out, std::uint8_t marker, const Bytes& payload) {
  // A JPEG segment length is 16 bits and counts its own two bytes but not the marker, so a payload
  // can hold at most 65533 bytes. A payload of 14 bytes is written with length 16, high byte
  // first.
  if (payload.size() + 2 > 65535) throw std::invalid_argument("marker segment too large");
  const auto length = static_cast<std::uint16_t>(payload.size() + 2);
  out.push_back(0xFF);
  out.push_back(marker);
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Replaces an existing file. The one check after the write also catches a failed open, because
// writing to a failed stream does nothing and leaves the error set.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The camera JPEG: encoded image data with the camera's segments after SOI, and an MPF preview.
Bytes build_camera_jpeg(const FixturePlan& pair_plan, const Geometry& g, imaging::RasterU8 raster) {
  imaging::JpegEncodeOptions options;
  options.quality = pair_plan.jpeg_quality;
  options.subsampling = pair_plan.subsampling;
  // The encoder's own APP0 is turned off, since the plan's jfif flag decides below whether the
  // file gets one.
  options.write_jfif = false;
  const Bytes encoded = imaging::encode_jpeg(raster, options);
  // The first two bytes are cut off later as the encoder's SOI, so they must really be one.
  if (encoded.size() < 4 || encoded[0] != 0xFF || encoded[1] != 0xD8) throw std::runtime_error("encoder gave no JPEG");

  Bytes preview;
  if (pair_plan.mpf_preview) {
    // Rounds the division up so that the longer side ends at 640 pixels or less, and shrinks by at
    // least 2. A JPEG of 1184 x 788 gets factor 2 and a preview of 592 x 394; one 6000 pixels wide
    // gets factor 10.
    const int factor = std::max(2, (std::max(g.jpeg_w, g.jpeg_h) + 639) / 640);
    imaging::JpegEncodeOptions preview_options;
    preview_options.quality = 80;
    preview_options.write_jfif = false;
    preview = imaging::encode_jpeg(box_downscale(raster, factor), preview_options);
  }
  // Both encodes are done by now and nothing below reads the pixels.
  raster.release();

  Bytes head;  // SOI and the camera's segments
  head.push_back(0xFF);
  head.push_back(0xD8);
  // JFIF comes first because the standard places its APP0 directly after SOI. Exif and XMP below
  // share the marker APP1, as ICC and MPF share APP2; readers tell them apart by the signature
  // that opens the payload.
  if (pair_plan.jfif) append_segment(head, 0xE0, detail::jfif_app0_payload());
  if (pair_plan.write_exif) {
    append_segment(head, 0xE1,
                   detail::exif_app1_payload(pair_plan.exif, pair_plan.jpeg_orientation, g.jpeg_w, g.jpeg_h));
  }
  if (pair_plan.xmp) append_segment(head, 0xE1, detail::xmp_app1_payload(pair_plan.exif));
  if (pair_plan.icc) append_segment(head, 0xE2, detail::icc_app2_payload(detail::srgb_like_icc_profile()));
  std::size_t mpf_position = 0;
  if (pair_plan.mpf_preview) {
    // The MPF segment holds the final size of the primary image, which is not known until the file
    // is assembled. A payload built from zeros reserves the space, and its position is kept for
    // the overwrite below. This needs a payload whose length does not depend on the three values.
    mpf_position = head.size();
    append_segment(head, 0xE2, detail::mpf_app2_payload(0, 0, 0));
  }
  if (pair_plan.maker_app) append_segment(head, 0xE9, detail::maker_app9_payload());
  if (pair_plan.app13) append_segment(head, 0xED, detail::photoshop_app13_payload());
  if (pair_plan.adobe) append_segment(head, 0xEE, detail::adobe_app14_payload());
  if (pair_plan.comment) append_segment(head, 0xFE, Bytes(pair_plan.comment->begin(), pair_plan.comment->end()));

  Bytes file = std::move(head);
  // The camera's head already carries an SOI, so the encoder's two bytes are skipped.
  file.insert(file.end(), encoded.begin() + 2, encoded.end());
  if (pair_plan.mpf_preview) {
    // MPF offsets count from the MP header, the byte after "MPF\0" (4 bytes of marker and length before it).
    const std::size_t mp_header = mpf_position + 8;
    // Both sizes must be taken before the preview is appended, while the file still ends with the
    // primary image. With the MPF segment at 100 the MP header is at 108, and a file of 50000
    // bytes gives a preview offset of 49892.
    const auto primary_size = static_cast<std::uint32_t>(file.size());
    const Bytes mpf = detail::mpf_app2_payload(primary_size, static_cast<std::uint32_t>(preview.size()),
                                               static_cast<std::uint32_t>(file.size() - mp_header));
    // Skips the marker and length, which stay valid because the new payload is as long as the
    // placeholder.
    std::copy(mpf.begin(), mpf.end(), file.begin() + static_cast<std::ptrdiff_t>(mpf_position + 4));
    file.insert(file.end(), preview.begin(), preview.end());
  }
  return file;
}

// The largest 16-bit code written to the DNG, on the scale of the file's levels with black not
// subtracted and border pixels counted.
struct DngResult {
  int peak = 0;
};

// Writes the DNG and, for scene content, fills `jpeg` (the JPEG's stored raster) from the same scene values.
DngResult write_dng(const std::filesystem::path& path, const FixturePlan& pair_plan, const Geometry& g,
                    imaging::RasterU8& jpeg) {
  const bool cfa = pair_plan.dng_kind == DngKind::bayer_rggb;
  const std::uint16_t spp = cfa ? 1 : 3;
  const ByteOrder order = ByteOrder::little_endian;
  // Two bytes per sample. The strip offsets and the pixel loop both use this, so a row must emit
  // exactly this many bytes.
  const std::size_t row_bytes = static_cast<std::size_t>(g.dng_w) * spp * 2;
  // Aims at strips of up to 256 KiB, with at least one row each. A CFA row of 1200 pixels takes
  // 2400 bytes, so a strip holds 109 rows and 800 rows need 8 strips.
  const int rows_per_strip = static_cast<int>(std::max<std::size_t>(1, 262144 / row_bytes));
  const int strips = (g.dng_h + rows_per_strip - 1) / rows_per_strip;

  TiffIfd ifd(order);
  ifd.add_long(TAG_NEW_SUBFILE_TYPE, 0);
  ifd.add_long(TAG_IMAGE_WIDTH, static_cast<std::uint32_t>(g.dng_w));
  ifd.add_long(TAG_IMAGE_LENGTH, static_cast<std::uint32_t>(g.dng_h));
  const std::array<std::uint16_t, 3> bits{16, 16, 16};
  ifd.add_shorts(TAG_BITS_PER_SAMPLE, std::span(bits.data(), spp));
  // 1 means uncompressed, which is why offsets and byte counts can be worked out before any pixel
  // exists.
  ifd.add_short(TAG_COMPRESSION, 1);
  ifd.add_short(TAG_PHOTOMETRIC, cfa ? PHOTOMETRIC_CFA : PHOTOMETRIC_LINEAR_RAW);
  if (!pair_plan.exif.make.empty()) ifd.add_ascii(TAG_MAKE, pair_plan.exif.make);
  if (!pair_plan.exif.model.empty()) ifd.add_ascii(TAG_MODEL, pair_plan.exif.model);
  // Zeros stand in for the real values so that both tags already have their final element count
  // when the size of the directory is measured.
  std::vector<std::uint32_t> offsets(static_cast<std::size_t>(strips), 0);
  std::vector<std::uint32_t> counts(static_cast<std::size_t>(strips), 0);
  ifd.add_longs(TAG_STRIP_OFFSETS, offsets);
  // Leaving the tag out does not change the pixels: they are still stored turned by
  // raw_orientation, and a reader is merely not told so.
  if (pair_plan.write_raw_orientation)
    ifd.add_short(TAG_ORIENTATION, static_cast<std::uint16_t>(pair_plan.raw_orientation));
  ifd.add_short(TAG_SAMPLES_PER_PIXEL, spp);
  ifd.add_long(TAG_ROWS_PER_STRIP, static_cast<std::uint32_t>(rows_per_strip));
  ifd.add_longs(TAG_STRIP_BYTE_COUNTS, counts);
  ifd.add_short(TAG_PLANAR_CONFIGURATION, 1);
  if (cfa) {
    const std::array<std::uint16_t, 2> dim{2, 2};
    ifd.add_shorts(TAG_CFA_REPEAT_PATTERN_DIM, dim);
    const std::array<std::uint8_t, 4> pattern{0, 1, 1, 2};  // R G / G B
    ifd.add_bytes(TAG_CFA_PATTERN, TiffType::byte, pattern);
    const std::array<std::uint8_t, 3> planes{0, 1, 2};
    ifd.add_bytes(TAG_CFA_PLANE_COLOR, TiffType::byte, planes);
    ifd.add_short(TAG_CFA_LAYOUT, 1);
  }
  const std::array<std::uint8_t, 4> dng_version{1, 4, 0, 0};
  ifd.add_bytes(TAG_DNG_VERSION, TiffType::byte, dng_version);
  const std::array<std::uint8_t, 4> backward{1, 1, 0, 0};
  ifd.add_bytes(TAG_DNG_BACKWARD_VERSION, TiffType::byte, backward);
  if (pair_plan.unique_camera_model) ifd.add_ascii(TAG_UNIQUE_CAMERA_MODEL, *pair_plan.unique_camera_model);
  const std::array<std::uint16_t, 2> repeat{1, 1};
  ifd.add_shorts(TAG_BLACK_LEVEL_REPEAT_DIM, repeat);
  // One value per sample, so a LinearRaw file gets three equal levels and a CFA file a single one.
  const std::vector<std::uint32_t> blacks(spp, static_cast<std::uint32_t>(pair_plan.black_level));
  ifd.add_longs(TAG_BLACK_LEVEL, blacks);
  const std::vector<std::uint32_t> whites(spp, static_cast<std::uint32_t>(pair_plan.white_level));
  ifd.add_longs(TAG_WHITE_LEVEL, whites);

  std::optional<std::array<int, 2>> crop_origin, crop_size;
  if (pair_plan.default_crop != CropTagMode::absent) {
    // DNG counts the default crop from the corner of the active area, so raw_frame_crop fits
    // without adding the border. The off-by-one modes alter the tags alone; pixels and geometry
    // stay as they are.
    Rect r = g.raw_frame_crop;
    if (pair_plan.default_crop == CropTagMode::size_off_by_one) r.width -= 1;
    // With left 8, width 1184 and a rendering 1200 wide, a column is free on the right and the
    // origin moves to 9. write_fixture_pair repeats this arithmetic for the truth file, so the two
    // must stay equal.
    if (pair_plan.default_crop == CropTagMode::origin_off_by_one) r.left += (r.left + r.width < g.render_w) ? 1 : -1;
    crop_origin = std::array<int, 2>{r.left, r.top};
    crop_size = std::array<int, 2>{r.width, r.height};
    const std::array<std::uint32_t, 2> o{static_cast<std::uint32_t>(r.left), static_cast<std::uint32_t>(r.top)};
    const std::array<std::uint32_t, 2> s{static_cast<std::uint32_t>(r.width), static_cast<std::uint32_t>(r.height)};
    ifd.add_longs(TAG_DEFAULT_CROP_ORIGIN, o);
    ifd.add_longs(TAG_DEFAULT_CROP_SIZE, s);
  }
  // Nine signed rationals, each stored as numerator followed by denominator.
  std::array<std::int32_t, 18> matrix{};
  for (std::size_t i = 0; i < 9; ++i) {
    const auto r = detail::to_srational(XYZ_TO_SRGB[i]);
    matrix[2 * i] = r[0];
    matrix[2 * i + 1] = r[1];
  }
  ifd.add_srationals(TAG_COLOR_MATRIX_1, matrix);
  // Normalised by the peak just as in white_balance_factors, so that the tag agrees with the gains
  // applied to the pixels. (0.4, 0.8, 0.6) is written as 500000, 1000000 and 750000 over 1000000.
  const double asn_peak =
      std::max({pair_plan.as_shot_neutral[0], pair_plan.as_shot_neutral[1], pair_plan.as_shot_neutral[2]});
  std::array<std::uint32_t, 6> asn{};
  for (std::size_t i = 0; i < 3; ++i) {
    asn[2 * i] = static_cast<std::uint32_t>(std::lround(pair_plan.as_shot_neutral[i] / asn_peak * 1000000.0));
    asn[2 * i + 1] = 1000000;
  }
  ifd.add_rationals(TAG_AS_SHOT_NEUTRAL, asn);
  if (pair_plan.baseline_exposure)
    ifd.add_srationals(TAG_BASELINE_EXPOSURE, detail::to_srational(*pair_plan.baseline_exposure));
  ifd.add_short(TAG_CALIBRATION_ILLUMINANT_1, ILLUMINANT_D65);
  if (pair_plan.original_raw_file_name) ifd.add_ascii(TAG_ORIGINAL_RAW_FILE_NAME, *pair_plan.original_raw_file_name);
  if (g.active_area) {
    const auto& a = *g.active_area;
    const std::array<std::uint32_t, 4> area{static_cast<std::uint32_t>(a[0]), static_cast<std::uint32_t>(a[1]),
                                            static_cast<std::uint32_t>(a[2]), static_cast<std::uint32_t>(a[3])};
    ifd.add_longs(TAG_ACTIVE_AREA, area);
  }
  if (pair_plan.baseline_exposure_offset) {
    ifd.add_srationals(TAG_BASELINE_EXPOSURE_OFFSET, detail::to_srational(*pair_plan.baseline_exposure_offset));
  }
  // The plan's lens faults go into the pixels whether or not opcodes are written.
  // write_lens_opcodes decides just whether the file also tells a reader how to correct them.
  const detail::LensFaults lens(g.stored_w, g.stored_h, pair_plan.vignette_stops, pair_plan.distortion_kr1);
  if (pair_plan.write_lens_opcodes && lens.vignettes()) {
    ifd.add_bytes(TAG_OPCODE_LIST_2, TiffType::undefined, lens.gain_map_list(cfa));
  }
  if (pair_plan.write_lens_opcodes && lens.distorts()) {
    ifd.add_bytes(TAG_OPCODE_LIST_3, TiffType::undefined, lens.warp_list());
  }

  // Pixel data start after the 8-byte TIFF header and the directory, moved up to an even offset:
  // 439 becomes 440. Tags must all be added before this line, because a later one would enlarge
  // the directory and invalidate the strip offsets.
  std::size_t data_start = 8 + ifd.serialized_size();
  data_start += data_start & 1;
  for (int s = 0; s < strips; ++s) {
    // The last strip may be shorter. With 800 rows and 109 rows per strip, the eighth holds 800 -
    // 763 = 37.
    const int rows = std::min(rows_per_strip, g.dng_h - s * rows_per_strip);
    offsets[static_cast<std::size_t>(s)] =
        static_cast<std::uint32_t>(data_start + static_cast<std::size_t>(s) * rows_per_strip * row_bytes);
    counts[static_cast<std::size_t>(s)] = static_cast<std::uint32_t>(static_cast<std::size_t>(rows) * row_bytes);
  }
  // Strip offsets are 32-bit in TIFF. The check comes before the output file is opened, so a plan
  // that is too large leaves no partial DNG, and the truncated offsets computed above are
  // discarded.
  if (data_start + static_cast<std::size_t>(g.dng_h) * row_bytes > 0xFFFFFFFFu) {
    throw std::invalid_argument("the DNG would exceed 4 GiB");
  }
  ifd.set_longs(TAG_STRIP_OFFSETS, offsets);
  ifd.set_longs(TAG_STRIP_BYTE_COUNTS, counts);

  ByteSink header(order);
  detail::write_tiff_header(header);
  ifd.serialize(header, 0);
  // Fills the gap up to data_start with zeros, so that the first pixel byte falls where the first
  // strip offset points.
  header.bytes().resize(data_start, 0);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write(reinterpret_cast<const char*>(header.bytes().data()), static_cast<std::streamsize>(header.bytes().size()));

  const SceneModel model(g.upright_w, g.upright_h, effective_scene(pair_plan));
  const std::array<float, 3> wb = white_balance_factors(pair_plan);
  const float raw_scale = static_cast<float>(requested_raw_scale(pair_plan));
  const float range = static_cast<float>(pair_plan.white_level - pair_plan.black_level);
  const float black = static_cast<float>(pair_plan.black_level);
  const float white = static_cast<float>(pair_plan.white_level);
  // Joins exposure, white balance and level range into one factor per channel, so that code =
  // black + scene * gain. With black 400, white 4000, -1 EV and a neutral factor of 0.5, the gain
  // is 900 and a scene value of 1 becomes 1300. libraw_rendering_factor is left out, as it
  // describes what the reader does to these codes.
  std::array<float, 3> gain{};
  for (std::size_t i = 0; i < 3; ++i) gain[i] = raw_scale * wb[i] * range;
  const int inv_raw = inverse_orientation(pair_plan.raw_orientation);
  const auto black_code = static_cast<std::uint16_t>(pair_plan.black_level);
  // A distorted DNG shows other scene points than the JPEG: the JPEG is then filled in a pass of its own.
  const bool fill_jpeg = pair_plan.jpeg_content == JpegContent::scene && !lens.distorts();
  const int inv_jpeg = inverse_orientation(pair_plan.jpeg_orientation);
  const Rect& crop = g.upright_crop;
  const SrgbEncoder srgb;

  std::atomic<int> peak{0};
  constexpr int CHUNK_ROWS = 128;
  std::vector<std::uint8_t> chunk;
  // Works through the image 128 rows at a time, which bounds the memory needed for pixels. Chunks
  // are written in row order, as the strips lie back to back without gaps; chunk and strip borders
  // need not coincide.
  for (int chunk_start = 0; chunk_start < g.dng_h; chunk_start += CHUNK_ROWS) {
    const int chunk_rows = std::min(CHUNK_ROWS, g.dng_h - chunk_start);
    chunk.assign(static_cast<std::size_t>(chunk_rows) * row_bytes, 0);
    // The bands can run in parallel without locks on pixels: each writes its own rows of the
    // chunk, and the orientation mapping sends different raw pixels to different JPEG pixels. Just
    // the peak is shared.
    detail::parallel_rows(chunk_rows, [&](int begin, int end) {
      int local_peak = 0;
      for (int i = begin; i < end; ++i) {
        const int row = chunk_start + i;
        std::uint8_t* dst = chunk.data() + static_cast<std::size_t>(i) * row_bytes;
        // Writes the low byte first, which must match the byte order declared for the header. It
        // also advances dst, so each pixel has to call it exactly once per sample to keep the row
        // aligned.
        auto put = [&](std::uint16_t v) {
          *dst++ = static_cast<std::uint8_t>(v & 0xFF);
          *dst++ = static_cast<std::uint8_t>(v >> 8);
          local_peak = std::max<int>(local_peak, v);
        };
        // From here r and c count from the corner of the image area and are negative in the left
        // and top border.
        const int r = row - g.border.top;
        for (int col = 0; col < g.dng_w; ++col) {
          const int c = col - g.border.left;
          // Border pixels hold the black level, like masked sensor pixels. They also take part in
          // the peak.
          if (r < 0 || r >= g.stored_h || c < 0 || c >= g.stored_w) {
            for (int s = 0; s < spp; ++s) put(black_code);
            continue;
          }
          int sr = r, sc = c;
          // For a distorting lens, sr and sc become the stored position whose scene content this
          // pixel shows. They start as the pixel's own position.
          lens.scene_pixel(r, c, sr, sc);
          int ur = 0, uc = 0;
          source_pixel(inv_raw, g.upright_h, g.upright_w, sr, sc, ur, uc);
          float rgb[3];
          model.eval(uc, ur, rgb);
          // Falloff depends on the place on the sensor, so it takes r and c and not the displaced
          // sr and sc. It enters the raw code below but not the JPEG value, which leaves the JPEG
          // without vignetting.
          const float falloff = lens.falloff(r, c);
          const int cx = uc - crop.left;
          const int cy = ur - crop.top;
          // Raw pixels inside the margins have no counterpart in the JPEG and are skipped.
          if (fill_jpeg && cx >= 0 && cy >= 0 && cx < crop.width && cy < crop.height) {
            int jr = 0, jc = 0;
            // Runs the mapping of for_jpeg_rows the other way, from crop position to stored JPEG
            // pixel. Both routes must agree, as distorted plans take the other one.
            target_pixel(inv_jpeg, crop.height, crop.width, cy, cx, jr, jc);
            std::uint8_t* px = &jpeg.at(static_cast<std::size_t>(jr), static_cast<std::size_t>(jc), 0);
            for (int ch = 0; ch < 3; ++ch) px[ch] = srgb.encode(tone(rgb[ch], pair_plan.jpeg_tone));
          }
          auto code = [&](int ch) {
            // Clipping at white imitates sensor saturation and also keeps the rounded value within
            // 16 bits, since validate limits white to 65535.
            const float v = std::clamp(black + rgb[ch] * falloff * gain[static_cast<std::size_t>(ch)], 0.0f, white);
            return static_cast<std::uint16_t>(std::lround(v));
          };
          if (cfa) {
            // The sum of the two parities is 0, 1, 1, 2 over a 2 x 2 cell, the same as the
            // CFAPattern tag. Counting from the image area and not from the file's corner ties the
            // pattern to the active area.
            const int ch = (r & 1) + (c & 1);  // R G / G B
            put(code(ch));
          } else {
            put(code(0));
            put(code(1));
            put(code(2));
          }
        }
      }
      int seen = peak.load();
      // Raises the shared maximum without a lock. A failed exchange reloads seen, and the loop
      // ends once the stored peak is at least as high as this band's.
      while (local_peak > seen && !peak.compare_exchange_weak(seen, local_peak)) {
      }
    });
    // The chunk is reused by the next turn of the loop, so all bands must be finished when
    // parallel_rows returns.
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  }
  // Closing flushes the buffer, so the check further down also notices an error that arises with
  // the last bytes, such as a full disk.
  out.close();
  // With distortion the raw loop evaluates displaced scene points, which may repeat or miss
  // positions of the JPEG. Here each JPEG pixel evaluates its own undistorted point.
  if (pair_plan.jpeg_content == JpegContent::scene && !fill_jpeg) {
    detail::parallel_rows(g.jpeg_h, [&](int begin, int end) {
      for_jpeg_rows(pair_plan, g, begin, end, [&](int jr, int jc, int x, int y) {
        float rgb[3];
        model.eval(x, y, rgb);
        std::uint8_t* px = &jpeg.at(static_cast<std::size_t>(jr), static_cast<std::size_t>(jc), 0);
        for (int ch = 0; ch < 3; ++ch) px[ch] = srgb.encode(tone(rgb[ch], pair_plan.jpeg_tone));
      });
    });
  }
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return DngResult{peak.load()};
}

// Null means that the tag was not requested. A NaN or infinite value becomes the string
// "undefined", because JSON has no such numbers and the library would print them as null, which
// could not be told from an absent tag.
nlohmann::ordered_json optional_json(const std::optional<double>& v) {
  if (!v) return nullptr;
  if (!std::isfinite(*v)) return "undefined";
  return *v;
}

template <std::size_t N>
nlohmann::ordered_json optional_json(const std::optional<std::array<int, N>>& v) {
  if (!v) return nullptr;
  return nlohmann::ordered_json(*v);
}

}  // namespace

// Whether the sun is drawn follows from raw_peak alone and overrides what the plan's scene says.
// Build each SceneModel from this result, otherwise the files and the expected values would show
// different scenes.
SceneOptions effective_scene(const FixturePlan& pair_plan) {
  SceneOptions scene = pair_plan.scene;
  scene.sun = pair_plan.raw_peak == RawPeak::at_white;
  return scene;
}

// Returns scene values in the stored frame, scaled by raw_scale_of and clipped to 0 to 1. White
// balance does not appear, as a reader that applies AsShotNeutral cancels it, and neither do lens
// falloff and distortion. Bad plans throw as they do when writing.
imaging::RasterF32 expected_raw_rendering(const FixturePlan& pair_plan) {
  validate(pair_plan);
  const Geometry g = compute_geometry(pair_plan);
  const SceneModel model(g.upright_w, g.upright_h, effective_scene(pair_plan));
  const float raw_scale = static_cast<float>(raw_scale_of(pair_plan));
  const int inv_raw = inverse_orientation(pair_plan.raw_orientation);
  imaging::RasterF32 out(static_cast<std::size_t>(g.render_h), static_cast<std::size_t>(g.render_w), 3);
  detail::parallel_rows(g.render_h, [&](int begin, int end) {
    for (int r = begin; r < end; ++r) {
      for (int c = 0; c < g.render_w; ++c) {
        int ur = 0, uc = 0;
        // The upright size is passed even if the active area is a pixel short: the rendering still
        // starts at the stored corner, so the indices match and the last row and column are just
        // never asked for.
        source_pixel(inv_raw, g.upright_h, g.upright_w, r, c, ur, uc);
        float rgb[3];
        model.eval(uc, ur, rgb);
        float* px = &out.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c), 0);
        for (int i = 0; i < 3; ++i) px[i] = std::clamp(rgb[i] * raw_scale, 0.0f, 1.0f);
      }
    }
  });
  return out;
}

// Gives the JPEG's pixels in its stored orientation as linear values after the tone curve, before
// sRGB encoding, rounding to 8 bits and JPEG compression. A comparison with the decoded file has
// to allow for those losses.
imaging::RasterF32 expected_jpeg_linear(const FixturePlan& pair_plan) {
  validate(pair_plan);
  const Geometry g = compute_geometry(pair_plan);
  imaging::RasterF32 out(static_cast<std::size_t>(g.jpeg_h), static_cast<std::size_t>(g.jpeg_w), 3);
  if (pair_plan.jpeg_content == JpegContent::black) return out;
  if (pair_plan.jpeg_content == JpegContent::flat) {
    std::fill(out.data().begin(), out.data().end(), tone(FLAT_SCENE_VALUE, pair_plan.jpeg_tone));
    return out;
  }
  const SceneModel model(g.upright_w, g.upright_h, effective_scene(pair_plan));
  detail::parallel_rows(g.jpeg_h, [&](int begin, int end) {
    for_jpeg_rows(pair_plan, g, begin, end, [&](int r, int c, int x, int y) {
      float rgb[3];
      model.eval(x, y, rgb);
      float* px = &out.at(static_cast<std::size_t>(r), static_cast<std::size_t>(c), 0);
      for (int i = 0; i < 3; ++i) px[i] = tone(rgb[i], pair_plan.jpeg_tone);
    });
  });
  return out;
}

// Creates the directory if needed, writes the DNG, the JPEG and the truth file in that order, and
// returns the same truth. Existing files of these names are overwritten. An exception halfway
// leaves the files already written in place.
FixtureTruth write_fixture_pair(const std::filesystem::path& dir, const std::string& stem,
                                const FixturePlan& pair_plan) {
  // The plan checks come before the directory is created, so a plan they reject leaves nothing on
  // disk. The result of white_balance_factors is dropped here; the call is made for its range
  // check.
  validate(pair_plan);
  (void)white_balance_factors(pair_plan);
  const Geometry g = compute_geometry(pair_plan);
  require(!stem.empty() && stem.find('/') == std::string::npos, "the stem must be a plain file name");
  std::filesystem::create_directories(dir);

  FixtureTruth t;
  t.dng_path = dir / (stem + pair_plan.dng_extension);
  t.jpeg_path = dir / (stem + pair_plan.jpeg_extension);
  t.truth_path = dir / (stem + ".truth.json");

  imaging::RasterU8 jpeg = blank_jpeg_raster(pair_plan, g);
  // Must come before build_camera_jpeg: for scene content this call puts the pixels into the
  // raster, which is then moved away and must not be used again.
  const DngResult dng = write_dng(t.dng_path, pair_plan, g, jpeg);
  write_file(t.jpeg_path, build_camera_jpeg(pair_plan, g, std::move(jpeg)));

  // The size of the expected rendering, not of the raster in the file, which also contains the
  // border.
  t.raw_width = g.render_w;
  t.raw_height = g.render_h;
  t.upright_width = g.upright_w;
  t.upright_height = g.upright_h;
  t.upright_crop_left = g.upright_crop.left;
  t.upright_crop_top = g.upright_crop.top;
  t.jpeg_width = g.jpeg_w;
  t.jpeg_height = g.jpeg_h;
  t.raw_frame_crop_left = g.raw_frame_crop.left;
  t.raw_frame_crop_top = g.raw_frame_crop.top;
  t.raw_frame_crop_width = g.raw_frame_crop.width;
  t.raw_frame_crop_height = g.raw_frame_crop.height;
  t.aligned_crop_left = g.aligned_crop.left;
  t.aligned_crop_top = g.aligned_crop.top;
  t.aligned_width = g.aligned_w;
  t.aligned_height = g.aligned_h;
  t.raw_orientation = pair_plan.raw_orientation;
  t.jpeg_orientation = pair_plan.jpeg_orientation;
  t.raw_scale = raw_scale_of(pair_plan);
  t.jpeg_scale = 1.0;
  // Computed from the scale LibRaw is expected to produce, so it can differ from the plan's value.
  // A LinearRaw plan at -1 EV with a rendering factor of 0.9 has scale 0.45 and gives about -1.15.
  t.exposure_difference_ev = std::log2(t.raw_scale / t.jpeg_scale);
  t.baseline_exposure = pair_plan.baseline_exposure;
  t.baseline_exposure_offset = pair_plan.baseline_exposure_offset;
  // A tag that is absent or not finite adds nothing to the offset. With an exposure difference of
  // -3 EV and a baseline exposure of 0.5, the expected offset is -2.5.
  auto finite_or_zero = [](const std::optional<double>& v) { return v && std::isfinite(*v) ? *v : 0.0; };
  t.expected_midtone_offset_ev = t.exposure_difference_ev + finite_or_zero(pair_plan.baseline_exposure) +
                                 finite_or_zero(pair_plan.baseline_exposure_offset);
  t.raw_peak_value = dng.peak;
  if (pair_plan.default_crop != CropTagMode::absent) {
    // Repeats the shifts that write_dng applied to the tags, so the truth states what the file
    // says and not the exact crop, which is in the raw_frame_crop fields.
    Rect r = g.raw_frame_crop;
    if (pair_plan.default_crop == CropTagMode::size_off_by_one) r.width -= 1;
    if (pair_plan.default_crop == CropTagMode::origin_off_by_one) r.left += (r.left + r.width < g.render_w) ? 1 : -1;
    t.default_crop_origin = std::array<int, 2>{r.left, r.top};
    t.default_crop_size = std::array<int, 2>{r.width, r.height};
  }
  t.active_area = g.active_area;
  t.vignette_stops = pair_plan.vignette_stops;
  t.distortion_kr1 = pair_plan.distortion_kr1;
  t.lens_opcodes_written = pair_plan.write_lens_opcodes && (t.vignette_stops != 0.0 || t.distortion_kr1 != 0.0);

  std::string json = truth_to_json(t);
  json.push_back('\n');
  write_file(t.truth_path, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  return t;
}

// The ordered JSON type keeps the keys in the order of these assignments, so moving a line changes
// the text of the truth file.
std::string truth_to_json(const FixtureTruth& t) {
  nlohmann::ordered_json j;
  j["dng_path"] = t.dng_path.string();
  j["jpeg_path"] = t.jpeg_path.string();
  j["truth_path"] = t.truth_path.string();
  j["raw_width"] = t.raw_width;
  j["raw_height"] = t.raw_height;
  j["upright_width"] = t.upright_width;
  j["upright_height"] = t.upright_height;
  j["upright_crop_left"] = t.upright_crop_left;
  j["upright_crop_top"] = t.upright_crop_top;
  j["jpeg_width"] = t.jpeg_width;
  j["jpeg_height"] = t.jpeg_height;
  j["raw_frame_crop_left"] = t.raw_frame_crop_left;
  j["raw_frame_crop_top"] = t.raw_frame_crop_top;
  j["raw_frame_crop_width"] = t.raw_frame_crop_width;
  j["raw_frame_crop_height"] = t.raw_frame_crop_height;
  j["aligned_crop_left"] = t.aligned_crop_left;
  j["aligned_crop_top"] = t.aligned_crop_top;
  j["aligned_width"] = t.aligned_width;
  j["aligned_height"] = t.aligned_height;
  j["raw_orientation"] = t.raw_orientation;
  j["jpeg_orientation"] = t.jpeg_orientation;
  j["raw_scale"] = t.raw_scale;
  j["jpeg_scale"] = t.jpeg_scale;
  j["exposure_difference_ev"] = t.exposure_difference_ev;
  j["baseline_exposure"] = optional_json(t.baseline_exposure);
  j["baseline_exposure_offset"] = optional_json(t.baseline_exposure_offset);
  j["expected_midtone_offset_ev"] = t.expected_midtone_offset_ev;
  j["raw_peak_value"] = t.raw_peak_value;
  j["default_crop_origin"] = optional_json(t.default_crop_origin);
  j["default_crop_size"] = optional_json(t.default_crop_size);
  j["active_area"] = optional_json(t.active_area);
  // These keys appear together and just for plans with a lens fault; a reader has to take their
  // absence as no vignetting and no distortion.
  if (t.vignette_stops != 0.0 || t.distortion_kr1 != 0.0) {
    j["vignette_stops"] = t.vignette_stops;
    j["distortion_kr1"] = t.distortion_kr1;
    j["lens_opcodes_written"] = t.lens_opcodes_written;
  }
  return j.dump(2);
}

// Writes four complete pairs, one DNG without a JPEG and one JPEG without a DNG, spread over
// nested folders. The seeds are fixed and differ from image to image, so the scenes can be told
// apart.
DemoShoot write_demo_shoot(const std::filesystem::path& dir) {
  DemoShoot shoot;
  FixturePlan base;
  base.raw_width = 1200;
  base.raw_height = 800;
  base.margins = {8, 6, 8, 6};
  base.dng_extension = ".DNG";
  base.jpeg_extension = ".JPG";
  base.icc = true;

  FixturePlan first = base;
  first.scene.seed = 11;
  first.default_crop = CropTagMode::exact;
  shoot.pairs.push_back(write_fixture_pair(dir / "2024-05-17", "IMG_0001", first));

  FixturePlan portrait = base;
  portrait.scene.seed = 12;
  // Width and height are upright values, so with orientation 6 both files store this portrait as a
  // landscape raster.
  portrait.raw_width = 800;
  portrait.raw_height = 1200;
  portrait.margins = {6, 8, 6, 8};
  portrait.raw_orientation = 6;
  portrait.jpeg_orientation = 6;
  portrait.exposure_difference_ev = -3.0;
  portrait.baseline_exposure = 0.5;
  shoot.pairs.push_back(write_fixture_pair(dir / "2024-05-17", "IMG_0002", portrait));

  FixturePlan linear = base;
  // Combines the LinearRaw layout with a clipped tone curve, and goes one folder deeper than the
  // others.
  linear.scene.seed = 13;
  linear.dng_kind = DngKind::linear_raw;
  linear.jpeg_tone = JpegTone::clipped;
  linear.xmp = true;
  linear.comment = "Synthetic camera JPEG";
  shoot.pairs.push_back(write_fixture_pair(dir / "2024-05-17" / "bracket", "IMG_0003", linear));

  FixturePlan preview = base;
  preview.scene.seed = 14;
  preview.mpf_preview = true;
  preview.app13 = true;
  preview.maker_app = true;
  preview.subsampling = imaging::ChromaSubsampling::s422;
  shoot.pairs.push_back(write_fixture_pair(dir / "2024-05-18", "IMG_0004", preview));

  // A lone file is made by writing a whole pair and deleting the part that is not wanted. The
  // truth file goes too, since it would describe a pair that no longer exists.
  FixturePlan lone = base;
  lone.raw_width = 480;
  lone.raw_height = 320;
  lone.scene.seed = 15;
  const FixtureTruth raw_only = write_fixture_pair(dir / "2024-05-18", "IMG_0005", lone);
  std::filesystem::remove(raw_only.jpeg_path);
  std::filesystem::remove(raw_only.truth_path);
  shoot.unmatched_raw = raw_only.dng_path;
  // Reuses the plan with a new seed, so the lone JPEG has the size of the lone DNG but shows a
  // different scene.
  lone.scene.seed = 16;
  const FixtureTruth jpeg_only = write_fixture_pair(dir / "2024-05-18", "IMG_0006", lone);
  std::filesystem::remove(jpeg_only.dng_path);
  std::filesystem::remove(jpeg_only.truth_path);
  shoot.unmatched_jpeg = jpeg_only.jpeg_path;
  return shoot;
}

}  // namespace glintrove::fixturegen
