// The Apple RAW probe helper: finding it, its argument vector, running it with its one software-renderer
// retry, reading its failure answers, and loading its half-float export.

#include "glintrove/pipeline/apple_raw.h"

#include <fmt/format.h>
#include <stdlib.h>  // mkdtemp

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "glintrove/common/files.h"
#include "glintrove/common/text.h"
#include "glintrove/imaging/byte_reader.h"
#include "glintrove/imaging/half_float.h"
#include "glintrove/pipeline/errors.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;
using nlohmann::json;

// An unset variable gives none, while one set to nothing gives an empty string. The text is copied
// at once because the pointer from getenv may stop being valid when the environment changes.
std::optional<std::string> process_environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---------------------------------------------------------------------------------------------------------
// Lookup

namespace {

bool is_existing_file(const fs::path& path) {
  std::error_code error;
  // The error_code overload makes a missing or unreachable path answer false; the other overload
  // would throw.
  return fs::is_regular_file(path, error);
}

}  // namespace

std::optional<fs::path> resolve_apple_raw_helper(const std::optional<std::string>& explicit_path,
                                                 const ToolLocations& locations) {
  return find_helper_program(APPLE_RAW_HELPER_NAME, explicit_path, locations);
}

// ---------------------------------------------------------------------------------------------------------
// Argument vector, failure answers, retry rule

