#pragma once
// Finding the pipeline program: the packaged archive among the resources, unpacked once per key into the
// application data directory; a plain program among the resources; or, in development builds, the
// pipeline of the build tree.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "glintrove/app/lib/app_handle.h"

namespace glintrove::app {

inline constexpr std::string_view PIPELINE_PROGRAM_NAME = "glintrove-hdr-pipeline";
inline constexpr std::string_view PIPELINE_ARCHIVE_NAME = "glintrove-hdr-pipeline.zip";

// The packaged pipeline: the program to start, std::nullopt when nothing is packaged, or the failure
// text that the run reports unchanged.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> resolve_pipeline_sidecar(
    const AppHandle& handle);

// The version with every character but ASCII letters, digits, "-" and "." replaced by "_".
[[nodiscard]] std::string sidecar_version_tag(std::string_view version);
// Adds 0o755 unless all three execute bits are set.
[[nodiscard]] std::expected<void, std::string> ensure_executable_permissions(const std::filesystem::path& path);
// Unpacks a zip archive into `destination`, refusing entries with absolute paths, ".." components and
// links that point outside it. The error is the detail text (without the archive's name).
[[nodiscard]] std::expected<void, std::string> extract_zip_archive(const std::filesystem::path& archive,
                                                                   const std::filesystem::path& destination);

// The pipeline program of the development build tree, when this build has development fallbacks and
// the program exists; otherwise nullopt.
[[nodiscard]] std::optional<std::filesystem::path> development_pipeline_program();

}  // namespace glintrove::app
