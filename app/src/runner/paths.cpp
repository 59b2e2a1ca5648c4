/*
 * Works out where a pair's output JPEG and working files go, and tells from a file's own bytes
 * whose output it is. resolve_output_paths builds one pair's paths from its input;
 * OutputNaming::plan runs it over a whole request and gives names that clash a number. claim then
 * looks at the files on disk, through output_owner and existing_names, and may move a pair to
 * another name. Names are compared by same_file_key, and the sets of taken, camera and claimed
 * keys carry state from plan into every claim. Claims change that state without a lock here, so
 * their order matters.
 */
#include "glintrove/app/runner/paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "glintrove/common/files.h"
#include "glintrove/common/utf8.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/source_marker.h"
#include "lib/text_case.h"

namespace glintrove::app {

namespace {

// Web and Ultra HDR outputs both carry the container markers, and this text alone tells them
// apart. If it changes, web outputs already on disk will be read as Ultra HDR.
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

// Counted in bytes. Job id and stem with their hyphens make a prefix of at most 48 + 1 + 48 + 1 =
// 98 bytes, which leaves room for the run's ending.
constexpr std::size_t ARTIFACTS_NAME_PART_MAX = 48;

// A bare "a.jpg" has an empty parent path, which cannot be listed as a directory, while "." can.
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

// Two paths name one file when they agree after lexical normalisation and lower-casing: output folders
// on camera cards and other drives often ignore letter case.
std::string same_file_key(const std::filesystem::path& path) {
  // Works on the text alone, so it also serves names that do not exist yet, but links are not
  // followed and a relative path differs from its absolute form. "Out/./A_web.JPG" gives
  // "out/a_web.jpg". The key is for comparing, not for opening a file.
  return unicode_lower(common::path_text(path.lexically_normal()));
}

// `output` with "-{number}" before the flavor suffix.
std::filesystem::path numbered_output(const std::filesystem::path& output, std::optional<OutputFlavor> flavor,
                                      unsigned number) {
  // With number 2, "IMG_1_ultraHDR.jpg" becomes "IMG_1-2_ultraHDR.jpg". The suffix stays last,
  // where existing_names looks for it.
  const std::string_view suffix = flavor_suffix(flavor);
  std::string base = output.stem().native();
  if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
  return output.parent_path() /
         (base + "-" + std::to_string(number) + std::string(suffix) + output.extension().native());
}

// The fingerprint named by the source mark of the file at `path`. The marks stand among the first segments,
// so the head of the file is read first and the whole file only when its segments run on past the head.
std::optional<std::string> output_source_mark(const std::filesystem::path& path) {
  constexpr std::size_t HEAD_BYTES = 1 << 20;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> head(HEAD_BYTES);
  file.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  // Without this cut, a short file would be scanned with trailing zeros and would pass for a full
  // head below.
  head.resize(static_cast<std::size_t>(file.gcount()));
  if (auto mark = imaging::source_marker_fingerprint(head)) return mark;
  // A head under 1 MiB is the whole file, and a scan that reached SOS has seen the segments before
  // the image data, so reading more would not help.
  if (head.size() < HEAD_BYTES || imaging::scan_jpeg_segments(head).reached_sos()) return std::nullopt;
  const auto whole = common::read_file_bytes(path);
  return whole ? imaging::source_marker_fingerprint(*whole) : std::nullopt;
}

// Whether the file carries a gain map by the markers every flavor writes (an output of any version does).
bool holds_gain_map_markers(const std::filesystem::path& path) {
  // One marker is enough here, since the question is only whether an unmarked file might be an
  // output. An unreadable file gives false, which output_owner reports as not_an_output, so claim
  // leaves that name alone.
  const auto bytes = common::read_file_text(path);
  if (!bytes) return false;
  const std::string_view data = *bytes;
  return contains(data, CONTAINER_NAMESPACE_MARKER) || contains(data, CONTAINER_NAME_MARKER) ||
         contains(data, GAIN_MAP_VERSION_MARKER) || contains(data, ISO_GAIN_MAP_MARKER);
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
  // Reached only with a value outside the enumerators.
  return "_ultraHDR";
}

std::string output_basename_for_flavor(std::string_view stem, std::optional<OutputFlavor> flavor) {
  const std::string_view suffix = flavor_suffix(flavor);
  // Keeps a suffix from being doubled: "IMG_web" stays as it is for web_hdr but becomes
  // "IMG_web_ultraHDR" for ultra_hdr. An unchanged stem can lead back to the camera's own file
  // name, which resolve_output_paths refuses.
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
    // Replacement goes byte by byte, so a two-byte letter gives "__" and a slash cannot add a
    // directory level. Different texts can give the same part.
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
  // The stem becomes part of the output name, so a stem that is not UTF-8 is refused, whereas a
  // bad extension is just replaced by "jpg".
  if (stem.empty() || !common::is_valid_utf8(stem)) {
    return std::unexpected(fmt::format("Could not derive a JPEG stem from {}", pair.jpeg));
  }
  std::string extension = jpeg.extension().native();
  if (!extension.empty()) extension.erase(0, 1);  // the leading "."
  if (extension.empty() || !common::is_valid_utf8(extension)) extension = "jpg";

  const std::string file_name = output_basename_for_flavor(stem, options.output_flavor) + "." + extension;

  std::filesystem::path folder;
  // This mode wins even when output_dir is set. The fallback folder further down stands beside the
  // DNG, not beside the JPEG.
  if (options.output_mode == OutputMode::alongside_originals) {
    folder = parent_or_dot(jpeg);
  } else if (options.output_dir) {
    folder = *options.output_dir;
  } else {
    folder = parent_or_dot(std::filesystem::path(pair.dng)) / FALLBACK_OUTPUT_FOLDER;
  }
  paths.output_jpg = folder / file_name;

  // Happens, for example, when "IMG_web.jpg" is written alongside the originals as web_hdr. The
  // paths are compared as spelled; plan also compares keys that ignore letter case, against the
  // camera files of all pairs.
  if (paths.output_jpg == jpeg) {
    return std::unexpected(
        std::string("Output path resolves to the original JPEG. Overwriting originals is not allowed."));
  }
  return paths;
}

// One pair without usable paths fails the whole plan. The lists of pairs, plain names and paths
// share one index, which claim relies on.
std::expected<OutputNaming, std::string> OutputNaming::plan(const AppHandle& handle,
                                                            const std::vector<ProcessPairInput>& pairs,
                                                            const ProcessOptions& options) {
  OutputNaming naming;
  naming.pairs_ = pairs;
  naming.flavor_ = options.output_flavor;
  naming.paths_.reserve(pairs.size());
  for (const auto& pair : pairs) {
    auto paths = resolve_output_paths(handle, pair, options);
    if (!paths) return std::unexpected(paths.error());
    naming.plain_.push_back(paths->output_jpg);
    naming.paths_.push_back(std::move(*paths));
    // The camera files of all pairs are entered before any output name is tried, so no planned
    // output can get the name of a later pair's DNG or JPEG.
    for (const auto& camera : {same_file_key(pair.dng), same_file_key(pair.jpeg)}) {
      naming.taken_.insert(camera);
      naming.camera_files_.insert(camera);
    }
  }
  naming.claimed_.assign(pairs.size(), false);
  // Plain names first, so that a numbered name never takes the plain name of a later pair.
  std::vector<OutputPaths*> clashing;
  // A failed insert means that a camera file or an earlier pair has the name. The pointers stay
  // valid because paths_ no longer grows.
  for (auto& paths : naming.paths_) {
    if (!naming.taken_.insert(same_file_key(paths.output_jpg)).second) clashing.push_back(&paths);
  }
  for (OutputPaths* paths : clashing) {
    const std::filesystem::path plain = paths->output_jpg;
    // The plain name counts as the first. Three pairs that all want "IMG_1_web.jpg" get that name,
    // "IMG_1-2_web.jpg" and "IMG_1-3_web.jpg".
    for (unsigned number = 2;; ++number) {
      paths->output_jpg = numbered_output(plain, naming.flavor_, number);
      if (naming.taken_.insert(same_file_key(paths->output_jpg)).second) break;
    }
    paths->numbered = true;
  }
  return naming;
}

const std::vector<std::filesystem::path>& OutputNaming::files_in(const std::filesystem::path& folder) {
  // A folder is listed once and the result kept, even when it is empty because the folder is
  // missing. Files written later do not show up, so claim checks a new number on disk itself.
  auto [entry, added] = listings_.try_emplace(same_file_key(folder));
  if (added) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      entry->second.push_back(it->path());
    }
  }
  return entry->second;
}

