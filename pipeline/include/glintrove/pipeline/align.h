#pragma once
// Orientation and alignment: turns the RAW rendering onto the camera JPEG's stored raster and crops it to
// the JPEG's size, from the RAW file's crop tags when they fit, otherwise by correlating edge maps.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/raster.h"
#include "glintrove/pipeline/choices.h"
#include "glintrove/pipeline/exposure_metadata.h"
#include "glintrove/pipeline/jpeg_raster.h"

namespace glintrove::pipeline {

// Where the JPEG raster lies inside the (turned) rendering, and how that was decided.
struct AlignmentCrop {
  int left = 0;
  int top = 0;
  int original_width = 0;  // rendering size before the crop
  int original_height = 0;
  AlignMethod method = AlignMethod::none;
  std::optional<double> score;  // correlation of the chosen window; absent for "none"
};

// The aligned rendering: 16-bit codes on the LibRaw path, linear-light floats on the Apple RAW path.
using AlignedRendering = std::variant<imaging::RasterU16, imaging::RasterF32>;
// The JPEG raster beside it: its 8-bit sRGB codes on the LibRaw path, linear-light floats on the Apple RAW
// path. JpegRaster reads either as linear light.
using AlignedJpegRaster = std::variant<imaging::RasterU8, imaging::RasterF32>;

struct AlignmentResult {
  AlignmentCrop crop;
  AlignedRendering rendering;         // cropped to the JPEG raster's size; empty once released
  AlignedJpegRaster sdr;              // empty when the caller kept it (align_rgb16_to_jpeg) and once released
  std::vector<std::string> warnings;  // orientation warnings

  // The rendering of the LibRaw path; std::bad_variant_access on the Apple RAW path.
  [[nodiscard]] const imaging::RasterU16& rgb16() const { return std::get<imaging::RasterU16>(rendering); }
  // The rendering of the Apple RAW path; std::bad_variant_access on the LibRaw path.
  [[nodiscard]] const imaging::RasterF32& rgb_float() const { return std::get<imaging::RasterF32>(rendering); }
  [[nodiscard]] std::size_t width() const {
    return std::visit([](const auto& raster) { return raster.width(); }, rendering);
  }
  [[nodiscard]] std::size_t height() const {
    return std::visit([](const auto& raster) { return raster.height(); }, rendering);
  }
  void release_rendering() {
    std::visit([](auto& raster) { raster.release(); }, rendering);
  }

