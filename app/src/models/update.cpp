/*
 * Reads an update manifest from JSON and writes the outcome of an update check. Only the latest
 * version is required in a manifest; the comparison of versions happens elsewhere, and its result
 * is just written out here.
 */
#include "glintrove/app/models/update.h"

namespace glintrove::app {

std::expected<UpdateManifest, std::string> update_manifest_from_json(const Json& value) {
  if (auto object = expect_object(value); !object) return std::unexpected(object.error());
  UpdateManifest manifest;
  auto latest = required_string(value, "latestVersion");
  if (!latest) return std::unexpected(latest.error());
  manifest.latest_version = std::move(*latest);
  // Missing and null are both accepted here, but a value of another type fails the whole manifest.
  auto published = optional_string(value, "publishedAt");
  if (!published) return std::unexpected(published.error());
  manifest.published_at = std::move(*published);
  auto download = optional_string(value, "downloadUrl");
  if (!download) return std::unexpected(download.error());
  manifest.download_url = std::move(*download);
  auto notes = optional_string_array(value, "releaseNotes");
  if (!notes) return std::unexpected(notes.error());
  // The outer dereference unwraps the expected and the inner one the optional; without notes the
  // manifest keeps its initial list.
  if (notes->has_value()) manifest.release_notes = std::move(**notes);
  return manifest;
}

Json to_json(const UpdateCheckResult& result) {
  Json out = Json::object();
  out["currentVersion"] = result.current_version;
  out["latestVersion"] = result.latest_version;
  out["updateAvailable"] = result.update_available;
  out["publishedAt"] = nullable(result.published_at);
  out["downloadUrl"] = nullable(result.download_url);
  out["releaseNotes"] = string_array(result.release_notes);
  return out;
}

}  // namespace glintrove::app
