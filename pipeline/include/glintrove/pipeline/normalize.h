#pragma once
// Exposure normalization and shadow shaping: scales the aligned RAW rendering so that its midtones match the
// camera JPEG's, builds the linear HDR raster with its statistics, and hands the shadows back to the JPEG.

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/imaging/raster.h"
#include "glintrove/pipeline/exposure_metadata.h"
#include "glintrove/pipeline/jpeg_raster.h"

namespace glintrove::pipeline {

inline constexpr double CENTER_WEIGHT_FRACTION = 0.6;
inline constexpr std::size_t CENTER_FALLBACK_MIN_SAMPLES = 256;
inline constexpr double CENTER_GLOBAL_DELTA_THRESHOLD_EV = 0.2;
inline constexpr double CENTER_EDGE_DELTA_THRESHOLD_EV = 0.35;

inline constexpr std::string_view CENTER_WEIGHTED_WARNING =
    "Center-weighted midtone normalization selected because edge tone shaping differs from the image center.";
inline constexpr std::string_view BASELINE_ONLY_FALLBACK_WARNING =
    "Midtone normalization could not find valid samples; falling back to BaselineExposure-only scaling.";

struct NormalizationResult {
  double baseline_exposure_scale = 1.0;
  double midtone_offset_ev = 0.0;  // how much brighter the baseline-scaled midtones are than the JPEG's
  double final_exposure_scale = 1.0;
  std::int64_t midtone_sample_count = 0;
  std::vector<std::string> warnings;
};

struct DecodeArtifacts {
  int width = 0;
  int height = 0;
  imaging::RasterF32 rgb_linear;  // values above 1.0 are headroom and are kept
  std::array<double, 3> preclip_channel_min{};
  std::array<double, 3> preclip_channel_max{};
  std::int64_t clipped_sample_count = 0;  // channel samples below 0.0 or above 1.0
};

// The LibRaw path: baseline scale from the metadata, midtone offset measured against the JPEG raster.
[[nodiscard]] NormalizationResult compute_normalization_result(const imaging::RasterU16& aligned, JpegRaster sdr_linear,
                                                               const ExposureMetadata& metadata);

// The same measurement for an HDR luma already in linear units (the Apple RAW path), with that path's
// baseline scale and fallback warning.
[[nodiscard]] NormalizationResult compute_normalization_result_from_luma(const imaging::RasterF32& hdr_luma,
                                                                         JpegRaster sdr_linear, double baseline_scale,
                                                                         std::string_view fallback_warning);

// The 16-bit rendering divided by 65535 and multiplied by the scale (rounded to float), with its statistics.
[[nodiscard]] DecodeArtifacts normalize_linear_rgb(const imaging::RasterU16& aligned, double exposure_scale);
// Artifacts holding `rgb_linear` as it is, with its statistics.
[[nodiscard]] DecodeArtifacts build_decode_artifacts_from_rgb_linear(imaging::RasterF32 rgb_linear);

// The statistics that build_decode_artifacts_from_rgb_linear takes, gathered from RGB samples handed over in
// raster order, so that a raster streamed into a file need not be kept for them.
class RgbStatistics {
 public:
  void add(std::span<const float> rgb);
  // The artifacts of a height x width raster whose samples all went through add(), without the raster.
  [[nodiscard]] DecodeArtifacts artifacts(std::size_t height, std::size_t width) const;

 private:
  static constexpr float NO_SAMPLE = std::numeric_limits<float>::infinity();  // the extremes before any sample
  std::array<float, 3> min_{NO_SAMPLE, NO_SAMPLE, NO_SAMPLE};
  std::array<float, 3> max_{-NO_SAMPLE, -NO_SAMPLE, -NO_SAMPLE};
  std::int64_t clipped_ = 0;
};

// Blends the HDR raster towards the JPEG raster of the same size by the JPEG's luma: the JPEG below 0.45,
// the HDR rendering from 0.6, linear in between. Works in place on `hdr`.
[[nodiscard]] imaging::RasterF32 attenuate_shadows(imaging::RasterF32 hdr, JpegRaster sdr_linear);

// Receives the HDR intent band by band: `rgb` holds `rows` whole rows (width x 3 floats each) starting at
// row `first_row`; it is valid only during the call.
using IntentBandSink = std::function<void(std::span<const float> rgb, std::size_t first_row, std::size_t rows)>;
// normalize_linear_rgb followed by attenuate_shadows against `sdr_linear` (skipped when it is empty), the same
// values computed band by band and handed to `sink` instead of being kept: the artifacts carry the size and
// the statistics taken before shadow shaping, and no raster.
[[nodiscard]] DecodeArtifacts stream_shaped_intent(const imaging::RasterU16& aligned, double exposure_scale,
                                                   JpegRaster sdr_linear, const IntentBandSink& sink);
// Hands an existing RGB raster to `sink` in the same bands.
void stream_raster_bands(const imaging::RasterF32& rgb, const IntentBandSink& sink);
// scale x 2^ev.
[[nodiscard]] double apply_hdr_ev_offset(double scale, double ev);

}  // namespace glintrove::pipeline
