#pragma once
// Checking the finished output before success is reported: gain-map signalling per flavor, the decode
// probe of ultrahdr_app, the MPF index and the embedded gain map, and that the primary image is still the
// camera JPEG's image data byte for byte.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/pipeline/flavors.h"
#include "glintrove/pipeline/report.h"
#include "glintrove/pipeline/tools.h"

namespace glintrove::pipeline {

// Fills the validation report of `output_jpeg` for `flavor`; writes the extracted gain-map image to
// `gainmap_path` when the MPF index leads to it. PipelineError "ultrahdr_app is required for validation but
// was not found." and, for "apple-native" without a helper, "Apple Native validation requires the Apple
// Native helper, but it was not provided.". Programs that cannot be started throw std::runtime_error.
[[nodiscard]] ValidationReport validate_output(const std::filesystem::path& output_jpeg,
                                               const std::filesystem::path& gainmap_path, OutputFlavor flavor,
                                               const std::optional<AppleMpfVariant>& variant,
                                               const std::optional<std::filesystem::path>& apple_native_helper,
                                               const ToolLocations& locations = current_tool_locations());

// Returns when every check of the flavor passed; otherwise PipelineError "Validation failed: " and the
// missing items joined by ", ".
void ensure_validation_passes(const ValidationReport& report, OutputFlavor flavor,
                              const std::optional<AppleMpfVariant>& variant);

// A probe metric ("minContentBoost", ...) read from the probe's output: the number after "--{name} " on the
// first line that carries it. None when absent, unreadable or not a number.
[[nodiscard]] std::optional<double> probe_metric(const std::optional<std::string>& probe_output, std::string_view name);

struct PrimaryScanAndMarkers {
  imaging::Bytes scan;               // from the 0xFF of SOS through the EOI ending the image data
  std::vector<std::string> markers;  // "0xe1"-style codes after SOI, SOS last
};
// PipelineError with the structure reader's texts.
[[nodiscard]] PrimaryScanAndMarkers extract_primary_scan_and_markers(const std::filesystem::path& jpeg);

[[nodiscard]] PrimaryImageVerification verify_primary_image_preservation(const std::filesystem::path& base_jpeg,
                                                                         const std::filesystem::path& output_jpeg);
// PipelineError when the two scans differ.
void ensure_primary_image_preserved(const PrimaryImageVerification& verification);

}  // namespace glintrove::pipeline
