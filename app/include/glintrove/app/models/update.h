#pragma once
// The update manifest the update check downloads, and the answer of `check_for_updates`.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "glintrove/app/models/json_fields.h"

namespace glintrove::app {

struct UpdateManifest {
  std::string latest_version;  // required
  std::optional<std::string> published_at;
  std::optional<std::string> download_url;
  std::vector<std::string> release_notes;  // absent or null reads as empty
};

struct UpdateCheckResult {
  std::string current_version;
  std::string latest_version;  // trimmed
  bool update_available = false;
  std::optional<std::string> published_at;
  std::optional<std::string> download_url;
  std::vector<std::string> release_notes;
};

// Reads a manifest object; the error is the conversion error ("missing field `latestVersion`", ...).
[[nodiscard]] std::expected<UpdateManifest, std::string> update_manifest_from_json(const Json& value);
[[nodiscard]] Json to_json(const UpdateCheckResult& result);

}  // namespace glintrove::app