std::vector<std::filesystem::path> OutputNaming::existing_names(std::size_t index) {
  const std::filesystem::path& plain = plain_[index];
  const std::string_view suffix = flavor_suffix(flavor_);
  std::string base = plain.stem().native();
  if (base.ends_with(suffix)) base.resize(base.size() - suffix.size());
  // Head and tail are lower-cased like the keys they are matched with. For "out/IMG_1_web.jpg"
  // they are "out/img_1-" and "_web.jpg", so "IMG_1-3_web.jpg" leaves the digits "3".
  const std::string head = same_file_key(plain.parent_path() / (base + "-"));
  const std::string tail = unicode_lower(std::string(suffix) + plain.extension().native());
  const std::string plain_key = same_file_key(plain);
  std::vector<std::pair<unsigned long, std::filesystem::path>> found;
  for (const auto& file : files_in(plain.parent_path())) {
    const std::string key = same_file_key(file);
    if (key == plain_key) {
      // Zero sorts the plain name ahead of the numbered ones.
      found.emplace_back(0, file);
      continue;
    }
    // The length test demands at least one character between head and tail and keeps the
    // subtraction below from wrapping around.
    if (key.size() <= head.size() + tail.size() || !key.starts_with(head) || !key.ends_with(tail)) continue;
    const std::string digits = key.substr(head.size(), key.size() - head.size() - tail.size());
    // Nine digits at most, so that stoul cannot overflow even a 32-bit unsigned long.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    found.emplace_back(std::stoul(digits), file);
  }
  // Sorts by number, so 2 comes before 10, and then by path, which makes the result independent of
  // the directory's own order.
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> names;
  names.reserve(found.size());
  for (auto& [number, file] : found) names.push_back(std::move(file));
  return names;
}