namespace {

// Whitespace and case do not matter, so " Yes " turns the software renderer on. An unset variable
// or another text, such as "2", leaves it off.
bool software_renderer_from_environment(const EnvironmentLookup& environment) {
  const std::optional<std::string> value = environment(APPLE_RAW_SOFTWARE_RENDERER_ENV);
  if (!value) return false;
  const std::string flag = common::to_lower(common::trim(*value));
  return flag == "1" || flag == "on" || flag == "yes" || flag == "true";
}

// Blank text and "default" in any case give none, so build_apple_raw_probe_command leaves the flag
// out. Other text is passed on trimmed but otherwise unchanged: " 8 " becomes "8".
std::optional<std::string> decoder_version_from_environment(const EnvironmentLookup& environment) {
  const std::optional<std::string> value = environment(APPLE_RAW_DECODER_VERSION_ENV);
  if (!value) return std::nullopt;
  const std::string version(common::trim(*value));
  if (version.empty() || common::to_lower(version) == "default") return std::nullopt;
  return version;
}

// A JSON value as text: strings as they are, other values in their JSON form; none for null.
std::optional<std::string> value_text(const json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The trimmed text of `key`, none when it is missing, null or blank.
std::optional<std::string> trimmed_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  const std::optional<std::string> text = value_text(*it);
  if (!text) return std::nullopt;
  std::string trimmed(common::trim(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Builds the arguments for both the first run and the retry. With `software_renderer` empty, the
// environment decides; an explicit true or false overrides it. The decoder version is read from
// the environment in both cases, so a retry asks for the same decoder as the first run.
std::vector<std::string> build_apple_raw_probe_command(const fs::path& raw_path, const fs::path& helper_path,
                                                       const fs::path& export_dir,
                                                       std::optional<bool> software_renderer,
                                                       const EnvironmentLookup& environment) {
  std::vector<std::string> argv{
      helper_path.string(), "--input", raw_path.string(),     "--edr-values",     "0", "--skip-lens-off",
      "--scale-factor",     "1.0",     "--linear-export-dir", export_dir.string()};
  if (software_renderer.value_or(software_renderer_from_environment(environment))) {
    argv.emplace_back("--software-renderer");
  }
  if (auto version = decoder_version_from_environment(environment)) {
    argv.emplace_back("--decoder-version");
    argv.push_back(std::move(*version));
  }
  return argv;
}

// Turns a failed run into text for the messages and fields for the retry rule. `details` starts as
// the general tool text and is replaced only when the output holds a usable "error" or
// "errorCode". Output that is empty, not JSON or not an object leaves the other fields unset, so
// such a failure is never retried.
AppleRawHelperFailure parse_apple_raw_helper_failure(const std::vector<std::string>& argv,
                                                     const common::ProcessResult& result) {
  AppleRawHelperFailure failure;
  failure.details = common::tool_details_text(argv, result);
  if (result.stdout_text.empty()) return failure;
  // With exceptions off, bad JSON comes back as a discarded value. The run has already failed, and
  // a parse error here would hide its real cause.
  const json answer = json::parse(result.stdout_text, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded() || !answer.is_object()) return failure;

  failure.message = trimmed_member(answer, "error");
  failure.code = trimmed_member(answer, "errorCode");
  if (const auto it = answer.find("diagnostics"); it != answer.end() && it->is_object()) {
    for (const auto& [key, value] : it->items()) {
      // value_text returns none for null, so this skip is what makes the dereference below valid.
      if (value.is_null()) continue;
      // JSON booleans read as "true"/"false", numbers in their JSON form.
      failure.diagnostics[key] = *value_text(value);
    }
  }
  // With both parts present the text reads "message / code", for example "no image / probeFailed".
  if (failure.message && failure.code) {
    failure.details = *failure.message + " / " + *failure.code;
  } else if (failure.message) {
    failure.details = *failure.message;
  } else if (failure.code) {
    failure.details = *failure.code;
  }
  return failure;
}

// Allows the retry only for one failure: the code is exactly "probeFailed" and the message says
// that no output image was produced. It is also refused when the software renderer was already in
// use, since a second run would repeat the same setup.
bool should_retry_apple_raw_with_software_renderer(const std::vector<std::string>& argv,
                                                   const std::optional<std::string>& message,
                                                   const std::optional<std::string>& code,
                                                   const std::map<std::string, std::string>& diagnostics) {
  // The flag already given (also when the environment forces it) rules the retry out.
  for (const std::string& argument : argv) {
    if (argument == "--software-renderer") return false;
  }
  // A missing code compares unequal to the literal, so it rules the retry out as well.
  if (code != "probeFailed") return false;
  if (!message || common::to_lower(*message).find("produced no output image") == std::string::npos) return false;
  // The helper may report the software renderer without having been given the flag. A JSON true
  // arrives here as the text "true" from parse_apple_raw_helper_failure, so booleans and strings
  // are handled alike.
  if (const auto it = diagnostics.find("softwareRenderer");
      it != diagnostics.end() && common::to_lower(it->second) == "true") {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------
// Running the helper

nlohmann::ordered_json AppleRawDecode::tool_version() const {
  // The answer may be any kind of JSON value, so its kind is checked before the lookup. A missing
  // or non-string "toolVersion" gives JSON null, not an error.
  if (helper_result.is_object()) {
    const auto it = helper_result.find("toolVersion");
    if (it != helper_result.end() && it->is_string()) return it->get<std::string>();
  }
  return nullptr;
}

namespace {

// A fresh directory "glintrove-apple-raw-XXXXXX" in the system's temporary directory, removed with its
// contents (errors ignored) however the decode ends.
class HelperTempDir {
 public:
  HelperTempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string,
    // and after success it holds the real path.
    std::string pattern = (fs::temp_directory_path() / (std::string(APPLE_RAW_TEMP_DIR_PREFIX) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      // When the constructor throws, the destructor does not run; no directory was created, so
      // there is nothing to remove.
      throw std::runtime_error(
          fmt::format("cannot create a temporary directory {}: {}", pattern, std::strerror(errno)));
    }
    path_ = pattern;
  }
  ~HelperTempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  HelperTempDir(const HelperTempDir&) = delete;
  HelperTempDir& operator=(const HelperTempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string time_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} seconds", limit.count() / 1000);
  return fmt::format("{:g} seconds", static_cast<double>(limit.count()) / 1000.0);
}

// The status of a failed run as the messages show it: the exit status, or minus the signal that ended it.
int failure_status(const common::ProcessResult& result) {
  return result.term_signal != 0 ? -result.term_signal : result.exit_code;
}

// A name without a slash is searched for on PATH; text with a slash is taken as a path and must
// exist itself. For "helper" a file in the current directory is therefore not enough, while
// "./helper" would find it.
bool helper_exists(const fs::path& helper) {
  const std::string text = helper.string();
  if (text.find('/') == std::string::npos) return common::find_on_path(text).has_value();
  std::error_code error;
  return fs::exists(helper, error);
}

common::ProcessResult run_helper(const std::vector<std::string>& argv, const fs::path& helper,
                                 std::chrono::milliseconds time_limit) {
  // Checked before the start so that a missing helper becomes a PipelineError with a clear message
  // and not the runtime_error below.
  if (!helper_exists(helper)) throw PipelineError(fmt::format("Apple RAW helper not found: {}", helper.string()));
  common::ProcessOptions options;
  options.timeout = time_limit;
  auto run = common::run_process(argv, options);
  // A helper that is there but cannot be started is not an expected failure.
  if (!run) throw std::runtime_error(run.error());
  return std::move(*run);
}

// A byte count that may exceed 64 bits (dimensions are the helper's word), in decimal.
__extension__ typedef unsigned __int128 ByteCount;  // NOLINT(modernize-use-using)

// Formats by hand by taking the last digit and putting it in front: 120 yields "0", then "20",
// then "120". Zero needs its own case because the loop would leave the text empty.
std::string decimal(ByteCount value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

[[noreturn]] void fail_size_mismatch(std::uintmax_t got, ByteCount expected, std::uint64_t width,
                                     std::uint64_t height) {
  throw PipelineError(
      fmt::format("Apple RAW linear export size mismatch: got {} bytes, expected {} for {}x{} RGBA Float16.", got,
                  decimal(expected), width, height));
}

// One entry for each of the 65536 bit patterns of a half float, so the 16-bit word read from the
// file is the index itself and needs no range check. The static local is filled on the first call,
// and the language guarantees that concurrent first calls build it once.
const std::vector<float>& half_table() {
  static const std::vector<float> table = [] {
    std::vector<float> values(65536);
    for (std::size_t h = 0; h < values.size(); ++h) values[h] = imaging::half_to_float(static_cast<std::uint16_t>(h));
    return values;
  }();
  return table;
}

// Rows top to bottom of RGBA little-endian half floats; alpha is dropped. The file's size is checked before
// anything is read, and nothing beyond width x height x 8 bytes is ever read.
imaging::RasterF32 read_linear_export(const fs::path& path, std::uint64_t width, std::uint64_t height) {
  // Four channels of two bytes make 8 bytes per pixel: 6000 x 4000 expects 192000000. The cast
  // comes first so that the product is formed in 128 bits; in 64 bits, 4294967296 x 4294967296
  // would wrap to 0.
  const ByteCount expected = static_cast<ByteCount>(width) * height * 8U;
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) throw PipelineError("Apple RAW helper did not produce a linear export file.");
  // This comparison comes before the raster is allocated, so dimensions that do not fit the file
  // end here and not in a huge allocation.
  if (static_cast<ByteCount>(size) != expected) fail_size_mismatch(size, expected, width, height);

  // The file may change between the size check and the read: shorter or longer is the same mismatch.
  const auto bytes = common::read_regular_file(path, size);
  if (!bytes) {
    // The measured size is also the read limit, so a file that has grown since then shows up as
    // this error. Other read errors are not a mismatch and stay a runtime_error.
    if (bytes.error().size_over_limit) fail_size_mismatch(*bytes.error().size_over_limit, expected, width, height);
    throw std::runtime_error(fmt::format("cannot read {}: {}", path.string(), bytes.error().reason));
  }
  // Catches a file that has shrunk since it was measured, before the loop below relies on the full
  // length.
  if (bytes->size() != size) fail_size_mismatch(bytes->size(), expected, width, height);

  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  imaging::RasterF32 rgb(h, w, 3);
  const std::vector<float>& table = half_table();
  imaging::ByteReader reader(*bytes, imaging::ByteOrder::little_endian);
  const std::span<float> out = rgb.data();
  // Each turn writes three floats and consumes 8 bytes. A 2 x 1 image has 6 floats, so i takes 0
  // and 3 and exactly 16 bytes are read. The reads must keep this order, because the reader moves
  // forward with each one.
  for (std::size_t i = 0; i < out.size(); i += 3) {
    out[i] = table[reader.u16()];
    out[i + 1] = table[reader.u16()];
    out[i + 2] = table[reader.u16()];
    reader.skip(2);  // alpha
  }
  return rgb;
}

// A positive whole number of pixels, or none.
std::optional<std::uint64_t> dimension(const json& size, const char* key) {
  const auto it = size.find(key);
  if (it == size.end()) return std::nullopt;
  // This test has to come before is_number_integer, which is true for unsigned numbers too. Zero
  // is stored as unsigned and gives none here.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > 0 ? std::optional(v) : std::nullopt;
  }
  if (it->is_number_integer()) return std::nullopt;  // negative
  if (it->is_number_float()) {
    // A fraction is cut off, not rounded: 4032.7 becomes 4032, and 0.9 becomes 0 and is refused
    // below.
    const double v = std::trunc(it->get<double>());
    // The negated comparison also refuses NaN. The upper bound is 2 to the power 64, from which on
    // the conversion to uint64_t would be undefined.
    if (!(v >= 1.0) || v >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Checks the answer step by step, each with its own message: JSON, then a non-empty "variants"
// array, then the export file, then the dimensions, and last the pixels. It must run while the
// temporary directory still exists, because the export is read from disk here.
AppleRawDecode load_helper_output(const std::string& stdout_text) {
  AppleRawDecode decode;
  try {
    decode.helper_result = json::parse(stdout_text);
  } catch (const json::parse_error& error) {
    throw PipelineError(fmt::format("Apple RAW helper returned malformed JSON: {}", error.what()));
  }
  // `answer`, `variants` and `first` all point into decode.helper_result, so it must not be
  // changed or moved while they are in use.
  const json& answer = decode.helper_result;
  const json* variants = nullptr;
  if (answer.is_object()) {
    if (const auto it = answer.find("variants"); it != answer.end()) variants = &*it;
  }
  if (variants == nullptr || !variants->is_array() || variants->empty()) {
    throw PipelineError("Apple RAW helper returned no variants.");
  }
  // Only the first variant is used; further ones stay in helper_result but are not loaded.
  const json& first = variants->front();

  std::optional<fs::path> export_path;
  if (first.is_object()) {
    const auto it = first.find("linearOutputPath");
    // The kind is checked first because get_ref throws on a value that is not a string. An empty
    // path or one that is not a regular file counts as no export.
    if (it != first.end() && it->is_string() && !it->get_ref<const std::string&>().empty() &&
        is_existing_file(it->get<std::string>())) {
      export_path = it->get<std::string>();
    }
  }
  if (!export_path) throw PipelineError("Apple RAW helper did not produce a linear export file.");

  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  // `first` is known to be an object here, since export_path could not have been set otherwise.
  if (const auto it = first.find("imageSize"); it != first.end() && it->is_object()) {
    width = dimension(*it, "width");
    height = dimension(*it, "height");
  }
  if (!width || !height) throw PipelineError("Apple RAW helper did not report image dimensions.");

  decode.rgb = read_linear_export(*export_path, *width, *height);
  return decode;
}

}  // namespace

AppleRawDecode decode_apple_raw_to_linear_float(const fs::path& raw_path, const fs::path& helper_path,
                                                const AppleRawDecodeSettings& settings) {
  // Declared before anything that uses the directory, so it is destroyed after the export has been
  // loaded into memory, and also when an exception leaves the function.
  const HelperTempDir temp_dir;
  const fs::path export_dir = temp_dir.path() / "linear";  // the helper creates it

  const std::vector<std::string> argv =
      build_apple_raw_probe_command(raw_path, helper_path, export_dir, std::nullopt, settings.environment);
  common::ProcessResult result = run_helper(argv, helper_path, settings.time_limit);
  // A timeout is tested before the general failure check, so it gets its own message and never
  // leads to the retry.
  if (result.timed_out) {
    throw PipelineError(fmt::format("Apple RAW helper timed out after {}.", time_limit_text(settings.time_limit)));
  }
  if (!result.succeeded()) {
    const AppleRawHelperFailure failure = parse_apple_raw_helper_failure(argv, result);
    if (!should_retry_apple_raw_with_software_renderer(argv, failure.message, failure.code, failure.diagnostics)) {
      throw PipelineError(
          fmt::format("Apple RAW helper failed (exit {}): {}", failure_status(result), failure.details));
    }
    // The retry starts from an empty export directory.
    std::error_code ignored;
    // Leftovers of the failed run must go, or an old export could be taken for the result of the
    // retry.
    fs::remove_all(export_dir, ignored);
    fs::create_directories(export_dir);
    const std::vector<std::string> retry_argv =
        build_apple_raw_probe_command(raw_path, helper_path, export_dir, true, settings.environment);
    // The retry gets the full time limit again, so the whole decode can take up to about twice the
    // limit.
    common::ProcessResult retry = run_helper(retry_argv, helper_path, settings.time_limit);
    if (retry.timed_out) {
      throw PipelineError(fmt::format("Apple RAW helper timed out after {} during software-renderer retry.",
                                      time_limit_text(settings.time_limit)));
    }
    if (!retry.succeeded()) {
      const AppleRawHelperFailure retry_failure = parse_apple_raw_helper_failure(retry_argv, retry);
      // Both detail texts are kept, because the first failure explains why the software renderer
      // was tried at all. The exit status shown is that of the retry.
      throw PipelineError(
          fmt::format("Apple RAW helper failed after software-renderer retry (exit {}): initial={}; retry={}",
                      failure_status(retry), failure.details, retry_failure.details));
    }
    // From here on a retry that worked is treated like a first run that worked, and its output
    // names the export to load.
    result = std::move(retry);
  }
  return load_helper_output(result.stdout_text);
}

}  // namespace glintrove::pipeline
