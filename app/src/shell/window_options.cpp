/*
 * Turns the window's command-line arguments into options and builds the script that puts a folder
 * into the page's stored settings. Parsing stops at the first bad argument and returns its text in
 * place of the options. An empty argument list is valid and leaves the folder unset.
 */
#include "glintrove/app/shell/window_options.h"

#include <nlohmann/json.hpp>

namespace glintrove::app::shell {

std::expected<WindowOptions, std::string> parse_window_args(const std::vector<std::string>& args) {
  WindowOptions options;
  for (const auto& arg : args) {
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg == "--devtools") {
      options.devtools = true;
    } else if (arg.starts_with("-")) {
      return std::unexpected("unknown option " + arg);
    } else if (options.folder) {
      return std::unexpected("only one folder, please (got " + options.folder->string() + " and " + arg + ")");
    } else {
      // The error-code overloads report failure without throwing: a missing path makes
      // `is_directory` false and ends in the message below.
      std::error_code error;
      if (!std::filesystem::is_directory(arg, error)) {
        return std::unexpected(arg + " is neither a command nor an existing folder");
      }
      // The result is absolute and free of symlinks and `..`, so it does not depend on the working
      // directory.
      auto resolved = std::filesystem::canonical(arg, error);
      if (error) return std::unexpected("cannot resolve the folder " + arg + ": " + error.message());
      options.folder = std::move(resolved);
    }
  }
  return options;
}

std::string folder_settings_script(const std::filesystem::path& folder) {
  // ASCII-only JSON: a valid JavaScript string literal whatever the path holds (quotes, backslashes,
  // line separators, bytes that are not UTF-8).
  const auto literal = [](std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  // The script replaces `folderPath` and keeps the other stored members. Broken JSON, null, an
  // array or a plain value counts as empty settings, and an exception from storage is swallowed.
  return "(() => {\n"
         "  const key = " +
         literal(SETTINGS_STORAGE_KEY) +
         ";\n"
         "  const folder = " +
         literal(folder.string()) +
         ";\n"
         "  let settings = {};\n"
         "  try {\n"
         "    const stored = JSON.parse(window.localStorage.getItem(key) ?? 'null');\n"
         "    if (stored !== null && typeof stored === 'object' && !Array.isArray(stored)) settings = stored;\n"
         "  } catch (error) {}\n"
         "  settings.folderPath = folder;\n"
         "  try {\n"
         "    window.localStorage.setItem(key, JSON.stringify(settings));\n"
         "  } catch (error) {}\n"
         "})();\n";
}

}  // namespace glintrove::app::shell
