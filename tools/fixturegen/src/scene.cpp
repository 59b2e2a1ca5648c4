/*
 * Renders a procedural linear RGB scene in which a pixel depends only on its position, the full
 * scene size and the options. The SceneModel constructor does the hashing once, filling noise
 * lattices, horizon heights per column, shadow edges per row and two tables of shape cells. After
 * that, eval only reads those tables to pick ground, sun or sky, which lets two threads share one
 * const model. render_scene_region builds the model at full size but evaluates just the requested
 * rectangle, so a crop equals the same pixels of the whole picture.
 */
#include <stdexcept>
#include <thread>

#include "scene_model.h"

namespace glintrove::fixturegen {
namespace detail {
namespace {

// Mixed into the hashes, either added to the seed or as a hash argument, so that layers built from
// one seed do not repeat each other's pattern.
constexpr std::uint32_t LAYER_HORIZON = 1;
constexpr std::uint32_t LAYER_HORIZON_FINE = 2;
constexpr std::uint32_t LAYER_CLOUD = 3;
constexpr std::uint32_t LAYER_CLOUD_FINE = 4;
constexpr std::uint32_t LAYER_TINT = 5;
constexpr std::uint32_t LAYER_CELL_A = 6;
constexpr std::uint32_t LAYER_CELL_B = 7;
constexpr std::uint32_t LAYER_SHADOW = 8;
constexpr float SUN_RADIANCE = 1.0e9f;
// Sizes the stack buffer in NoiseGrid::sample, so the NoiseGrid constructor refuses larger counts.
constexpr int MAX_NOISE_CHANNELS = 4;

[[nodiscard]] inline float smooth(float t) { return t * t * (3.0f - 2.0f * t); }
[[nodiscard]] inline float smoothstep(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return smooth(t);
}
// Goes through a signed integer because converting a negative float straight to unsigned is
// undefined; -1 wraps to 0xFFFFFFFF.
[[nodiscard]] inline std::uint32_t cell_index(float v) {
  return static_cast<std::uint32_t>(static_cast<std::int32_t>(v));
}
// floor without a library call (the arguments here are pixel positions, far inside int range).
[[nodiscard]] inline float fast_floor(float v) {
  // The cast truncates towards zero, so negative fractions need one step down: -1.5 gives -1,
  // which is greater, and the result is -2.
  const float t = static_cast<float>(static_cast<std::int32_t>(v));
  return t > v ? t - 1.0f : t;
}

}  // namespace

// Interpolation reads the node after the pixel's own, hence the extra nodes. With width 100 and
// cell 10 there are 13 nodes, and x = 99.5 reads nodes 9 and 10.
NoiseGrid::NoiseGrid(int width, int height, float cell_x, float cell_y, int channels, std::uint32_t seed)
    : nodes_x_(static_cast<int>(static_cast<float>(width) / cell_x) + 3),
      nodes_y_(static_cast<int>(static_cast<float>(height) / cell_y) + 3),
      channels_(channels),
      inv_x_(1.0f / cell_x),
      inv_y_(1.0f / cell_y) {
  if (channels < 1 || channels > MAX_NOISE_CHANNELS) throw std::invalid_argument("noise grid channels out of range");
  values_.resize(static_cast<std::size_t>(nodes_x_) * static_cast<std::size_t>(nodes_y_) *
                 static_cast<std::size_t>(channels));
  // The order is row, then node, then channel; the pointer steps in sample_all depend on it.
  std::size_t i = 0;
  for (int y = 0; y < nodes_y_; ++y) {
    for (int x = 0; x < nodes_x_; ++x) {
      for (int c = 0; c < channels; ++c) {
        values_[i++] = unit(hash3(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                  seed + static_cast<std::uint32_t>(c) * 0x632BE5ABu));
      }
    }
  }
}

// Interpolates all channels and returns one, so ch must lie in [0, channels_).
float NoiseGrid::sample(float x, float y, int ch) const {
  float all[MAX_NOISE_CHANNELS];
  sample_all(x, y, all);
  return all[ch];
}

void NoiseGrid::sample_all(float x, float y, float* out) const {
  const float gx = x * inv_x_;
  const float gy = y * inv_y_;
  const float fx = fast_floor(gx);
  const float fy = fast_floor(gy);
  // The smoothed fraction has zero slope at 0 and 1, which avoids visible creases along the
  // lattice lines.
  const float tx = smooth(gx - fx);
  const float ty = smooth(gy - fy);
  // Stopping at the last node but one keeps the right and lower neighbours inside values_.
  const std::size_t ix = static_cast<std::size_t>(std::clamp(static_cast<int>(fx), 0, nodes_x_ - 2));
  const std::size_t iy = static_cast<std::size_t>(std::clamp(static_cast<int>(fy), 0, nodes_y_ - 2));
  const std::size_t stride = static_cast<std::size_t>(nodes_x_) * static_cast<std::size_t>(channels_);
  const float* p = values_.data() + iy * stride + ix * static_cast<std::size_t>(channels_);
  for (int ch = 0; ch < channels_; ++ch, ++p) {
    // The same channel at the four surrounding nodes: left and right on this lattice row, then
    // left and right on the next.
    const float a = p[0];
    const float b = p[channels_];
    const float c = p[stride];
    const float d = p[stride + static_cast<std::size_t>(channels_)];
    const float top = a + (b - a) * tx;
    const float bottom = c + (d - c) * tx;
    out[ch] = top + (bottom - top) * ty;
  }
}

SceneModel::SceneModel(int width, int height, const SceneOptions& options)
    : width_(width),
      height_(height),
      seed_(static_cast<std::uint32_t>(options.seed ^ (options.seed >> 32)) * 0x9E3779B9u + 0x1234567u),
      sky_peak_(static_cast<float>(std::exp2(options.sky_stops))),
      sun_(options.sun) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("scene size must be positive");
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  const float m = std::min(w, h);
  // Shapes scale with the shorter side down to a minimum size. A shorter side of 1200 gives cells
  // of about 66.7 and 17.1 pixels; one of 100 gives the minimums, 10 and 4.
  cell_a_ = std::max(10.0f, m / 18.0f);
  cell_b_ = std::max(4.0f, m / 70.0f);
  const float cloud = std::max(4.0f, m * 0.18f);
  // Cells are wider than tall, which stretches the clouds horizontally.
  clouds_ = NoiseGrid(width, height, cloud, cloud * 0.5f, 1, seed_ + LAYER_CLOUD);
  clouds_fine_ = NoiseGrid(width, height, cloud * 0.25f, cloud * 0.15f, 1, seed_ + LAYER_CLOUD_FINE);
  const float tint = std::max(4.0f, m * 0.3f);
  tint_ = NoiseGrid(width, height, tint, tint, 3, seed_ + LAYER_TINT);

