/*
 * Chooses where a pair's output and working files go and recognises earlier outputs by marker
 * strings in their bytes. The output name is built from the JPEG's own name plus a suffix for the
 * flavor, then joined to a folder picked from the options. Paths are computed without creating
 * anything, and an output equal to the source JPEG is refused.
 */
#include "pipeline/paths.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "glintrove/common/files.h"
#include "pipeline/utf8.h"

namespace glintrove::app {

namespace {

constexpr std::string_view WEB_OUTPUT_MARKER = "GlintroveOutputFlavor=web-hdr";
// The namespace of the Google Container XMP schema (Ultra HDR's container directory).
constexpr std::string_view CONTAINER_NAMESPACE_MARKER = "http://ns.google.com/photos/1.0/container/";
constexpr std::string_view CONTAINER_NAME_MARKER = "GContainer";
constexpr std::string_view GAIN_MAP_VERSION_MARKER = "hdrgm:Version";
constexpr std::string_view ISO_GAIN_MAP_MARKER = "urn:iso:std:iso:ts:21496:-1";

bool contains(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) !=
         haystack.end();
}

// A bare name such as "a.jpg" has an empty parent; "." stands for the current directory instead.
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return ".";
  return parent;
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
  // Keeps suffixes from piling up: "a_web" stays as it is for the web flavor, but becomes
  // "a_web_ultraHDR" for Ultra HDR.
  if (stem.ends_with(suffix)) return std::string(stem);
  return std::string(stem) + std::string(suffix);
}

std::expected<OutputPaths, std::string> resolve_output_paths(const AppHandle& handle, const ProcessPairInput& pair,
                                                             const ProcessOptions& options) {
  const std::filesystem::path data_dir = handle.app_data_dir();
  if (data_dir.empty()) {
    return std::unexpected(std::string("Could not resolve the app data directory: no application data directory"));
  }
  OutputPaths paths;
  paths.artifacts_dir = data_dir / "artifacts" / options.job_id.value_or("") / pair.stem;

  const std::filesystem::path jpeg(pair.jpeg);
  // A path ending in a slash has no file name and so yields no stem, which is refused below.
  const std::string stem = jpeg.filename().empty() ? std::string() : jpeg.stem().native();
  if (stem.empty() || !is_valid_utf8(stem)) {
    return std::unexpected(fmt::format("Could not derive a JPEG stem from {}", pair.jpeg));
  }
  std::string extension = jpeg.extension().native();
  if (!extension.empty()) extension.erase(0, 1);  // the leading "."
  // The source's extension is kept with its letter case, so "a.JPG" gives "a_ultraHDR.JPG"; "jpg"
  // is used when there is none or it is not valid UTF-8.
  if (extension.empty() || !is_valid_utf8(extension)) extension = "jpg";

  const std::string file_name = output_basename_for_flavor(stem, options.output_flavor) + "." + extension;

  std::filesystem::path folder;
  // The order sets the precedence: writing alongside the originals wins even if an output
  // directory is given, and the fallback folder next to the DNG applies when neither is chosen.
  if (options.output_mode == OutputMode::alongside_originals) {
    folder = parent_or_dot(jpeg);
  } else if (options.output_dir) {
    folder = *options.output_dir;
  } else {
    folder = parent_or_dot(std::filesystem::path(pair.dng)) / FALLBACK_OUTPUT_FOLDER;
  }
  paths.output_jpg = folder / file_name;

  // Can happen when the source already carries the suffix: "/p/a_web.jpg" written alongside for
  // the web flavor resolves to itself.
  if (paths.output_jpg == jpeg) {
    return std::unexpected(
        std::string("Output path resolves to the original JPEG. Overwriting originals is not allowed."));
  }
  return paths;
}

bool existing_output_matches_requested_flavor(const std::filesystem::path& path, std::optional<OutputFlavor> flavor) {
  // Reads the whole file into memory, since the markers are searched for across all of its bytes.
  auto bytes = common::read_file_text(path);
  if (!bytes) return false;
  const std::string_view data = *bytes;
  const bool web_marker = contains(data, WEB_OUTPUT_MARKER);
  const bool container = contains(data, CONTAINER_NAMESPACE_MARKER) || contains(data, CONTAINER_NAME_MARKER);
  // Ultra HDR and web outputs both carry container markers, and the web marker tells them apart.
  // Returning here also means a file with a container does not match either Apple flavor, whatever
  // other markers it holds.
  if (container) {
    const OutputFlavor requested = flavor.value_or(OutputFlavor::ultra_hdr);
    return (requested == OutputFlavor::ultra_hdr && !web_marker) || (requested == OutputFlavor::web_hdr && web_marker);
  }
  if (contains(data, GAIN_MAP_VERSION_MARKER) && contains(data, ISO_GAIN_MAP_MARKER)) {
    // An absent flavor does not match here, as it stands for Ultra HDR. No branch accepts the
    // Apple Native flavor, so such a request gets false for every file.
    return flavor == OutputFlavor::apple_friendly;
  }
  return false;
}

}  // namespace glintrove::app
