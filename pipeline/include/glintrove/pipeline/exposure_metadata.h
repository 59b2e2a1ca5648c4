#pragma once
// The RAW file's exposure and crop tags. Every field has a default, so an empty record is valid.

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace glintrove::pipeline {

struct ExposureMetadata {
  double baseline_exposure = 0.0;         // EV
  double baseline_exposure_offset = 0.0;  // EV
  int orientation = 1;                    // EXIF orientation 1..8
  std::optional<std::string> original_raw_file_name;
  std::optional<std::string> unique_camera_model;
  std::optional<std::array<int, 2>> default_crop_origin;      // left, top
  std::optional<std::array<int, 2>> default_crop_size;        // width, height
  std::optional<std::array<int, 4>> active_area;              // top, left, bottom, right
  std::optional<std::array<int, 2>> raw_image_crop_top_left;  // in the order stored
  std::optional<std::array<int, 2>> raw_image_cropped_size;   // width, height
  std::vector<std::string> warnings;

  [[nodiscard]] double total_exposure_ev() const { return baseline_exposure + baseline_exposure_offset; }
  [[nodiscard]] double exposure_scale() const { return std::exp2(total_exposure_ev()); }
};

}  // namespace glintrove::pipeline
