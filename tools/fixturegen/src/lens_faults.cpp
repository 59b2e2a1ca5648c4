#include "lens_faults.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "glintrove/imaging/byte_writer.h"

namespace glintrove::fixturegen::detail {
namespace {

constexpr std::uint32_t OPCODE_WARP_RECTILINEAR = 1;
constexpr std::uint32_t OPCODE_GAIN_MAP = 9;
constexpr std::array<std::uint8_t, 4> DNG_VERSION_1_3{1, 3, 0, 0};
// Grid of the gain maps (fewer points for images too small to hold them).
constexpr int MAP_POINTS_H = 17;
constexpr int MAP_POINTS_V = 13;

void f64(imaging::ByteWriter& w, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  w.u32(static_cast<std::uint32_t>(bits >> 32));
  w.u32(static_cast<std::uint32_t>(bits & 0xFFFFFFFFu));
}

void opcode_header(imaging::ByteWriter& w, std::uint32_t id, std::uint32_t byte_count) {
  w.u32(id);
  w.append(DNG_VERSION_1_3);
  w.u32(0);  // flags: required
  w.u32(byte_count);
}

}  // namespace

LensFaults::LensFaults(int width, int height, double vignette_stops, double distortion_kr1)
    : width_(width),
      height_(height),
      vignette_stops_(vignette_stops),
      kr1_(distortion_kr1),
      // A small decentring part, so that the tangential terms are exercised too.
      kt_{0.04 * distortion_kr1, -0.025 * distortion_kr1},
      radius_(std::hypot(width / 2.0, height / 2.0)) {}

float LensFaults::falloff(int row, int col) const {
  if (!vignettes()) return 1.0F;
  const double dx = (col + 0.5 - width_ / 2.0) / radius_;
  const double dy = (row + 0.5 - height_ / 2.0) / radius_;
  return static_cast<float>(std::exp2(-vignette_stops_ * (dx * dx + dy * dy)));
}

void LensFaults::warp(double x, double y, double& sx, double& sy) const {
  // Pixel positions are pixel indices and the centre lies at half the width and height, as DNG readers
  // evaluate the opcode.
  const double cx = width_ / 2.0;
  const double cy = height_ / 2.0;
  const double dx = (x - cx) / radius_;
  const double dy = (y - cy) / radius_;
  const double r2 = std::min(dx * dx + dy * dy, 1.0);
  const double f = 1.0 + kr1_ * r2;
  sx = cx + radius_ * (dx * f + 2.0 * kt_[0] * dx * dy + kt_[1] * (r2 + 2.0 * dx * dx));
  sy = cy + radius_ * (dy * f + kt_[0] * (r2 + 2.0 * dy * dy) + 2.0 * kt_[1] * dx * dy);
}

void LensFaults::scene_pixel(int row, int col, int& scene_row, int& scene_col) const {
  if (!distorts()) {
    scene_row = row;
    scene_col = col;
    return;
  }
  // The corrected position whose warp lands on (col, row): the warp is close to the identity, so a few
  // fixed-point steps converge far below a pixel.
  double x = col;
  double y = row;
  for (int i = 0; i < 8; ++i) {
    double sx = 0.0;
    double sy = 0.0;
    warp(x, y, sx, sy);
    x += col - sx;
    y += row - sy;
  }
  scene_col = std::clamp(static_cast<int>(std::lround(x)), 0, width_ - 1);
  scene_row = std::clamp(static_cast<int>(std::lround(y)), 0, height_ - 1);
}

OpcodeBytes LensFaults::gain_map_list(bool cfa) const {
  const int points_h = std::clamp(width_ / 4, 1, MAP_POINTS_H);
  const int points_v = std::clamp(height_ / 4, 1, MAP_POINTS_V);
  const double spacing_h = points_h > 1 ? 1.0 / (points_h - 1) : 1.0;
  const double spacing_v = points_v > 1 ? 1.0 / (points_v - 1) : 1.0;
  // The gain that undoes the falloff at each map point (a point at relative position p lies at pixel
  // centre p * size).
  std::vector<float> gains;
  for (int i = 0; i < points_v; ++i) {
    for (int j = 0; j < points_h; ++j) {
      const double dx = (j * spacing_h - 0.5) * width_ / radius_;
      const double dy = (i * spacing_v - 0.5) * height_ / radius_;
      gains.push_back(static_cast<float>(std::exp2(vignette_stops_ * (dx * dx + dy * dy))));
    }
  }
  const int maps = cfa ? 4 : 1;
  imaging::ByteWriter w(imaging::ByteOrder::big_endian);
  w.u32(static_cast<std::uint32_t>(maps));
  const auto byte_count = static_cast<std::uint32_t>(76 + 4 * gains.size());
  for (int m = 0; m < maps; ++m) {
    opcode_header(w, OPCODE_GAIN_MAP, byte_count);
    w.u32(cfa ? static_cast<std::uint32_t>(m / 2) : 0);  // top: the phase's first row
    w.u32(cfa ? static_cast<std::uint32_t>(m % 2) : 0);  // left
    w.u32(static_cast<std::uint32_t>(height_));
    w.u32(static_cast<std::uint32_t>(width_));
    w.u32(0);            // plane
    w.u32(cfa ? 1 : 3);  // planes
    w.u32(cfa ? 2 : 1);  // row pitch
    w.u32(cfa ? 2 : 1);  // column pitch
    w.u32(static_cast<std::uint32_t>(points_v));
    w.u32(static_cast<std::uint32_t>(points_h));
    f64(w, spacing_v);
    f64(w, spacing_h);
    f64(w, 0.0);  // origin
    f64(w, 0.0);
    w.u32(1);  // map planes
    for (const float g : gains) w.u32(std::bit_cast<std::uint32_t>(g));
  }
  return std::move(w.bytes());
}

OpcodeBytes LensFaults::warp_list() const {
  imaging::ByteWriter w(imaging::ByteOrder::big_endian);
  w.u32(1);
  opcode_header(w, OPCODE_WARP_RECTILINEAR, 4 + 48 + 16);
  w.u32(1);  // planes
  f64(w, 1.0);
  f64(w, kr1_);
  f64(w, 0.0);
  f64(w, 0.0);
  f64(w, kt_[0]);
  f64(w, kt_[1]);
  f64(w, 0.5);  // centre h
  f64(w, 0.5);  // centre v
  return std::move(w.bytes());
}

}  // namespace glintrove::fixturegen::detail