const OutputPaths& OutputNaming::claim(std::size_t index) {
  OutputPaths& paths = paths_.at(index);
  // A second claim for the same pair returns the first answer without looking at the disk again.
  if (claimed_[index]) return paths;
  claimed_[index] = true;
  // The outer optional says whether the camera JPEG has been tried, the inner one whether it gave
  // a fingerprint. Sharing it across the output_owner calls means the JPEG is read at most once
  // per claim.
  std::optional<std::optional<std::string>> fingerprint;
  const std::filesystem::path& jpeg = pairs_[index].jpeg;
  // Takes the path by value because callers pass paths.output_jpg, the field that is overwritten
  // here. The numbered flag is worked out before the path is moved from.
  const auto take = [&](std::filesystem::path output) -> const OutputPaths& {
    claimed_names_.insert(same_file_key(output));
    paths.numbered = same_file_key(output) != same_file_key(plain_[index]);
    paths.output_jpg = std::move(output);
    return paths;
  };
  const auto free_of_claims = [&](const std::filesystem::path& name) {
    return !claimed_names_.contains(same_file_key(name));
  };

  // A run again: the planned file is this pair's own output.
  const OutputOwner planned_owner = output_owner(paths.output_jpg, jpeg, fingerprint);
  if (planned_owner == OutputOwner::this_jpeg && free_of_claims(paths.output_jpg)) return take(paths.output_jpg);
  // This pair's own output from an earlier request, under its plain name or a number.
  for (const auto& name : existing_names(index)) {
    // The folder listing can turn up a camera file whose name looks like a numbered output.
    // Planned names were already kept apart from those in plan.
    if (output_owner(name, jpeg, fingerprint) == OutputOwner::this_jpeg && free_of_claims(name) &&
        !camera_files_.contains(same_file_key(name))) {
      return take(name);
    }
  }
  // An unknown owner keeps the planned name, for example a file with gain-map markers but no
  // source mark. Whether such a file gets replaced is not decided here.
  if ((planned_owner == OutputOwner::none || planned_owner == OutputOwner::unknown) &&
      free_of_claims(paths.output_jpg)) {
    return take(paths.output_jpg);
  }
  // Another shot's output, or a file that is no output at all, has the planned name: the first number that no pair of
  // the request has and no file holds.
  for (unsigned number = 2;; ++number) {
    std::filesystem::path candidate = numbered_output(plain_[index], flavor_, number);
    const std::string key = same_file_key(candidate);
    if (taken_.contains(key) || claimed_names_.contains(key)) continue;
    // Stricter than for the planned name: a fresh number must have no file at all, so an unknown
    // owner is passed over too.
    if (output_owner(candidate, jpeg, fingerprint) != OutputOwner::none) continue;
    return take(std::move(candidate));
  }
}

