// The Apple RAW rendering on the camera JPEG's raster: turned back from upright, cropped at the offset found
// on its clamped 16-bit copy, and measured against the JPEG from a baseline scale of 1.0. The float data
// itself is never clamped, so its highlight headroom reaches the HDR intent.

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "glintrove/pipeline/apple_raw.h"
#include "glintrove/pipeline/decode.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;
using imaging::RasterF32;
using imaging::RasterU16;

imaging::RasterU16 apple_raw_float_to_rgb16(const RasterF32& rgb) {
  RasterU16 out(rgb.height(), rgb.width(), rgb.channels());
  const std::span<const float> src = rgb.data();
  const std::span<std::uint16_t> dst = out.data();
  for (std::size_t i = 0; i < src.size(); ++i) {
    const float v = src[i];
    // NaN fails both comparisons and lands on 0.
    const float clamped = v > 1.0F ? 1.0F : (v > 0.0F ? v : 0.0F);
    dst[i] = static_cast<std::uint16_t>(clamped * 65535.0F);
  }
  return out;
}

namespace {

bool contains(std::size_t height, std::size_t width, const RasterF32& jpeg_raster) {
  return height >= jpeg_raster.height() && width >= jpeg_raster.width();
}

// |ln((w / h) / (jpeg w / jpeg h))|, infinite for an empty size.
double aspect_mismatch(std::size_t height, std::size_t width, const RasterF32& jpeg_raster) {
  if (height == 0 || width == 0 || jpeg_raster.height() == 0 || jpeg_raster.width() == 0) {
    return std::numeric_limits<double>::infinity();
  }
  const double rendering = static_cast<double>(width) / static_cast<double>(height);
  const double jpeg = static_cast<double>(jpeg_raster.width()) / static_cast<double>(jpeg_raster.height());
  return std::abs(std::log(rendering / jpeg));
}

}  // namespace

OrientedAppleRaw orient_apple_raw_to_match_jpeg_raster(RasterF32 rendering, const RasterF32& jpeg_raster,
                                                       const fs::path& jpeg_path) {
  OrientedAppleRaw out{std::move(rendering), {}, std::nullopt};
  const int orientation = read_jpeg_orientation(jpeg_path);
  if (orientation == 1) return out;
  // The helper renders upright; the JPEG raster is stored turned by the inverse of its tag.
  const int inverse = inverse_orientation_value(orientation);
  const bool swaps = inverse >= 5 && inverse <= 8;
  const std::size_t turned_height = swaps ? out.rendering.width() : out.rendering.height();
  const std::size_t turned_width = swaps ? out.rendering.height() : out.rendering.width();
  if (!contains(turned_height, turned_width, jpeg_raster)) return out;

  if (contains(out.rendering.height(), out.rendering.width(), jpeg_raster)) {
    const double unturned = aspect_mismatch(out.rendering.height(), out.rendering.width(), jpeg_raster);
    const double turned = aspect_mismatch(turned_height, turned_width, jpeg_raster);
    if (unturned < turned) return out;
    if (unturned == turned) {
      // Mirrors and the half turn keep the shape, so the shape cannot tell whether the rendering lies
      // mirrored or upside down over the JPEG: the content decides, with the same margin as the LibRaw path.
      if (!std::isfinite(unturned)) return out;
      const ExposureMetadata no_tags;
      OrientationChoice choice;
      {
        const RasterU16 unturned16 = apple_raw_float_to_rgb16(out.rendering);
        // Turning commutes with the clamp and truncation, so the turned copy is turned from the copy.
        const RasterU16 turned16 = apply_orientation_to_rgb_linear(unturned16.clone(), inverse);
        choice = choose_orientation_by_alignment(unturned16, no_tags, turned16, no_tags, jpeg_raster);
      }
      out.crop = choice.crop;
      if (!choice.use_turned) return out;
    }
  }
  out.rendering = apply_orientation_to_rgb_linear(std::move(out.rendering), inverse);
  out.warnings.push_back(
      fmt::format("Applied inverse JPEG orientation tag {} to Apple RAW output to match the JPEG raster orientation.",
                  orientation));
  return out;
}

AlignmentResult prepare_aligned_inputs_apple_raw(RasterF32 rendering, const fs::path& jpeg_path) {
  RasterF32 sdr_linear = decode_jpeg_to_linear_rgb(jpeg_path);
  OrientedAppleRaw oriented = orient_apple_raw_to_match_jpeg_raster(std::move(rendering), sdr_linear, jpeg_path);

  AlignmentCrop crop;
  if (oriented.crop) {
    crop = *oriented.crop;
  } else {
    // The clamped 16-bit copy only finds the offset; it lives for the search alone.
    const RasterU16 alignment_copy = apple_raw_float_to_rgb16(oriented.rendering);
    crop = decide_alignment(alignment_copy, sdr_linear, ExposureMetadata{});
  }

  AlignmentResult result;
  if (crop.method == AlignMethod::none) {
    result.rendering = std::move(oriented.rendering);
  } else {
    result.rendering = crop_raster(oriented.rendering, crop.left, crop.top, static_cast<int>(sdr_linear.width()),
                                   static_cast<int>(sdr_linear.height()));
    oriented.rendering.release();
  }
  result.sdr = std::move(sdr_linear);
  result.crop = crop;
  result.warnings = std::move(oriented.warnings);
  return result;
}

NormalizationResult compute_normalization_result_apple_raw(const RasterF32& aligned, const RasterF32& sdr_linear) {
  // The float rendering is already in linear units: no division, and the baseline is unity.
  const RasterF32 hdr_luma = bt709_luma(aligned);
  return compute_normalization_result_from_luma(hdr_luma, sdr_linear, 1.0, APPLE_RAW_UNITY_FALLBACK_WARNING);
}

DecodeArtifacts normalize_apple_raw_float(const RasterF32& aligned, double exposure_scale) {
  RasterF32 scaled = aligned.clone();
  const auto scale = static_cast<float>(exposure_scale);
  for (float& v : scaled.data()) v *= scale;
  return build_decode_artifacts_from_rgb_linear(std::move(scaled));
}

AppleRawPrepared decode_and_align_apple_raw(const fs::path& raw_path, const fs::path& jpeg_path,
                                            const fs::path& helper_path, const AppleRawDecodeSettings& settings) {
  AppleRawDecode decode = decode_apple_raw_to_linear_float(raw_path, helper_path, settings);
  AppleRawPrepared prepared;
  prepared.helper_version = decode.tool_version();
  prepared.helper_result = std::move(decode.helper_result);
  prepared.alignment = prepare_aligned_inputs_apple_raw(std::move(decode.rgb), jpeg_path);
  prepared.normalization = compute_normalization_result_apple_raw(prepared.alignment.rgb_float(),
                                                                  std::get<RasterF32>(prepared.alignment.sdr));
  return prepared;
}

}  // namespace glintrove::pipeline
