#pragma once
// What the pipeline tells its caller: the stage reports (JSON or text on stdout) and progress lines on
// stderr.

#include <array>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/pipeline/choices.h"

namespace glintrove::pipeline {

// What both stages report of the HDR intent they made: the tuning, the pair, the alignment, the exposure
// normalization, the camera, the intent's statistics before clipping, the decode source and the warnings.
// `width`, `height` and the statistics are those of the raster the stage wrote; `output_size_bytes` is the
// size of the stage's output file. Its nlohmann::json member's destructor throws only when memory runs out.
struct IntentReport {  // NOLINT(bugprone-exception-escape)
  std::string profile_name;
  double strength = 0.0;
  std::string dng_path;
  std::string jpg_path;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t raw_decode_width = 0;
  std::int64_t raw_decode_height = 0;
  AlignMethod alignment_method = AlignMethod::none;
  std::int64_t alignment_crop_left = 0;
  std::int64_t alignment_crop_top = 0;
  std::optional<double> alignment_score;
  std::int64_t output_size_bytes = 0;
  double baseline_exposure = 0.0;
  double baseline_exposure_offset = 0.0;
  double total_exposure_ev = 0.0;
  double baseline_exposure_scale = 1.0;
  double midtone_offset_ev = 0.0;
  double final_exposure_scale = 1.0;
  double hdr_ev_offset = 0.0;
  double effective_exposure_scale = 1.0;
  std::int64_t midtone_sample_count = 0;
  std::optional<std::string> original_raw_file_name;
  std::optional<std::string> unique_camera_model;
  std::array<double, 3> preclip_channel_min{};
  std::array<double, 3> preclip_channel_max{};
  std::int64_t clipped_sample_count = 0;
  RawSource raw_source_requested = RawSource::libraw;
  RawSource raw_source_used = RawSource::libraw;
  nlohmann::ordered_json apple_raw_helper_version;  // any JSON value; null when absent
  std::vector<std::string> warnings;

  // Its members under their report keys (the reports place them among their own).
  [[nodiscard]] nlohmann::ordered_json to_dict() const;
};

struct DecodeReport {
  std::string hdr_format = "rgba1010102";
  std::string output_raw_path;
  std::array<int, 3> packed_channel_min{};
  std::array<int, 3> packed_channel_max{};
  IntentReport intent;

  [[nodiscard]] nlohmann::ordered_json to_dict() const;
  [[nodiscard]] std::string to_text() const;
};

struct ValidationReport {
  std::optional<std::string> iso_urn;
  std::optional<std::string> hdrgm_version;
  // hdrgm_gain_map_min, hdrgm_gain_map_max and hdrgm_hdr_capacity_max are always null.
  std::vector<std::string> gcontainer_directory_item_semantic;
  std::vector<std::string> gcontainer_directory_item_mime;
  std::optional<double> probe_min_content_boost;
  std::optional<double> probe_max_content_boost;
  std::optional<double> probe_hdr_capacity_max;
  std::optional<std::string> mpf_version;
  std::optional<std::int64_t> number_of_images;
  std::optional<std::string> preview_mp_image_type;
  std::optional<std::string> gainmap_mp_image_type;
  bool gainmap_jpeg_magic_ok = false;
  bool decode_probe_ok = false;
  std::optional<std::string> decode_probe_output;
  std::optional<std::string> apple_aux_type_present;
  bool apple_native_probe_ok = false;
  std::optional<std::string> apple_native_probe_output;
  // Checked but not part of the report's JSON: the size MP entry 1 declares, and the real length of the
  // file's primary image (SOI through the EOI ending its scan), each when it could be read.
  std::optional<std::int64_t> mpf_primary_image_size;
  std::optional<std::int64_t> primary_image_length;

  [[nodiscard]] nlohmann::ordered_json to_dict() const;
};

struct PrimaryImageVerification {
  std::int64_t base_scan_length = 0;
  std::int64_t output_scan_length = 0;
  bool scan_data_equal = false;
  std::vector<std::string> base_marker_sequence;  // "0xd8"-style codes
  std::vector<std::string> output_marker_sequence;

  [[nodiscard]] nlohmann::ordered_json to_dict() const;
};

// Holds an IntentReport (see there on its destructor).
struct FullReport {  // NOLINT(bugprone-exception-escape)
  OutputFlavor output_flavor = OutputFlavor::ultrahdr;
  std::optional<std::int64_t> web_long_edge;
  std::optional<std::int64_t> web_jpeg_quality;
  std::optional<AppleMpfLayout> apple_mpf_layout;
  std::optional<GContainerMode> apple_gcontainer_mode;
  std::string hdr_raw_path;
  std::string stripped_jpg_path;
  std::string output_jpg_path;
  std::string result_jpg_path;
  std::string gainmap_path;
  double apple_gain_boost_ev = 0.0;
  double min_content_boost = 1.0;
  double max_content_boost = 1.0;
  double target_display_nits = 0.0;
  bool use_multi_channel_gainmap = false;
  std::vector<std::string> ultrahdr_command;
  ValidationReport validation;
  PrimaryImageVerification primary_image_verification;
  IntentReport intent;

  [[nodiscard]] nlohmann::ordered_json to_dict() const;
  [[nodiscard]] std::string to_text() const;
};

// The JSON form: the members of to_dict() as one pretty-printed, pure-ASCII document with a final line
// break (non-finite numbers as null).
[[nodiscard]] std::string report_json(const nlohmann::ordered_json& dict);

// Prints the report on stdout (JSON form or text form) and flushes.
void emit_report(const DecodeReport& report, bool as_json);
void emit_report(const FullReport& report, bool as_json);

// Called with stage, status and message. Empty when progress lines are not wanted.
using ProgressReporter = std::function<void(std::string_view, std::string_view, std::string_view)>;

// The progress line "progress:{...}" without its line break.
[[nodiscard]] std::string progress_line(std::string_view stage, std::string_view status, std::string_view message);
// A reporter that writes each progress line to stderr and flushes it, or an empty one when not enabled.
[[nodiscard]] ProgressReporter make_progress_reporter(bool enabled);
// Calls the reporter when there is one.
void report_progress(const ProgressReporter& reporter, std::string_view stage, std::string_view status,
                     std::string_view message);

}  // namespace glintrove::pipeline
