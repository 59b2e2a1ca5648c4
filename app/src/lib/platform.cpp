/*
 * Finds the per-user data folder, the running executable and the bundled resources from
 * environment variables and /proc. Failures come back as readable text, and nothing here creates a
 * directory or checks that a returned one exists.
 */
#include "glintrove/app/lib/platform.h"

#include <cstdlib>
#include <system_error>

#include "glintrove/app/lib/config.h"

namespace glintrove::app {

namespace {

// An unset variable and one set to nothing both come back empty, so callers need a single check.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::expected<std::filesystem::path, std::string> platform_app_data_dir() {
  // The XDG base-directory rules: a relative XDG_DATA_HOME is invalid and ignored.
  const std::filesystem::path xdg = environment("XDG_DATA_HOME");
  std::filesystem::path base;
  if (!xdg.empty() && xdg.is_absolute()) {
    base = xdg;
  } else {
    const std::string home = environment("HOME");
    if (home.empty()) return std::unexpected("could not find the application data directory: HOME is not set");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / std::string(config::BUNDLE_IDENTIFIER);
}

// The link target is the real binary, so starting the program through a symlink still finds the
// resources beside that binary.
std::expected<std::filesystem::path, std::string> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected("could not find the program's own path: " + error.message());
  return path;
}

std::expected<std::filesystem::path, std::string> platform_resource_dir() {
  auto exe = current_executable_path();
  if (!exe) return std::unexpected(exe.error());
  return exe->parent_path() / "resources";
}

}  // namespace glintrove::app
