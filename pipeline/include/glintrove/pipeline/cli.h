#pragma once
// The pipeline program's command line: one record with a field per option.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace glintrove::pipeline {

inline constexpr const char* DEFAULT_OUTPUT_FLAVOR = "ultrahdr";
inline constexpr const char* WEB_OUTPUT_FLAVOR = "web-hdr";
inline constexpr const char* LEGACY_APPLE_FRIENDLY_OUTPUT_FLAVOR = "apple-friendly";
inline constexpr const char* APPLE_NATIVE_OUTPUT_FLAVOR = "apple-native";

struct PipelineOptions {
  std::optional<std::string> raw;
  std::optional<std::string> dng;
  std::string jpg;
  std::string stage = "decode";
  std::string output_flavor = DEFAULT_OUTPUT_FLAVOR;
  std::string apple_mpf_layout = "three-image";
  std::string apple_gcontainer_mode = "strip";
  std::optional<std::string> output_dir;
  std::optional<std::string> output_raw;
  std::optional<std::string> output_jpg;
  std::optional<std::string> profile;
  std::optional<double> strength;
  int gainmap_scale = 2;
  int gainmap_quality = 85;
  std::optional<double> min_content_boost;
  std::optional<double> max_content_boost;
  std::optional<double> target_display_nits;
  std::optional<double> hdr_ev_offset;
  double apple_gain_boost_ev = 0.0;
  std::optional<std::string> apple_native_helper;
  std::string raw_source;  // "apple-raw" or "libraw"; the default is the platform's (see default_raw_source)
  std::optional<std::string> apple_raw_helper;
  std::optional<bool> single_channel_gainmap;  // unset, true (--single-channel-gainmap), false (--multi-...)
  bool json = false;
  bool verbose = false;
  bool progress = false;
};

// "apple-raw" on macOS; "libraw" elsewhere, where the Apple RAW engine cannot run.
[[nodiscard]] const char* default_raw_source();

// Reads the arguments after the program name, or gives the one-line reason the command line is refused
// (without "error: "). Nothing is checked on disk here.
[[nodiscard]] std::expected<PipelineOptions, std::string> parse_args(const std::vector<std::string>& args);

// The usage summary printed with every refused command line.
[[nodiscard]] std::string usage_text();

}  // namespace glintrove::pipeline