OutputOwner output_owner(const std::filesystem::path& output, const std::filesystem::path& camera_jpeg,
                         std::optional<std::optional<std::string>>& camera_fingerprint) {
  std::error_code ec;
  // A false result with an error set means the check itself failed, so the file is not reported as
  // absent.
  if (!std::filesystem::exists(output, ec)) return ec ? OutputOwner::unknown : OutputOwner::none;
  const auto mark = output_source_mark(output);
  if (!mark) {
    // The output is renamed into place, so a link there is replaced and what it points to is never touched.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(output, ec))) return OutputOwner::unknown;
    return holds_gain_map_markers(output) ? OutputOwner::unknown : OutputOwner::not_an_output;
  }
  if (!camera_fingerprint) {
    const auto camera = common::read_file_bytes(camera_jpeg);
    // The conditional yields an optional string, so a failure is stored as a filled outer optional
    // with an empty inner one. Assigning nullopt directly would clear the outer one and cause
    // another read next time.
    camera_fingerprint = camera ? imaging::jpeg_image_fingerprint(*camera) : std::nullopt;
  }
  if (!*camera_fingerprint) return OutputOwner::unknown;
  return **camera_fingerprint == *mark ? OutputOwner::this_jpeg : OutputOwner::other_jpeg;
}

std::expected<std::vector<OutputPaths>, std::string> resolve_batch_output_paths(
    const AppHandle& handle, const std::vector<ProcessPairInput>& pairs, const ProcessOptions& options) {
  auto naming = OutputNaming::plan(handle, pairs, options);
  if (!naming) return std::unexpected(naming.error());
  // These are the planned names, and a later claim may still choose another.
  return naming->planned();
}

bool existing_output_matches_requested_flavor(const std::filesystem::path& path, std::optional<OutputFlavor> flavor) {
  auto bytes = common::read_file_text(path);
  if (!bytes) return false;
  const std::string_view data = *bytes;
  const bool web_marker = contains(data, WEB_OUTPUT_MARKER);
  const bool container = contains(data, CONTAINER_NAMESPACE_MARKER) || contains(data, CONTAINER_NAME_MARKER);
  // Container markers settle the answer, so a file that has them matches neither Apple flavor.
  if (container) {
    const OutputFlavor requested = flavor.value_or(OutputFlavor::ultra_hdr);
    return (requested == OutputFlavor::ultra_hdr && !web_marker) || (requested == OutputFlavor::web_hdr && web_marker);
  }
  // Both markers are required here. The flavor is compared without a default, so an absent one
  // does not match, and apple_native gets false on every path.
  if (contains(data, GAIN_MAP_VERSION_MARKER) && contains(data, ISO_GAIN_MAP_MARKER)) {
    return flavor == OutputFlavor::apple_friendly;
  }
  return false;
}

}  // namespace glintrove::app