  horizon_.resize(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    const float fx = static_cast<float>(x) + 0.5f;
    // Each noise term lies in [-1, 1), so wave stays within 0.07 of zero and the horizon between
    // 0.27 and 0.41 of the height.
    const float wave = 0.05f * value_noise_1d(fx / std::max(2.0f, w * 0.25f), LAYER_HORIZON) +
                       0.02f * value_noise_1d(fx / std::max(2.0f, w * 0.05f), LAYER_HORIZON_FINE);
    horizon_[static_cast<std::size_t>(x)] = h * (0.34f + wave);
  }
  shadow_edge_.resize(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    const float fy = static_cast<float>(y) + 0.5f;
    shadow_edge_[static_cast<std::size_t>(y)] =
        0.42f + 0.05f * value_noise_1d(fy / std::max(2.0f, h * 0.08f), LAYER_SHADOW);
  }

  // Large cells: one disc each (inside its cell) and sometimes a straight edge at a random angle.
  cells_a_x_ = static_cast<int>(w / cell_a_) + 2;
  // eval_ground indexes the table without clamping. Its highest index is int(h / cell_a_), so the
  // added 2 leaves one spare row; the columns follow the same rule.
  const int cells_a_y = static_cast<int>(h / cell_a_) + 2;
  cells_a_.resize(static_cast<std::size_t>(cells_a_x_) * static_cast<std::size_t>(cells_a_y));
  for (int cy = 0; cy < cells_a_y; ++cy) {
    for (int cx = 0; cx < cells_a_x_; ++cx) {
      const std::uint32_t ha =
          hash3(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy), seed_ + LAYER_CELL_A);
      const std::uint32_t hb = hash3(ha, 17, seed_);
      DiscCell& cell =
          cells_a_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cells_a_x_) + static_cast<std::size_t>(cx)];
      // Centres lie in 0.3 to 0.7 and radii in 0.1 to 0.3, so a disc never crosses its cell
      // border. eval_ground relies on this, as it looks only at the pixel's own cell.
      cell.cx = 0.3f + 0.4f * unit(ha);
      cell.cy = 0.3f + 0.4f * unit(ha * 2654435761u);
      const float radius = 0.1f + 0.2f * unit(hb);
      cell.r2 = radius * radius;
      const float k = 0.35f + 1.45f * unit(hb * 2246822519u);
      // Varying the shared factor per channel by 0.75 to 1.25 gives the disc a colour of its own.
      for (std::uint32_t i = 0; i < 3; ++i) cell.k[i] = k * (0.75f + 0.5f * unit(hash3(hb, i, 3)));
      // True for 100 of the 256 low-byte values, about 39% of cells.
      cell.edge = (hb & 0xFF) < 100;
      const std::uint32_t hd = hash3(hb, 5, 7);
      cell.nx = unit(hd) - 0.5f;  // the direction's length does not matter for the side test
      cell.ny = unit(hd * 2654435761u) - 0.5f;
      cell.off = 0.05f * (unit(hash3(hb, 6, 9)) - 0.5f);
    }
  }
  // Small cells: a lighter or darker rectangle in most of them.
  cells_b_x_ = static_cast<int>(w / cell_b_) + 2;
  const int cells_b_y = static_cast<int>(h / cell_b_) + 2;
  cells_b_.resize(static_cast<std::size_t>(cells_b_x_) * static_cast<std::size_t>(cells_b_y));
  for (int cy = 0; cy < cells_b_y; ++cy) {
    for (int cx = 0; cx < cells_b_x_; ++cx) {
      const std::uint32_t hc =
          hash3(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy), seed_ + LAYER_CELL_B);
      RectCell& cell =
          cells_b_[static_cast<std::size_t>(cy) * static_cast<std::size_t>(cells_b_x_) + static_cast<std::size_t>(cx)];
      cell.has = (hc & 0xFF) < 160;
      cell.x0 = 0.1f + 0.4f * unit(hc);
      cell.y0 = 0.1f + 0.4f * unit(hc * 2654435761u);
      // x0 is at most 0.5 and the width at most 0.5, so the rectangle ends inside its cell, as the
      // single-cell lookup needs; y works alike.
      cell.x1 = cell.x0 + 0.2f + 0.3f * unit(hc * 374761393u);
      cell.y1 = cell.y0 + 0.2f + 0.3f * unit(hc * 668265263u);
      cell.k = 0.7f + 0.65f * unit(hash3(hc, 11, 13));
    }
  }

  // The centre sits at a tenth of the height, above the highest possible horizon at 0.27. The
  // minimum radius keeps the disc visible in small scenes.
  if (sun_) {
    sun_x_ = w * 0.8f;
    sun_y_ = h * 0.1f;
    const float r = std::max(1.5f, m * 0.01f);
    sun_r2_ = r * r;
  }
}

