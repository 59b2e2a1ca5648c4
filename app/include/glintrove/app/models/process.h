#pragma once
// The records of the processing commands: the options and pairs the page sends, and the answers and
// progress events the backend sends back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/app/models/json_fields.h"
#include "glintrove/app/models/pair.h"

namespace glintrove::app {

// Where outputs go. Read in camelCase and PascalCase.
enum class OutputMode { separate_folder, alongside_originals };
// The kind of HDR JPEG. Read in camelCase and PascalCase.
enum class OutputFlavor { ultra_hdr, web_hdr, apple_friendly, apple_native };
// Which RAW decoder the pipeline uses. Read in camelCase only.
enum class RawSource { apple_raw, libraw };

// The written (camelCase) names: "ultraHdr", "libraw", ...
[[nodiscard]] std::string_view output_mode_name(OutputMode mode);
[[nodiscard]] std::string_view output_flavor_name(OutputFlavor flavor);
[[nodiscard]] std::string_view raw_source_name(RawSource source);

// Parse one enum value (for the terminal front end and tests); the error is the "unknown variant" text.
[[nodiscard]] std::expected<OutputMode, std::string> parse_output_mode(const Json& value);
[[nodiscard]] std::expected<OutputFlavor, std::string> parse_output_flavor(const Json& value);
[[nodiscard]] std::expected<RawSource, std::string> parse_raw_source(const Json& value);

// Every member is optional; what an absent member means is decided where it is used.
struct ProcessOptions {
  std::optional<double> strength;
  std::optional<double> apple_gain_boost_ev;
  std::optional<std::string> output_dir;
  std::optional<OutputMode> output_mode;
  std::optional<OutputFlavor> output_flavor;
  std::optional<std::string> alongside_suffix;  // read and ignored: the suffix is always the flavor's
  std::optional<bool> skip_existing;
  std::optional<std::string> job_id;
  std::optional<RawSource> raw_source;
};

// One pair of a batch.
struct ProcessPairInput {
  std::string stem;
  std::string dng;
  std::string jpeg;
};

struct ProcessResponse {
  std::string job_id;
  Json report;  // the pipeline's report, with the output path set by the run
};

struct BatchProcessResult {
  std::string stem;
  PairStatus status = PairStatus::pending;
  std::optional<Json> report;
  std::optional<std::string> error;
};

struct BatchProcessResponse {
  std::string job_id;
  std::uint64_t total = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t canceled = 0;
  std::vector<BatchProcessResult> results;
};

// The payload of every "pipeline-progress" event.
struct ProcessProgressEvent {
  std::string job_id;
  std::string stem;
  std::string dng_path;
  std::string jpeg_path;
  std::uint64_t index = 0;
  std::uint64_t total = 0;
  std::string stage;
  PairStatus status = PairStatus::pending;
  std::string message;
  std::optional<std::string> result_jpg_path;
  std::vector<std::string> warnings;
  std::optional<std::string> error;
  std::optional<Json> report;
};

// Readers: members they do not know are ignored; errors are the conversion texts of json_fields.h
// (without the "invalid args" prefix, which the command adds).
[[nodiscard]] std::expected<ProcessOptions, std::string> process_options_from_json(const Json& value);
[[nodiscard]] std::expected<ProcessPairInput, std::string> process_pair_input_from_json(const Json& value);
[[nodiscard]] std::expected<std::vector<ProcessPairInput>, std::string> process_pair_inputs_from_json(
    const Json& value);

[[nodiscard]] Json to_json(const ProcessResponse& response);
[[nodiscard]] Json to_json(const BatchProcessResult& result);
[[nodiscard]] Json to_json(const BatchProcessResponse& response);
[[nodiscard]] Json to_json(const ProcessProgressEvent& event);

}  // namespace glintrove::app
