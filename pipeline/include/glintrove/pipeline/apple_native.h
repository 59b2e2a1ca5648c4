#pragma once
// The "apple-native" flavor's helper program: finding it, its "write" and "inspect" calls. The helper
// stores the gain map the way the platform's image framework does; the pipeline only speaks its command
// line (glintrove_apple_native_helper write|inspect ...) and reads its JSON answers.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "glintrove/pipeline/tools.h"

namespace glintrove::pipeline {

inline constexpr const char* APPLE_NATIVE_HELPER_NAME = "glintrove_apple_native_helper";

// With `explicit_path` (the --apple-native-helper value): that path alone, "~" expanded, made absolute and
// links resolved, when it is a regular file. Without it: "binaries/glintrove_apple_native_helper" under the
// workspace root, then the name on the search path. None when not found.
[[nodiscard]] std::optional<std::filesystem::path> find_apple_native_helper(
    const std::optional<std::string>& explicit_path, const ToolLocations& locations = current_tool_locations());

// The same, failing with PipelineError "Apple Native export requires glintrove_apple_native_helper, but it
// was not found." when there is none.
[[nodiscard]] std::filesystem::path resolve_apple_native_helper(
    const std::optional<std::string>& explicit_path, const ToolLocations& locations = current_tool_locations());

// Runs "write --base BASE --aux-source AUX --output OUTPUT" and gives the helper's JSON answer (an object
// whose "ok" is true). PipelineError "Apple Native writer failed: {details}", "... returned invalid JSON:
// {error}\nstdout:\n{stdout}" or "... reported failure: {error}". A helper that cannot be started throws
// std::runtime_error (not a pipeline failure).
[[nodiscard]] nlohmann::json write_apple_native_output(const std::filesystem::path& helper,
                                                       const std::filesystem::path& base_jpeg,
                                                       const std::filesystem::path& aux_source_jpeg,
                                                       const std::filesystem::path& output_jpeg);

// Runs "inspect --input JPEG"; failures as for writing, with "Apple Native inspect" in the texts.
[[nodiscard]] nlohmann::json inspect_apple_native_output(const std::filesystem::path& helper,
                                                         const std::filesystem::path& jpeg);

// The answer written again with sorted keys, ", " between items, ": " after keys and non-ASCII text escaped.
[[nodiscard]] std::string sorted_json_text(const nlohmann::json& value);

}  // namespace glintrove::pipeline