// Blends the hashes of the two lattice points around x and maps the result from [0, 1) to [-1, 1).
float SceneModel::value_noise_1d(float x, std::uint32_t layer) const {
  const float fx = fast_floor(x);
  const float t = smooth(x - fx);
  const std::uint32_t ix = cell_index(fx);
  const float a = unit(hash3(ix, layer, seed_));
  const float b = unit(hash3(ix + 1, layer, seed_));
  return (a + (b - a) * t) * 2.0f - 1.0f;
}

// x and y index per-column and per-row tables unchecked, so they must lie inside the full scene.
// The ground test comes first, so the sun can never cover ground.
void SceneModel::eval(int x, int y, float* rgb) const {
  const float fx = static_cast<float>(x) + 0.5f;
  const float fy = static_cast<float>(y) + 0.5f;
  const float horizon = horizon_[static_cast<std::size_t>(x)];
  if (fy >= horizon) {
    eval_ground(x, y, rgb);
    return;
  }
  if (sun_) {
    const float dx = fx - sun_x_;
    const float dy = fy - sun_y_;
    if (dx * dx + dy * dy <= sun_r2_) {
      rgb[0] = rgb[1] = rgb[2] = SUN_RADIANCE;
      return;
    }
  }
  // Sky: brightest at the top, about 1.3 stops darker at the horizon, with clouds.
  const float t = fy / horizon;
  const float luminance = sky_peak_ * exp2f(-1.3f * t);
  const float cloud = 0.7f * clouds_.sample(fx, fy) + 0.3f * clouds_fine_.sample(fx, fy);
  // The weights sum to 1, so cloud stays in the noise range. Below 0.5 the sky is plain blue, at
  // 0.61 half white, and from 0.72 fully white.
  const float c = smoothstep(0.5f, 0.72f, cloud);
  const float blue[3] = {0.62f, 0.8f, 1.0f};
  const float white[3] = {0.97f, 0.96f, 0.93f};
  for (int i = 0; i < 3; ++i) rgb[i] = luminance * (blue[i] + (white[i] - blue[i]) * c);
}

