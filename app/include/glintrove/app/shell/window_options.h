#pragma once
// How `glintrove` was asked to open its window: `glintrove [FOLDER] [--automation] [--devtools]`, and the
// start-up script that hands FOLDER to the page.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glintrove::app::shell {

struct WindowOptions {
  // An existing folder given on the command line (absolute, resolved), shown as the page's source folder.
  std::optional<std::filesystem::path> folder;
  // Started by WebKitWebDriver: the view is controlled by automation and the program is never unique.
  bool automation = false;
  // The web inspector, as in development.
  bool devtools = false;
};

// The page keeps its settings as one JSON object under this local-storage key.
inline constexpr std::string_view SETTINGS_STORAGE_KEY = "hdr-builder-settings-v1";

// The program's arguments as window options; a usage error text for anything else (an unknown option, a
// path that is not an existing folder, a second folder).
[[nodiscard]] std::expected<WindowOptions, std::string> parse_window_args(const std::vector<std::string>& args);

// A script, run before the page's own, that sets `folderPath` in the stored settings to `folder` and keeps
// every other stored key (a stored text that is not a JSON object is replaced by a fresh object). The
// folder enters the script only as a JSON string literal.
[[nodiscard]] std::string folder_settings_script(const std::filesystem::path& folder);

}  // namespace glintrove::app::shell
