#pragma once
// The pipeline program's command line: one record with a field per option.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "glintrove/pipeline/choices.h"

namespace glintrove::pipeline {

struct PipelineOptions {
  std::optional<std::string> raw;
  std::optional<std::string> dng;
  std::string jpg;
  Stage stage = Stage::decode;
  OutputFlavor output_flavor = OutputFlavor::ultrahdr;
  AppleMpfLayout apple_mpf_layout = AppleMpfLayout::three_image;
  GContainerMode apple_gcontainer_mode = GContainerMode::strip;
  std::optional<std::string> output_dir;
  std::optional<std::string> output_raw;
  std::optional<std::string> output_jpg;
  std::optional<Profile> profile;
  std::optional<double> strength;
  int gainmap_scale = 2;
  int gainmap_quality = 85;
  std::optional<double> min_content_boost;
  std::optional<double> max_content_boost;
  std::optional<double> target_display_nits;
  std::optional<double> hdr_ev_offset;
  double apple_gain_boost_ev = 0.0;
  std::optional<std::string> apple_native_helper;
  RawSource raw_source = default_raw_source();
  Demosaic demosaic = DEFAULT_DEMOSAIC;  // not a command-line option; the fidelity benchmark sets it
  std::optional<std::string> apple_raw_helper;
  std::optional<bool> single_channel_gainmap;  // unset, true (--single-channel-gainmap), false (--multi-...)
  bool json = false;
  bool verbose = false;
  bool progress = false;
};

// Reads the arguments after the program name, or gives the one-line reason the command line is refused
// (without "error: "). Nothing is checked on disk here.
[[nodiscard]] std::expected<PipelineOptions, std::string> parse_args(const std::vector<std::string>& args);

// The usage summary printed with every refused command line.
[[nodiscard]] std::string usage_text();

}  // namespace glintrove::pipeline
