#pragma once
// The lens faults a fixture's raw data carry (brightness falloff towards the corners, barrel distortion) and
// the DNG opcode lists that undo them, written as DNG 1.4.0.0 defines GainMap and WarpRectilinear.

#include <array>
#include <cstdint>
#include <vector>

namespace glintrove::fixturegen::detail {

using OpcodeBytes = std::vector<std::uint8_t>;

class LensFaults {
 public:
  // For the raw image of width x height pixels (the stored frame of the active area); no fault when both
  // amounts are 0.
  LensFaults(int width, int height, double vignette_stops, double distortion_kr1);

  [[nodiscard]] bool vignettes() const { return vignette_stops_ != 0.0; }
  [[nodiscard]] bool distorts() const { return kr1_ != 0.0; }

  // What the raw data are multiplied by at stored pixel (row, col): 2^(-stops r^2), r the distance of the
  // pixel centre from the image centre over the half diagonal.
  [[nodiscard]] float falloff(int row, int col) const;
  // The pixel of the true scene (stored frame, held inside the image) that the distorted raw data show at
  // stored pixel (row, col): the position the opcode's warp maps onto (row, col).
  void scene_pixel(int row, int col, int& scene_row, int& scene_col) const;

  // OpcodeList2: four GainMaps (one per Bayer phase, pitch 2) for a CFA image, or one over three planes.
  [[nodiscard]] OpcodeBytes gain_map_list(bool cfa) const;
  // OpcodeList3: one WarpRectilinear.
  [[nodiscard]] OpcodeBytes warp_list() const;

 private:
  // Where the warp takes the corrected pixel position (x, y) from.
  void warp(double x, double y, double& sx, double& sy) const;

  int width_;
  int height_;
  double vignette_stops_;
  double kr1_;
  std::array<double, 2> kt_;
  double radius_;
};

}  // namespace glintrove::fixturegen::detail
