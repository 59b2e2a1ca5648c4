/*
 * Converts processing requests from JSON and writes results and progress events back to it. Each
 * enum has one name table that serves both reading and writing. The readers check the shape of the
 * value first, then take the fields one after another and stop at the first error, so a caller
 * gets either a complete structure or one message. The writers emit a fixed set of keys, with null
 * standing for an absent optional value.
 */
#include "glintrove/app/models/process.h"

#include <fmt/format.h>

#include <array>

namespace glintrove::app {

namespace {

// The first spelling of each value is the written one.
constexpr std::array<EnumName<OutputMode>, 4> OUTPUT_MODE_NAMES{{
    {"separateFolder", OutputMode::separate_folder},
    {"SeparateFolder", OutputMode::separate_folder},
    {"alongsideOriginals", OutputMode::alongside_originals},
    {"AlongsideOriginals", OutputMode::alongside_originals},
}};

// The size is written out, so a new row needs a new count: a row too many fails to compile, while
// a count too high leaves value-initialised rows at the end.
constexpr std::array<EnumName<OutputFlavor>, 8> OUTPUT_FLAVOR_NAMES{{
    {"ultraHdr", OutputFlavor::ultra_hdr},
    {"UltraHdr", OutputFlavor::ultra_hdr},
    {"webHdr", OutputFlavor::web_hdr},
    {"WebHdr", OutputFlavor::web_hdr},
    {"appleFriendly", OutputFlavor::apple_friendly},
    {"AppleFriendly", OutputFlavor::apple_friendly},
    {"appleNative", OutputFlavor::apple_native},
    {"AppleNative", OutputFlavor::apple_native},
}};

// Lists one spelling for each source, where the tables above list two for each value.
constexpr std::array<EnumName<RawSource>, 2> RAW_SOURCE_NAMES{{
    {"appleRaw", RawSource::apple_raw},
    {"libraw", RawSource::libraw},
}};

// Keeps the key in the output with an explicit null when there is no value, so readers find the
// same keys in every object.
Json nullable_json(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

}  // namespace

// Uses the table that parse_output_mode reads from, so a new enumerator needs a row there to work
// in both directions.
std::string_view output_mode_name(OutputMode mode) { return enum_name<OutputMode>(mode, OUTPUT_MODE_NAMES); }
std::string_view output_flavor_name(OutputFlavor flavor) {
  return enum_name<OutputFlavor>(flavor, OUTPUT_FLAVOR_NAMES);
}
std::string_view raw_source_name(RawSource source) { return enum_name<RawSource>(source, RAW_SOURCE_NAMES); }

std::expected<OutputMode, std::string> parse_output_mode(const Json& value) {
  return read_enum<OutputMode>(value, OUTPUT_MODE_NAMES);
}
std::expected<OutputFlavor, std::string> parse_output_flavor(const Json& value) {
  return read_enum<OutputFlavor>(value, OUTPUT_FLAVOR_NAMES);
}
std::expected<RawSource, std::string> parse_raw_source(const Json& value) {
  return read_enum<RawSource>(value, RAW_SOURCE_NAMES);
}

// Absent fields stay empty in the result instead of being filled in with defaults, so later code
// can tell "not given" from a chosen value. Ranges are not checked here: a strength of 7 is
// accepted as a number. Keys that are not read below are ignored.
std::expected<ProcessOptions, std::string> process_options_from_json(const Json& value) {
  ProcessOptions options;
  // A null argument counts as "no options given" and must be handled before expect_object, which
  // would refuse it.
  if (value.is_null()) return options;
  if (auto ok = expect_object(value); !ok) return std::unexpected(ok.error());

  auto strength = optional_number(value, "strength");
  if (!strength) return std::unexpected(strength.error());
  // One dereference unwraps the expected and leaves an optional, so a missing or null strength is
  // copied on as empty. The fields below follow the same pattern.
  options.strength = *strength;
  auto boost = optional_number(value, "appleGainBoostEv");
  if (!boost) return std::unexpected(boost.error());
  options.apple_gain_boost_ev = *boost;
  auto output_dir = optional_string(value, "outputDir");
  if (!output_dir) return std::unexpected(output_dir.error());
  options.output_dir = *output_dir;
  auto mode = optional_enum<OutputMode>(value, "outputMode", OUTPUT_MODE_NAMES);
  if (!mode) return std::unexpected(mode.error());
  options.output_mode = *mode;
  auto flavor = optional_enum<OutputFlavor>(value, "outputFlavor", OUTPUT_FLAVOR_NAMES);
  if (!flavor) return std::unexpected(flavor.error());
  options.output_flavor = *flavor;
  auto suffix = optional_string(value, "alongsideSuffix");
  if (!suffix) return std::unexpected(suffix.error());
  options.alongside_suffix = *suffix;
  auto skip = optional_bool(value, "skipExisting");
  if (!skip) return std::unexpected(skip.error());
  options.skip_existing = *skip;
  auto job_id = optional_string(value, "jobId");
  if (!job_id) return std::unexpected(job_id.error());
  options.job_id = *job_id;
  auto raw_source = optional_enum<RawSource>(value, "rawSource", RAW_SOURCE_NAMES);
  if (!raw_source) return std::unexpected(raw_source.error());
  options.raw_source = *raw_source;
  return options;
}

// All three fields are required and must be strings, but an empty string passes. Neither path is
// looked up on disk.
std::expected<ProcessPairInput, std::string> process_pair_input_from_json(const Json& value) {
  if (auto ok = expect_object(value); !ok) return std::unexpected(ok.error());
  ProcessPairInput pair;
  auto stem = required_string(value, "stem");
  if (!stem) return std::unexpected(stem.error());
  pair.stem = std::move(*stem);
  auto dng = required_string(value, "dng");
  if (!dng) return std::unexpected(dng.error());
  pair.dng = std::move(*dng);
  auto jpeg = required_string(value, "jpeg");
  if (!jpeg) return std::unexpected(jpeg.error());
  pair.jpeg = std::move(*jpeg);
  return pair;
}

// The list is all or nothing: one bad pair discards those already read. An empty array is valid
// and gives an empty list.
std::expected<std::vector<ProcessPairInput>, std::string> process_pair_inputs_from_json(const Json& value) {
  if (!value.is_array()) return std::unexpected(invalid_type_text(value, "a sequence"));
  std::vector<ProcessPairInput> pairs;
  pairs.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto pair = process_pair_input_from_json(value[i]);
    // Prefixes the zero-based position, so a second pair without a dng reads "item 1: missing
    // field `dng`".
    if (!pair) return std::unexpected(fmt::format("item {}: {}", i, pair.error()));
    pairs.push_back(std::move(*pair));
  }
  return pairs;
}

Json to_json(const ProcessResponse& response) {
  Json out = Json::object();
  out["jobId"] = response.job_id;
  out["report"] = response.report;
  return out;
}

// The report and error keys are both written whatever the status is, each null when its value is
// absent.
Json to_json(const BatchProcessResult& result) {
  Json out = Json::object();
  out["stem"] = result.stem;
  out["status"] = pair_status_name(result.status);
  out["report"] = nullable_json(result.report);
  out["error"] = nullable(result.error);
  return out;
}

// The counters are copied as given and not recomputed from the results, so whoever fills the
// response must keep them consistent with the list.
Json to_json(const BatchProcessResponse& response) {
  Json results = Json::array();
  for (const auto& result : response.results) results.push_back(to_json(result));
  Json out = Json::object();
  out["jobId"] = response.job_id;
  out["total"] = response.total;
  out["succeeded"] = response.succeeded;
  out["failed"] = response.failed;
  out["skipped"] = response.skipped;
  out["canceled"] = response.canceled;
  out["results"] = std::move(results);
  return out;
}

// Carries the pair's identity and paths in every event, so a receiver can place it without having
// kept earlier ones.
Json to_json(const ProcessProgressEvent& event) {
  Json out = Json::object();
  out["jobId"] = event.job_id;
  out["stem"] = event.stem;
  out["dngPath"] = event.dng_path;
  out["jpegPath"] = event.jpeg_path;
  out["index"] = event.index;
  out["total"] = event.total;
  out["stage"] = event.stage;
  out["status"] = pair_status_name(event.status);
  out["message"] = event.message;
  out["resultJpgPath"] = nullable(event.result_jpg_path);
  out["warnings"] = string_array(event.warnings);
  out["error"] = nullable(event.error);
  out["report"] = nullable_json(event.report);
  return out;
}

}  // namespace glintrove::app