void SceneModel::eval_ground(int x, int y, float* rgb) const {
  const float fx = static_cast<float>(x) + 0.5f;
  const float fy = static_cast<float>(y) + 0.5f;
  const float u = fx / static_cast<float>(width_);
  const float v = fy / static_cast<float>(height_);

  // Smooth base: a left-to-right gradient, tinted by slow noise.
  float base = 0.09f + 0.26f * u;
  float factor[3] = {1.0f, 1.0f, 1.0f};
  // The shadow edge never passes 0.47 of the width, so this area is always lit, and factor stays 1
  // here.
  if (u > 0.72f && v > 0.74f) {
    // A smooth gradient wall without texture in the lower right.
    base = 0.06f + 0.4f * (u - 0.72f) + 0.3f * (v - 0.74f);
  } else {
    const float ax = fx / cell_a_;
    const float ay = fy / cell_a_;
    const float acx = fast_floor(ax);
    const float acy = fast_floor(ay);
    const DiscCell& a =
        cells_a_[static_cast<std::size_t>(static_cast<int>(acy)) * static_cast<std::size_t>(cells_a_x_) +
                 static_cast<std::size_t>(static_cast<int>(acx))];
    const float px = ax - acx;
    const float py = ay - acy;
    const float dx = px - a.cx;
    const float dy = py - a.cy;
    if (dx * dx + dy * dy <= a.r2) {
      for (int i = 0; i < 3; ++i) factor[i] = a.k[i];
    }
    // The sign of the dot product tells the side of the edge. Factors multiply, so a disc channel
    // at 1.2 becomes 0.66 on the dark side.
    if (a.edge && (px - 0.5f) * a.nx + (py - 0.5f) * a.ny > a.off) {
      for (float& f : factor) f *= 0.55f;
    }
    const float bx = fx / cell_b_;
    const float by = fy / cell_b_;
    const float bcx = fast_floor(bx);
    const float bcy = fast_floor(by);
    const RectCell& b =
        cells_b_[static_cast<std::size_t>(static_cast<int>(bcy)) * static_cast<std::size_t>(cells_b_x_) +
                 static_cast<std::size_t>(static_cast<int>(bcx))];
    if (b.has) {
      const float qx = bx - bcx;
      const float qy = by - bcy;
      if (qx >= b.x0 && qx < b.x1 && qy >= b.y0 && qy < b.y1) {
        for (float& f : factor) f *= b.k;
      }
    }
  }

  // Deep shadow in the lower left, with a ragged boundary.
  const float light = (v > 0.6f && u < shadow_edge_[static_cast<std::size_t>(y)]) ? 0.025f : 1.0f;
  float tint[3];
  tint_.sample_all(fx, fy, tint);
  // Tint scales each channel by 0.8 to 1.2. At u = 0.2 with neutral tint and no shapes, base is
  // 0.142, or 0.00355 in shadow.
  for (int i = 0; i < 3; ++i) rgb[i] = base * (0.8f + 0.4f * tint[i]) * factor[i] * light;
}

// Both halves may run at once, so body must only write data belonging to its own rows. It must not
// throw, since an exception leaving the second thread ends the program.
void parallel_rows(int rows, const std::function<void(int, int)>& body) {
  if (rows <= 0) return;
  // hardware_concurrency may return 0 when the count is unknown; that is treated as one core.
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  if (rows < 64 || hw < 2) {
    body(0, rows);
    return;
  }
  const int mid = rows / 2;
  std::thread other([&] { body(mid, rows); });
  body(0, mid);
  // The thread holds references to body, mid and rows, so it must finish before this function
  // returns.
  other.join();
}

}  // namespace detail

imaging::RasterF32 render_scene_region(int full_width, int full_height, int left, int top, int width, int height,
                                       const SceneOptions& scene) {
  // A positive region inside the bounds also implies a positive full size.
  if (left < 0 || top < 0 || width <= 0 || height <= 0 || left + width > full_width || top + height > full_height) {
    throw std::invalid_argument("scene region outside the scene");
  }
  // Built for the whole scene, since shape sizes and the horizon derive from the full dimensions;
  // even a tiny region pays that cost.
  const detail::SceneModel model(full_width, full_height, scene);
  imaging::RasterF32 out(static_cast<std::size_t>(height), static_cast<std::size_t>(width), 3);
  detail::parallel_rows(height, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      float* row = out.row(static_cast<std::size_t>(y)).data();
      for (int x = 0; x < width; ++x) model.eval(left + x, top + y, row + 3 * static_cast<std::ptrdiff_t>(x));
    }
  });
  return out;
}

imaging::RasterF32 render_scene_linear(int width, int height, const SceneOptions& scene) {
  return render_scene_region(width, height, 0, 0, width, height, scene);
}

}  // namespace glintrove::fixturegen
