#pragma once
// The procedural scene: a sky with clouds several stops above the JPEG's clip, an optional clipped sun,
// textured ground with sharp hashed shapes at two scales (no periodic pattern, so an alignment has one
// answer), a smooth gradient wall and a region of deep shadow. Evaluated per pixel centre, so any
// rectangle of it can be rendered in any orientation without holding the whole image.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "glintrove/fixturegen/fixture.h"

namespace glintrove::fixturegen::detail {

[[nodiscard]] inline std::uint32_t hash3(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  std::uint32_t h = a * 0x9E3779B1u + 0x7F4A7C15u;
  h ^= b * 0x85EBCA77u;
  h = (h ^ (h >> 15)) * 0x2C1B3C6Du;
  h ^= c * 0xC2B2AE3Du;
  h = (h ^ (h >> 12)) * 0x297A2D39u;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

// Uniform in [0, 1).
[[nodiscard]] inline float unit(std::uint32_t h) { return static_cast<float>(h >> 8) * (1.0f / 16777216.0f); }

// Value noise on a lattice precomputed from hashes, sampled with smoothstep interpolation.
class NoiseGrid {
 public:
  NoiseGrid() = default;
  // A lattice covering width x height pixels with nodes every cell_x by cell_y pixels; `channels` values per
  // node, each in [0, 1).
  NoiseGrid(int width, int height, float cell_x, float cell_y, int channels, std::uint32_t seed);
  // Channel `ch` at pixel position (x, y).
  [[nodiscard]] float sample(float x, float y, int ch = 0) const;
  // Every channel at pixel position (x, y) into out[0 .. channels).
  void sample_all(float x, float y, float* out) const;

 private:
  int nodes_x_ = 0;
  int nodes_y_ = 0;
  int channels_ = 1;
  float inv_x_ = 1;
  float inv_y_ = 1;
  std::vector<float> values_;
};

struct DiscCell {
  float cx, cy, r2;   // disc centre and squared radius, in cell units
  float k[3];         // colour factor inside the disc
  bool edge;          // a straight edge through the cell darkens one side
  float nx, ny, off;  // the edge's direction and offset
};

struct RectCell {
  bool has;
  float x0, y0, x1, y1;  // in cell units
  float k;
};

class SceneModel {
 public:
  SceneModel(int width, int height, const SceneOptions& options);

  // Linear scene value at the centre of upright pixel (x, y).
  void eval(int x, int y, float* rgb) const;

  [[nodiscard]] int width() const { return width_; }
  [[nodiscard]] int height() const { return height_; }

 private:
  [[nodiscard]] float value_noise_1d(float x, std::uint32_t layer) const;
  void eval_ground(int x, int y, float* rgb) const;

  int width_;
  int height_;
  std::uint32_t seed_;
  float sky_peak_;
  bool sun_;
  float sun_x_ = 0, sun_y_ = 0, sun_r2_ = 0;
  float cell_a_;
  float cell_b_;
  int cells_a_x_ = 0;
  int cells_b_x_ = 0;
  std::vector<DiscCell> cells_a_;
  std::vector<RectCell> cells_b_;
  NoiseGrid clouds_;
  NoiseGrid clouds_fine_;
  NoiseGrid tint_;
  std::vector<float> horizon_;      // per column
  std::vector<float> shadow_edge_;  // per row: the deep shadow's right boundary, as a fraction of the width
};

// Runs body(begin_row, end_row) over [0, rows) on up to two threads.
void parallel_rows(int rows, const std::function<void(int, int)>& body);

}  // namespace glintrove::fixturegen::detail
