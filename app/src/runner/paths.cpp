#include "glintrove/app/runner/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>

#include "glintrove/common/files.h"
#include "glintrove/common/utf8.h"
#include "lib/text_case.h"

namespace glintrove::app {

namespace {

constexpr std::string_view WEB_OUTPUT_MARKER = "GlintroveOutputFlavor=web-hdr";
// The namespace of the Google Container XMP schema (Ultra HDR's container directory).
constexpr std::string_view CONTAINER_NAMESPACE_MARKER = "http://ns.google.com/photos/1.0/container/";
constexpr std::string_view CONTAINER_NAME_MARKER = "GContainer";
constexpr std::string_view GAIN_MAP_VERSION_MARKER = "hdrgm:Version";
constexpr std::string_view ISO_GAIN_MAP_MARKER = "urn:iso:std:iso:ts:21496:-1";

bool contains(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) != haystack.end();
}

constexpr std::size_t ARTIFACTS_NAME_PART_MAX = 48;

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

// Two paths name one file when they agree after lexical normalisation and lower-casing: output folders
// on camera cards and other drives often ignore letter case.
std::string same_file_key(const std::filesystem::path& path) {
  return unicode_lower(common::path_text(path.lexically_normal()));
}

// `output` with "-{number}" before the flavor suffix.
std::filesystem::path numbered_output(const std::filesystem::path& output, std::optional<OutputFlavor> flavor,
                                      unsigned number) {
  const std::string_view suffix = flavor_suffix(flavor);
  std::string base = output.stem().native();
  if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
  return output.parent_path() /
         (base + "-" + std::to_string(number) + std::string(suffix) + output.extension().native());
}

}  // namespace

std::string_view flavor_suffix(std::optional<OutputFlavor> flavor) {
  switch (flavor.value_or(OutputFlavor::ultra_hdr)) {
    case OutputFlavor::ultra_hdr:
      return "_ultraHDR";
    case OutputFlavor::web_hdr:
      return "_web";
    case OutputFlavor::apple_friendly:
      return "_applefriendly";
    case OutputFlavor::apple_native:
      return "_applenative";
  }
  return "_ultraHDR";
}

std::string output_basename_for_flavor(std::string_view stem, std::optional<OutputFlavor> flavor) {
  const std::string_view suffix = flavor_suffix(flavor);
  if (stem.ends_with(suffix)) return std::string(stem);
  return std::string(stem) + std::string(suffix);
}

std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const AppHandle& handle) {
  std::filesystem::path data_dir = handle.app_data_dir();
  if (data_dir.empty()) {
    return std::unexpected("Could not resolve the app data directory: " + handle.app_data_dir_error());
  }
  return data_dir;
}

std::string artifacts_name_part(std::string_view text) {
  std::string part;
  for (const char c : text.substr(0, ARTIFACTS_NAME_PART_MAX)) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    part += safe ? c : '_';
  }
  return part;
}

std::expected<OutputPaths, std::string> resolve_output_paths(const AppHandle& handle, const ProcessPairInput& pair,
                                                             const ProcessOptions& options) {
  auto data_dir = resolve_app_data_dir(handle);
  if (!data_dir) return std::unexpected(data_dir.error());
  OutputPaths paths;
  paths.artifacts_root = *data_dir / "artifacts";
  // The unique ending that the run adds keeps the name from ever being "." or "..".
  paths.artifacts_prefix =
      artifacts_name_part(options.job_id.value_or("job")) + "-" + artifacts_name_part(pair.stem) + "-";

  const std::filesystem::path jpeg(pair.jpeg);
  const std::string stem = jpeg.filename().empty() ? std::string() : jpeg.stem().native();
  if (stem.empty() || !common::is_valid_utf8(stem)) {
    return std::unexpected(fmt::format("Could not derive a JPEG stem from {}", pair.jpeg));
  }
  std::string extension = jpeg.extension().native();
  if (!extension.empty()) extension.erase(0, 1);  // the leading "."
  if (extension.empty() || !common::is_valid_utf8(extension)) extension = "jpg";

  const std::string file_name = output_basename_for_flavor(stem, options.output_flavor) + "." + extension;

  std::filesystem::path folder;
  if (options.output_mode == OutputMode::alongside_originals) {
    folder = parent_or_dot(jpeg);
  } else if (options.output_dir) {
    folder = *options.output_dir;
  } else {
    folder = parent_or_dot(std::filesystem::path(pair.dng)) / FALLBACK_OUTPUT_FOLDER;
  }
  paths.output_jpg = folder / file_name;

  if (paths.output_jpg == jpeg) {
    return std::unexpected(
        std::string("Output path resolves to the original JPEG. Overwriting originals is not allowed."));
  }
  return paths;
}

std::expected<std::vector<OutputPaths>, std::string> resolve_batch_output_paths(
    const AppHandle& handle, const std::vector<ProcessPairInput>& pairs, const ProcessOptions& options) {
  std::vector<OutputPaths> resolved;
  resolved.reserve(pairs.size());
  std::set<std::string> taken;  // camera files of the request, then every output given out
  for (const auto& pair : pairs) {
    auto paths = resolve_output_paths(handle, pair, options);
    if (!paths) return std::unexpected(paths.error());
    resolved.push_back(std::move(*paths));
    taken.insert(same_file_key(pair.dng));
    taken.insert(same_file_key(pair.jpeg));
  }
  // Plain names first, so that a numbered name never takes the plain name of a later pair.
  std::vector<OutputPaths*> clashing;
  for (auto& paths : resolved) {
    if (!taken.insert(same_file_key(paths.output_jpg)).second) clashing.push_back(&paths);
  }
  for (OutputPaths* paths : clashing) {
    const std::filesystem::path plain = paths->output_jpg;
    for (unsigned number = 2;; ++number) {
      paths->output_jpg = numbered_output(plain, options.output_flavor, number);
      if (taken.insert(same_file_key(paths->output_jpg)).second) break;
    }
    paths->numbered = true;
  }
  return resolved;
}

bool existing_output_matches_requested_flavor(const std::filesystem::path& path, std::optional<OutputFlavor> flavor) {
  auto bytes = common::read_file_text(path);
  if (!bytes) return false;
  const std::string_view data = *bytes;
  const bool web_marker = contains(data, WEB_OUTPUT_MARKER);
  const bool container = contains(data, CONTAINER_NAMESPACE_MARKER) || contains(data, CONTAINER_NAME_MARKER);
  if (container) {
    const OutputFlavor requested = flavor.value_or(OutputFlavor::ultra_hdr);
    return (requested == OutputFlavor::ultra_hdr && !web_marker) || (requested == OutputFlavor::web_hdr && web_marker);
  }
  if (contains(data, GAIN_MAP_VERSION_MARKER) && contains(data, ISO_GAIN_MAP_MARKER)) {
    return flavor == OutputFlavor::apple_friendly;
  }
  return false;
}

}  // namespace glintrove::app
