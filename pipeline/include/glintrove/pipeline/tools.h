#pragma once
// Finding the programs the pipeline starts (exiftool, ultrahdr_app) and their argument vectors.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace glintrove::pipeline {

// The directory that holds the program's companion files: the directory of the running executable with
// symbolic links resolved. Computed once.
[[nodiscard]] const std::filesystem::path& workspace_root();
// "output" under the workspace root.
[[nodiscard]] std::filesystem::path default_output_dir();

// Where the lookups search. `current_tool_locations()` is the running program's (its workspace root and
// the PATH of its environment); tests build their own.
struct ToolLocations {
  std::filesystem::path workspace_root;
  std::string search_path;  // a PATH value: directories separated by ':'
  std::vector<std::filesystem::path> system_exiftool_candidates{"/opt/homebrew/bin/exiftool", "/usr/local/bin/exiftool",
                                                                "/usr/bin/exiftool"};
};
[[nodiscard]] ToolLocations current_tool_locations();

// exiftool: PATH first, then under the workspace root, then the fixed system places.
[[nodiscard]] std::optional<std::filesystem::path> find_exiftool(
    const ToolLocations& locations = current_tool_locations());
// ultrahdr_app: the packaged copy under the workspace root first ("binaries/ultrahdr_app", then, in a
// build tree, the encoder's own build directory), then PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_ultrahdr_app(
    const ToolLocations& locations = current_tool_locations());

// The first executable regular file called `name` in the ':'-separated `search_path`.
[[nodiscard]] std::optional<std::filesystem::path> find_in_search_path(const std::string& name,
                                                                       const std::string& search_path);

// A helper program: with an explicit path, that path alone ("~" expanded, made absolute, links resolved),
// which must be a regular file; without one, "binaries/NAME" under the workspace root, then NAME on PATH.
[[nodiscard]] std::optional<std::filesystem::path> find_helper_program(
    const std::string& name, const std::optional<std::string>& explicit_path,
    const ToolLocations& locations = current_tool_locations());

// exiftool's exposure tag read: the tool, the switches and tag names, then the RAW path.
[[nodiscard]] std::vector<std::string> exiftool_tag_read_arguments(const std::filesystem::path& exiftool,
                                                                   const std::filesystem::path& raw_path);

}  // namespace glintrove::pipeline