  [[nodiscard]] JpegRaster jpeg_raster() const {
    return std::visit([](const auto& raster) { return JpegRaster(raster); }, sdr);
  }
  [[nodiscard]] bool has_jpeg_raster() const {
    return std::visit([](const auto& raster) { return !raster.empty(); }, sdr);
  }
  void release_jpeg_raster() {
    std::visit([](auto& raster) { raster.release(); }, sdr);
  }
};

// The camera JPEG read ahead of the rendering: its raster decoded and its EXIF orientation looked up, so
// that this work can run while the RAW file decodes. A failure to read the orientation is kept and raised
// only where the orientation is needed.
struct CameraJpeg {
  imaging::RasterU8 sdr_srgb;
  int orientation = 1;
  std::exception_ptr orientation_error;
};
[[nodiscard]] CameraJpeg read_camera_jpeg(const std::filesystem::path& jpeg_path);

// The camera JPEG's header (its size, components and Exif), read once for the decisions made before the
// decode; none when the file cannot be read or its header is not a JPEG's, which the decode then reports.
[[nodiscard]] std::optional<imaging::JpegHeaderInfo> read_camera_jpeg_header(const std::filesystem::path& jpeg_path);

// Refuses, before any RAW work, a camera JPEG (at `jpeg_path`, with `header`) that `flavor` would hand to
// the gain-map encoder as it is (every flavor but "web-hdr", at most ULTRAHDR_MAX_DIMENSION on its long side)
// when only a re-encoded copy could carry a gain map: one with other than 1 or 3 colour components (CMYK,
// YCCK). PipelineError naming the file and the reason. Without a header the file is left to the decode.
void refuse_camera_jpeg_unfit_for_flavor(const std::filesystem::path& jpeg_path,
                                         const std::optional<imaging::JpegHeaderInfo>& header, OutputFlavor flavor);

// prepare_aligned_inputs with the camera JPEG already read.
[[nodiscard]] AlignmentResult prepare_aligned_inputs(imaging::RasterU16 rendering, CameraJpeg jpeg,
                                                     const ExposureMetadata& metadata);

// Decodes the JPEG raster, turns the LibRaw rendering onto it (also when the RAW is mirrored or upside
// down against the JPEG, decided by alignment score) and crops it. Warnings: orientation first.
[[nodiscard]] AlignmentResult prepare_aligned_inputs(imaging::RasterU16 rendering,
                                                     const std::filesystem::path& jpeg_path,
                                                     const ExposureMetadata& metadata);

// Crops a rendering that already has the JPEG raster's orientation. Throws PipelineError with the
// dimension mismatch text when the rendering is smaller than the JPEG raster. `sdr_linear` is left empty.
[[nodiscard]] AlignmentResult align_rgb16_to_jpeg(imaging::RasterU16 rendering, JpegRaster jpeg_raster,
                                                  const ExposureMetadata& metadata);

// The crop decision of align_rgb16_to_jpeg without cutting anything (for callers that crop another raster
// of the same geometry, such as a float rendering aligned through its 16-bit copy).
[[nodiscard]] AlignmentCrop decide_alignment(const imaging::RasterU16& rendering, JpegRaster jpeg_raster,
                                             const ExposureMetadata& metadata);

// A copy of the window (left, top, width, height) of `raster`, row by row. The window must lie inside.
template <typename T>
[[nodiscard]] imaging::Raster<T> crop_raster(const imaging::Raster<T>& raster, int left, int top, int width,
                                             int height);

// Of two renderings of the same shot that can both contain the JPEG raster (one as decoded, one turned),
// whether the turned one should be used: only when its alignment score beats the unturned one's by at least
// 0.01. Scores are those of the chosen crop; a rendering of the JPEG's exact size is scored at (0, 0).
struct OrientationChoice {
  bool use_turned = false;
  AlignmentCrop crop;  // the alignment of the chosen rendering
};
[[nodiscard]] OrientationChoice choose_orientation_by_alignment(const imaging::RasterU16& unturned,
                                                                const ExposureMetadata& unturned_metadata,
                                                                const imaging::RasterU16& turned,
                                                                const ExposureMetadata& turned_metadata,
                                                                JpegRaster jpeg_raster);

// The EXIF orientation of a JPEG file; 1 without EXIF, without the tag, or for a value outside 1..8.
[[nodiscard]] int read_jpeg_orientation(const std::filesystem::path& jpeg_path);

// The raster turned as the EXIF orientation prescribes for display (1 and unknown values: unchanged).
// Mirrors and the half turn work in place; the quarter turns build a new raster.
template <typename T>
[[nodiscard]] imaging::Raster<T> apply_orientation_to_rgb_linear(imaging::Raster<T> raster, int orientation);

// 6 <-> 8, values 1..5 and 7 themselves, anything else 1.
[[nodiscard]] int inverse_orientation_value(int orientation);

// A copy of the metadata with its crop fields expressed in the raster turned by its orientation (the
// unturned raster being width x height), and orientation 1.
[[nodiscard]] ExposureMetadata rotate_exposure_metadata_to_match_raster(const ExposureMetadata& metadata, int width,
                                                                        int height);

struct OrientedRendering {
  imaging::RasterU16 rendering;
  ExposureMetadata metadata;
  std::vector<std::string> warnings;
};
// Turns the LibRaw rendering by the RAW orientation tag when, as decoded, it cannot contain the JPEG raster.
[[nodiscard]] OrientedRendering orient_raw_decode_to_match_jpeg_raster(imaging::RasterU16 rendering,
                                                                       JpegRaster jpeg_raster,
                                                                       const ExposureMetadata& metadata);

}  // namespace glintrove::pipeline
