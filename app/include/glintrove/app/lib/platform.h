#pragma once
// Where this platform keeps the application's files. On Linux: the per-user data directory is
// $XDG_DATA_HOME/com.fernwaystudio.glintrove (default ~/.local/share/com.fernwaystudio.glintrove), and
// the resource directory is the resources/ tree next to the program (the build tree lays out the same).

#include <expected>
#include <filesystem>
#include <string>

namespace glintrove::app {

// The application data directory (not created here). Fails only when neither an absolute
// XDG_DATA_HOME nor HOME is set.
[[nodiscard]] std::expected<std::filesystem::path, std::string> platform_app_data_dir();

// `resources/` beside the running program, or an error when the program's own path cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, std::string> platform_resource_dir();

// The running program's own path (/proc/self/exe).
[[nodiscard]] std::expected<std::filesystem::path, std::string> current_executable_path();

// Whether the program runs on macOS (the Apple RAW and Apple Native paths exist only there).
[[nodiscard]] constexpr bool is_macos() {
#if defined(__APPLE__)
  return true;
#else
  return false;
#endif
}

}  // namespace glintrove::app
