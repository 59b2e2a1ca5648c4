#pragma once
// check_for_updates: fetches the update manifest over HTTPS and compares its latest version with the
// installed one.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/models/update.h"

namespace glintrove::app {

struct UpdateCheckSettings {
  std::string manifest_url;  // an https:// address; other schemes are refused
  std::string installed_version;
  std::chrono::milliseconds timeout{6000};  // for the whole request
  // When set, the only trust anchors for the server's certificate (a PEM file); otherwise the system's.
  std::optional<std::filesystem::path> ca_file;
};

// The build's manifest URL, the application's version and the 6-second limit.
[[nodiscard]] UpdateCheckSettings default_update_check_settings();

// One GET of the manifest; the error is one of the five texts that the page shows as the update status.
[[nodiscard]] std::expected<UpdateCheckResult, std::string> check_for_updates(const UpdateCheckSettings& settings);

// Reads a downloaded manifest body and compares its latest version with `installed_version`; the error is
// "Update manifest could not be read: {why}" or "Update manifest did not include a latest version.".
[[nodiscard]] std::expected<UpdateCheckResult, std::string> read_update_manifest(std::string_view body,
                                                                                 std::string_view installed_version);
// The numbers of a version text: the part before the first "-", then before the first "+", split into
// runs of ASCII digits; a run too large for 32 bits reads as 0. "v1.4" gives 1, 4.
[[nodiscard]] std::vector<std::uint32_t> parse_version(std::string_view text);
// Compares position by position, a missing position counting as 0: 1.3 == 1.3.0, 1.4.0-beta.2 == 1.4.0.
[[nodiscard]] std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// `text` without Unicode white space at either end.
[[nodiscard]] std::string trim_unicode_space(std::string_view text);

}  // namespace glintrove::app
