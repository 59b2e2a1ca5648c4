// GainMap, FixVignetteRadial and WarpRectilinear as the DNG 1.4.0.0 specification defines them (pixel
// positions, map coordinates and normalisation as Adobe's DNG SDK evaluates them), on 16-bit samples.

#include "glintrove/pipeline/lens_corrections.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "glintrove/imaging/row_bands.h"

namespace glintrove::pipeline {

namespace {

using imaging::DngOpcode;
using imaging::DngOpcodeList;
using imaging::GainMapOpcode;
using imaging::OpcodeStage;
using imaging::VignetteRadialOpcode;
using imaging::WarpRectilinearOpcode;

// Runs body(begin, end) over row bands of [0, rows) on the machine's cores (the machine's LibRaw work is
// over by then, so they are free); every row's result depends on that row alone.
template <typename Body>
void for_row_bands(std::size_t rows, std::size_t work_per_row, const Body& body) {
  imaging::for_each_row_band(rows, imaging::rows_per_band(work_per_row), work_per_row, body);
}

RawSamples view_of(imaging::RasterU16& raster) {
  RawSamples view;
  view.data = raster.data().data();
  view.width = raster.width();
  view.height = raster.height();
  view.planes = raster.channels();
  view.pixel_stride = raster.channels();
  view.row_stride = raster.width() * raster.channels();
  return view;
}

// v = black + (v - black) * gain, clipped at white; values at or below black stay as they are.
inline std::uint16_t scaled(std::uint16_t value, float black, float gain, float white) {
  const auto v = static_cast<float>(value);
  if (v <= black) return value;
  const float out = std::min(black + (v - black) * gain, white);
  // Never negative here, where adding a half and truncating rounds to nearest.
  return static_cast<std::uint16_t>(out + 0.5F);  // NOLINT(bugprone-incorrect-roundings)
}

// The black level of `plane` along one row, indexed by column % BLACK_PERIOD (all zero without levels).
const float* black_row(const RawSamples& s, std::size_t row, std::vector<float>& scratch, std::size_t plane) {
  constexpr std::size_t P = RawSamples::BLACK_PERIOD;
  scratch.assign(P, 0.0F);
  if (s.black.empty()) return scratch.data();
  const std::size_t base = (row % P) * P;
  for (std::size_t c = 0; c < P; ++c) scratch[c] = s.black[(base + c) * s.planes + plane];
  return scratch.data();
}

// ---------------------------------------------------------------------------------------------------------
// GainMap

bool is_identity(const GainMapOpcode& g) {
  return std::all_of(g.gains.begin(), g.gains.end(), [](float gain) { return gain == 1.0F; });
}

// Position of a pixel's centre on the map's axis: (index + 0.5) / size relative to the image, in map points.
struct AxisSample {
  std::uint32_t index = 0;  // first map point
  float fraction = 0.0F;    // towards the next point (0 when held at an end)
};

AxisSample axis_sample(std::size_t pixel, std::size_t size, double origin, double spacing, std::uint32_t points) {
  const double relative = (static_cast<double>(pixel) + 0.5) / static_cast<double>(size);
  const double position = (relative - origin) / spacing;
  if (!(position > 0.0)) return {0, 0.0F};
  if (position >= static_cast<double>(points - 1)) return {points - 1, 0.0F};
  const auto index = static_cast<std::uint32_t>(position);
  return {index, static_cast<float>(position - index)};
}

// Whether the opcode changes any pixel of the image.
bool apply_gain_map(const GainMapOpcode& g, RawSamples& s) {
  const std::size_t bottom = std::min<std::size_t>(g.bottom, s.height);
  const std::size_t right = std::min<std::size_t>(g.right, s.width);
  if (g.top >= bottom || g.left >= right || is_identity(g)) return false;
  const std::size_t last_plane = std::min<std::size_t>(std::size_t{g.plane} + g.planes, s.planes);
  if (g.plane >= last_plane) return false;

  // Column positions are the same for every row: worked out once.
  std::vector<AxisSample> columns;
  for (std::size_t col = g.left; col < right; col += g.col_pitch) {
    columns.push_back(axis_sample(col, s.width, g.origin_h, g.spacing_h, g.points_h));
  }
  const std::size_t rows = (bottom - g.top + g.row_pitch - 1) / g.row_pitch;
  for (std::size_t plane = g.plane; plane < last_plane; ++plane) {
    const std::size_t map_plane = std::min<std::size_t>(plane, g.map_planes - 1);
    for_row_bands(rows, columns.size(), [&](std::size_t begin, std::size_t end) {
      std::vector<float> row_gains(g.points_h + 1);
      std::vector<float> blacks;
      for (std::size_t i = begin; i < end; ++i) {
        const std::size_t row = g.top + i * g.row_pitch;
        const AxisSample v = axis_sample(row, s.height, g.origin_v, g.spacing_v, g.points_v);
        const std::uint32_t next_row = std::min(v.index + 1, g.points_v - 1);
        for (std::uint32_t j = 0; j < g.points_h; ++j) {
          const float a = g.gain(v.index, j, map_plane);
          row_gains[j] = a + (g.gain(next_row, j, map_plane) - a) * v.fraction;
        }
        row_gains[g.points_h] = row_gains[g.points_h - 1];  // the held last point's "next"
        const float* black = black_row(s, row, blacks, plane);
        std::uint16_t* line = s.data + row * s.row_stride + plane;
        std::size_t col = g.left;
        for (const AxisSample& h : columns) {
          const float a = row_gains[h.index];
          const float gain = a + (row_gains[h.index + 1] - a) * h.fraction;
          std::uint16_t& sample = line[col * s.pixel_stride];
          sample = scaled(sample, black[col % RawSamples::BLACK_PERIOD], gain, s.white);
          col += g.col_pitch;
        }
      }
    });
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Radial geometry shared by the vignette and the warp

struct RadialFrame {
  double center_x = 0.0;  // in pixels, the image's edges being 0 and width
  double center_y = 0.0;
  double radius = 1.0;  // from the centre to the farthest image corner
};

RadialFrame radial_frame(double center_h, double center_v, std::size_t width, std::size_t height) {
  RadialFrame f;
  const auto w = static_cast<double>(width);
  const auto h = static_cast<double>(height);
  f.center_x = center_h * w;
  f.center_y = center_v * h;
  f.radius = std::hypot(std::max(f.center_x, w - f.center_x), std::max(f.center_y, h - f.center_y));
  return f;
}

// ---------------------------------------------------------------------------------------------------------
// FixVignetteRadial

bool apply_vignette_radial(const VignetteRadialOpcode& v, RawSamples& s) {
  if (std::all_of(v.k.begin(), v.k.end(), [](double k) { return k == 0.0; })) return false;
  if (s.width == 0 || s.height == 0) return false;
  const RadialFrame frame = radial_frame(v.center_h, v.center_v, s.width, s.height);
  const double inv_radius = 1.0 / frame.radius;
  for_row_bands(s.height, s.width, [&](std::size_t begin, std::size_t end) {
    std::vector<float> gains(s.width);
    std::vector<float> blacks;
    for (std::size_t row = begin; row < end; ++row) {
      // Pixel centres, as the DNG SDK evaluates the vignette.
      const double dy = (static_cast<double>(row) + 0.5 - frame.center_y) * inv_radius;
      for (std::size_t col = 0; col < s.width; ++col) {
        const double dx = (static_cast<double>(col) + 0.5 - frame.center_x) * inv_radius;
        const double r2 = std::min(dx * dx + dy * dy, 1.0);
        const double gain = 1.0 + r2 * (v.k[0] + r2 * (v.k[1] + r2 * (v.k[2] + r2 * (v.k[3] + r2 * v.k[4]))));
        gains[col] = static_cast<float>(std::max(gain, 0.0));
      }
      for (std::size_t plane = 0; plane < s.planes; ++plane) {
        const float* black = black_row(s, row, blacks, plane);
        std::uint16_t* line = s.data + row * s.row_stride + plane;
        for (std::size_t col = 0; col < s.width; ++col) {
          std::uint16_t& sample = line[col * s.pixel_stride];
          sample = scaled(sample, black[col % RawSamples::BLACK_PERIOD], gains[col], s.white);
        }
      }
    }
  });
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// WarpRectilinear

bool is_identity(const WarpRectilinearOpcode::Plane& p) {
  return p.kr[0] == 1.0 && p.kr[1] == 0.0 && p.kr[2] == 0.0 && p.kr[3] == 0.0 && p.kt[0] == 0.0 && p.kt[1] == 0.0;
}

// The source positions of corrected pixels, one row at a time, for one coefficient set. Single precision
// keeps the positions within 1e-3 pixels on images of tens of thousands of pixels, and the column terms are
// worked out once per image.
class SourcePositions {
 public:
  SourcePositions(const WarpRectilinearOpcode::Plane& p, const RadialFrame& frame, std::size_t width)
      : frame_(frame),
        kr_{static_cast<float>(p.kr[0]), static_cast<float>(p.kr[1]), static_cast<float>(p.kr[2]),
            static_cast<float>(p.kr[3])},
        kt_{static_cast<float>(p.kt[0]), static_cast<float>(p.kt[1])},
        dx_(width) {
    // The DNG SDK takes a pixel's index as its position and the centre on the edge scale (centre * size).
    for (std::size_t col = 0; col < width; ++col) {
      dx_[col] = static_cast<float>((static_cast<double>(col) - frame.center_x) / frame.radius);
    }
  }

  void row(std::size_t row, std::vector<float>& xs, std::vector<float>& ys) const {
    const auto dy = static_cast<float>((static_cast<double>(row) - frame_.center_y) / frame_.radius);
    const float dy2 = dy * dy;
    const auto cx = static_cast<float>(frame_.center_x);
    const auto cy = static_cast<float>(frame_.center_y);
    const auto m = static_cast<float>(frame_.radius);
    const auto [kr0, kr1, kr2, kr3] = kr_;
    const auto [kt0, kt1] = kt_;
    for (std::size_t col = 0; col < dx_.size(); ++col) {
      const float dx = dx_[col];
      const float dx2 = dx * dx;
      const float r2 = std::min(dx2 + dy2, 1.0F);
      const float f = kr0 + r2 * (kr1 + r2 * (kr2 + r2 * kr3));
      const float dxdy2 = 2.0F * dx * dy;
      xs[col] = cx + m * (dx * f + kt0 * dxdy2 + kt1 * (r2 + 2.0F * dx2));
      ys[col] = cy + m * (dy * f + kt0 * (r2 + 2.0F * dy2) + kt1 * dxdy2);
    }
  }

 private:
  RadialFrame frame_;
  std::array<float, 4> kr_;
  std::array<float, 2> kt_;
  std::vector<float> dx_;
};

// A bilinear tap at (x, y), held at the image's edges: the top-left pixel and the four weights.
struct Tap {
  std::size_t offset;
  float w00, w01, w10, w11;
};

// Extreme (finite) coefficients overflow the single-precision positions to infinity or NaN; a NaN position
// is held at 0, like one left of or above the image, so that no tap falls outside it.
inline float held_inside(float v, int extent) { return v > 0.0F ? std::min(v, static_cast<float>(extent - 1)) : 0.0F; }

inline Tap tap_at(float x, float y, int width, int height) {
  x = held_inside(x, width);
  y = held_inside(y, height);
  const int x0 = std::min(static_cast<int>(x), width - 2);
  const int y0 = std::min(static_cast<int>(y), height - 2);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  const float gx = 1.0F - fx;
  const float gy = 1.0F - fy;
  return {static_cast<std::size_t>(y0) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x0), gx * gy,
          fx * gy, gx * fy, fx * fy};
}

// The weighted sum of four samples lies within their range: rounding is all that is left to do.
inline std::uint16_t bilinear(const std::uint16_t* p, const Tap& t, std::size_t next_pixel, std::size_t next_row) {
  const float v = t.w00 * static_cast<float>(p[0]) + t.w01 * static_cast<float>(p[next_pixel]) +
                  t.w10 * static_cast<float>(p[next_row]) + t.w11 * static_cast<float>(p[next_row + next_pixel]);
  // Never negative here, where adding a half and truncating rounds to nearest.
  return static_cast<std::uint16_t>(v + 0.5F);  // NOLINT(bugprone-incorrect-roundings)
}

bool apply_warp_rectilinear(const WarpRectilinearOpcode& w, imaging::RasterU16& rendering) {
  const std::size_t width = rendering.width();
  const std::size_t height = rendering.height();
  const std::size_t channels = rendering.channels();
  if (width < 2 || height < 2 || channels == 0 || width > INT32_MAX || height > INT32_MAX) return false;
  if (std::all_of(w.planes.begin(), w.planes.end(), [](const auto& p) { return is_identity(p); })) return false;
  const RadialFrame frame = radial_frame(w.center_h, w.center_v, width, height);
  // One coefficient set serves every channel; otherwise plane i warps channel i (channels beyond the planes
  // take the first plane's set, as the DNG SDK propagates it).
  std::vector<SourcePositions> sets;
  for (std::size_t i = 0; i < (w.planes.size() == 1 ? 1 : channels); ++i) {
    sets.emplace_back(w.planes[i < w.planes.size() ? i : 0], frame, width);
  }
  const auto iw = static_cast<int>(width);
  const auto ih = static_cast<int>(height);
  const std::size_t next_row = width * channels;
  imaging::RasterU16 out(height, width, channels);
  const std::uint16_t* src = rendering.data().data();
  std::uint16_t* dst = out.data().data();
  for_row_bands(height, width * channels, [&](std::size_t begin, std::size_t end) {
    std::vector<float> xs(width);
    std::vector<float> ys(width);
    for (std::size_t row = begin; row < end; ++row) {
      std::uint16_t* line = dst + row * next_row;
      if (sets.size() == 1) {
        sets[0].row(row, xs, ys);
        for (std::size_t col = 0; col < width; ++col) {
          const Tap t = tap_at(xs[col], ys[col], iw, ih);
          const std::uint16_t* p = src + t.offset * channels;
          for (std::size_t ch = 0; ch < channels; ++ch) {
            line[col * channels + ch] = bilinear(p + ch, t, channels, next_row);
          }
        }
        continue;
      }
      for (std::size_t ch = 0; ch < channels; ++ch) {
        sets[ch].row(row, xs, ys);
        for (std::size_t col = 0; col < width; ++col) {
          const Tap t = tap_at(xs[col], ys[col], iw, ih);
          line[col * channels + ch] = bilinear(src + t.offset * channels + ch, t, channels, next_row);
        }
      }
    }
  });
  rendering = std::move(out);
  return true;
}

// ---------------------------------------------------------------------------------------------------------

// Why the list cannot be applied to an image of this size, if it cannot.
std::optional<std::string> misfit(const DngOpcodeList& list, std::size_t width, std::size_t height) {
  for (const DngOpcode& op : list.opcodes) {
    if (const auto* g = std::get_if<GainMapOpcode>(&op.parameters)) {
      if (g->points_v > height || g->points_h > width) {
        return fmt::format("a GainMap grid of {} x {} points is larger than the {} x {} image", g->points_h,
                           g->points_v, width, height);
      }
    }
  }
  return std::nullopt;
}

bool refuse_if_misfit(const DngOpcodeList& list, std::size_t width, std::size_t height, LensCorrectionLog& log) {
  if (const auto why = misfit(list, width, height)) {
    log.warn(fmt::format("DNG {} is malformed ({}); none of its lens corrections are applied.",
                         imaging::opcode_list_name(list.stage), *why));
    return true;
  }
  return false;
}

}  // namespace

void LensCorrectionLog::add_list_warnings(const DngOpcodeList& list) {
  warnings_.insert(warnings_.end(), list.warnings.begin(), list.warnings.end());
}

void LensCorrectionLog::applied(OpcodeStage stage, std::uint32_t opcode_id) {
  if (!applied_.empty() && applied_.back().stage == stage && applied_.back().id == opcode_id) {
    ++applied_.back().count;
    return;
  }
  applied_.push_back({stage, opcode_id, 1});
}

std::vector<std::string> LensCorrectionLog::warnings() const {
  std::vector<std::string> all = warnings_;
  if (applied_.empty()) return all;
  std::string names;
  for (const Applied& a : applied_) {
    if (!names.empty()) names += ", ";
    names += fmt::format("{} {}{}", imaging::opcode_list_name(a.stage), imaging::dng_opcode_name(a.id),
                         a.count > 1 ? fmt::format(" x{}", a.count) : std::string());
  }
  all.push_back(fmt::format("Applied the lens corrections the DNG carries: {}.", names));
  return all;
}

void apply_raw_opcode_list(const DngOpcodeList& list, RawSamples& samples, LensCorrectionLog& log) {
  log.add_list_warnings(list);
  if (list.refused || refuse_if_misfit(list, samples.width, samples.height, log)) return;
  for (const DngOpcode& op : list.opcodes) {
    bool changed = false;
    if (const auto* g = std::get_if<GainMapOpcode>(&op.parameters)) {
      changed = apply_gain_map(*g, samples);
    } else if (const auto* v = std::get_if<VignetteRadialOpcode>(&op.parameters)) {
      changed = apply_vignette_radial(*v, samples);
    } else {
      log.warn(fmt::format("DNG {}: {} on mosaic raw data is not applied; the rendering goes on without it.",
                           imaging::opcode_list_name(list.stage), imaging::dng_opcode_name(op.id)));
    }
    if (changed) log.applied(list.stage, op.id);
  }
}

void apply_rendered_opcode_list(const DngOpcodeList& list, imaging::RasterU16& rendering, LensCorrectionLog& log) {
  log.add_list_warnings(list);
  if (list.refused || refuse_if_misfit(list, rendering.width(), rendering.height(), log)) return;
  for (const DngOpcode& op : list.opcodes) {
    bool changed = false;
    if (const auto* g = std::get_if<GainMapOpcode>(&op.parameters)) {
      RawSamples view = view_of(rendering);
      changed = apply_gain_map(*g, view);
    } else if (const auto* v = std::get_if<VignetteRadialOpcode>(&op.parameters)) {
      RawSamples view = view_of(rendering);
      changed = apply_vignette_radial(*v, view);
    } else if (const auto* w = std::get_if<WarpRectilinearOpcode>(&op.parameters)) {
      changed = apply_warp_rectilinear(*w, rendering);
    }
    if (changed) log.applied(list.stage, op.id);
  }
}

}  // namespace glintrove::pipeline
