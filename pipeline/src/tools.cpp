// Tool lookup and argument vectors of the programs the pipeline starts.

#include "glintrove/pipeline/tools.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "glintrove/common/files.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;

namespace {

fs::path executable_directory() {
  std::error_code error;
  // On Linux this link names the running program, and canonical resolves it to the real file. A
  // program started through a symlink therefore looks for its tools beside the real binary. If the
  // link cannot be read, the current directory is used.
  const fs::path exe = fs::canonical("/proc/self/exe", error);
  if (!error) return exe.parent_path();
  return fs::current_path();
}

bool is_existing_file(const fs::path& path) {
  std::error_code error;
  // The overload with an error code turns a missing or unreadable path into false instead of an
  // exception. Symlinks are followed, and directories do not count.
  return fs::is_regular_file(path, error);
}

}  // namespace

const fs::path& workspace_root() {
  // Computed once on the first call, so a later change of the current directory does not move the
  // root.
  static const fs::path root = executable_directory();
  return root;
}

fs::path default_output_dir() { return workspace_root() / "output"; }

ToolLocations current_tool_locations() {
  ToolLocations locations;
  locations.workspace_root = workspace_root();
  // getenv returns null for an unset variable, and a string must not be assigned from null.
  if (const char* path = std::getenv("PATH")) locations.search_path = path;
  return locations;
}

std::optional<fs::path> find_in_search_path(const std::string& name, const std::string& search_path) {
  std::size_t start = 0;
  // The <= lets a trailing colon give one last empty entry. For "/a:" (size 3) the starts are 0
  // and 3, the second being the current directory; 4 then ends the loop.
  while (start <= search_path.size()) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    // An empty entry means the current directory, as for the shell.
    const fs::path directory = end > start ? fs::path(search_path.substr(start, end - start)) : fs::path(".");
    const fs::path candidate = directory / name;
    // The file test comes first because execute permission on a directory only means it can be
    // searched.
    if (is_existing_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<fs::path> find_exiftool(const ToolLocations& locations) {
  // PATH comes first here, then the packaged copies, then the system locations; find_ultrahdr_app
  // prefers the packaged copy.
  if (auto on_path = find_in_search_path("exiftool", locations.search_path)) return on_path;
  for (const char* relative :
       {"binaries/exiftool_bundle/bin/exiftool", "binaries/exiftool/bin/exiftool", "binaries/exiftool"}) {
    const fs::path candidate = locations.workspace_root / relative;
    if (is_existing_file(candidate)) return candidate;
  }
  for (const auto& candidate : locations.system_exiftool_candidates) {
    if (is_existing_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_ultrahdr_app(const ToolLocations& locations) {
  // The packaged copy wins over one on PATH. In a build tree the encoder is built in its own module's
  // directory beside the pipeline's, or next to the pipeline program.
  for (const fs::path& candidate :
       {locations.workspace_root / "binaries" / "ultrahdr_app", locations.workspace_root / "ultrahdr_app",
        locations.workspace_root.parent_path() / "gainmap" / "ultrahdr_app"}) {
    if (is_existing_file(candidate)) return candidate;
  }
  return find_in_search_path("ultrahdr_app", locations.search_path);
}

// With -j the answer is JSON, and -n asks for numbers in place of descriptive words. Each argument
// is its own element, so a path with spaces stays whole.
std::vector<std::string> exiftool_tag_read_arguments(const fs::path& exiftool, const fs::path& raw_path) {
  return {exiftool.string(),
          "-j",
          "-n",
          "-Orientation",
          "-BaselineExposure",
          "-BaselineExposureOffset",
          "-OriginalRawFileName",
          "-UniqueCameraModel",
          "-DefaultCropOrigin",
          "-DefaultCropSize",
          "-ActiveArea",
          "-RawImageCropTopLeft",
          "-RawImageCroppedSize",
          raw_path.string()};
}

std::optional<fs::path> find_helper_program(const std::string& name, const std::optional<std::string>& explicit_path,
                                            const ToolLocations& locations) {
  if (explicit_path) {
    std::error_code error;
    fs::path path = fs::absolute(common::expand_user_path(*explicit_path), error);
    if (error) return std::nullopt;
    // weakly_canonical accepts a path whose last parts do not exist. If it fails, the absolute
    // path is kept and the file test decides.
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (!error) path = resolved;
    // An explicit path that is not a file counts as not found; nothing else is tried.
    if (is_existing_file(path)) return path;
    return std::nullopt;
  }
  const fs::path packaged = locations.workspace_root / "binaries" / name;
  if (is_existing_file(packaged)) return packaged;
  return find_in_search_path(name, locations.search_path);
}

}  // namespace glintrove::pipeline
