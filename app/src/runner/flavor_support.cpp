/*
 * Works out whether Apple Native output can be used and explains why when it cannot. The probe
 * runs in stages: read the macOS version, find the helper program, then ask the helper for its
 * capabilities as JSON. Each stage can end the probe early with a reason, leaving later fields at
 * their initial values. The gate for a requested flavor relies on this same result, so the
 * reported support and the refusal agree.
 */
#include "glintrove/app/runner/flavor_support.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>

#include "glintrove/app/lib/config.h"
#include "glintrove/common/process.h"
#include "glintrove/common/text.h"
#include "glintrove/common/utf8.h"

namespace glintrove::app {

namespace {

constexpr const char* MACOS_REQUIRED_REASON = "Apple Native export requires macOS 15 or later.";
constexpr const char* HELPER_NOT_BUNDLED_REASON = "Apple Native helper is not bundled in this build yet.";
constexpr const char* SCAFFOLD_REASON =
    "Apple Native helper scaffold is present, but write support is not implemented yet.";

// stat follows symlinks, so a link to a regular file counts and a directory does not. The execute
// permission is not examined.
bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Candidates are tried in the order they are added and the first regular file wins, so bundled
// copies take precedence over the one in the development workspace.
std::optional<std::filesystem::path> resolve_helper(const AppHandle& handle, const std::string& name) {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path resources = handle.resource_dir();
  if (!resources.empty()) {
    candidates.push_back(resources / "_up_" / "binaries" / name);
    candidates.push_back(resources / "binaries" / name);
    candidates.push_back(resources / name);
  }
  if (const auto workspace = config::development_workspace_dir(); !workspace.empty()) {
    candidates.push_back(std::filesystem::path(workspace) / "binaries" / name);
  }
  for (const auto& candidate : candidates) {
    if (is_plain_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A missing command, a failed launch, a failing exit and blank output all give nullopt; callers
// cannot tell them apart and treat the version as unknown.
std::optional<std::string> read_macos_version(const FlavorSupportProbe& probe) {
  if (probe.macos_version_command.empty()) return std::nullopt;
  auto result = common::run_process(probe.macos_version_command);
  if (!result || !result->succeeded()) return std::nullopt;
  std::string version(common::trim(common::utf8_lossy(result->stdout_text)));
  if (version.empty()) return std::nullopt;
  return version;
}

// "exit status" in words: the code for a normal exit, the signal otherwise.
std::string status_text(const common::ProcessResult& result) {
  if (result.term_signal != 0) return fmt::format("signal {}", result.term_signal);
  return fmt::format("{}", result.exit_code);
}

// Holds either the parsed capabilities or a failure text; query_capabilities fills exactly one of
// them on every path.
struct Capabilities {
  std::optional<AppleNativeHelperCapabilities> value;
  std::optional<std::string> failure;
};

// Runs the helper and waits for its answer. Launch failure, unsuccessful exit and unreadable
// output get separate messages, each naming the helper's path.
Capabilities query_capabilities(const std::filesystem::path& helper) {
  const std::string shown = common::path_text(helper);
  auto result = common::run_process({helper.string(), "capabilities"});
  if (!result) {
    return {std::nullopt, fmt::format("Could not launch the Apple Native helper at {}: {}", shown, result.error())};
  }
  if (!result->succeeded()) {
    // The helper's own error text is preferred; the exit status is reported when it printed
    // nothing but whitespace.
    const std::string stderr_text(common::trim(common::utf8_lossy(result->stderr_text)));
    if (!stderr_text.empty())
      return {std::nullopt, fmt::format("Apple Native helper at {} failed: {}", shown, stderr_text)};
    return {std::nullopt, fmt::format("Apple Native helper at {} exited with status {}.", shown, status_text(*result))};
  }
  const auto parsed = read_json_text(result->stdout_text, apple_native_capabilities_from_json);
  if (!parsed) {
    return {std::nullopt, fmt::format("Apple Native helper at {} returned invalid JSON: {}", shown, parsed.error())};
  }
  return {*parsed, std::nullopt};
}

std::expected<bool, std::string> required_bool(const Json& object, std::string_view key,
                                               std::string_view alternative = {}) {
  auto value = optional_bool(object, key);
  if (!value) return std::unexpected(value.error());
  // The alternative spelling is tried when the main key is missing or null. A main key of the
  // wrong type has already failed above, and if both are absent the error names the main key.
  if (!value->has_value() && !alternative.empty()) {
    value = optional_bool(object, alternative);
    if (!value) return std::unexpected(value.error());
  }
  if (!value->has_value()) return std::unexpected(fmt::format("missing field `{}`", key));
  return **value;
}

}  // namespace

// All five values are required, so a partial answer from the helper is an error rather than a set
// of false flags.
std::expected<AppleNativeHelperCapabilities, std::string> apple_native_capabilities_from_json(const Json& value) {
  if (auto object = expect_object(value); !object) return std::unexpected(object.error());
  AppleNativeHelperCapabilities caps;
  auto version = required_string(value, "toolVersion");
  if (!version) return std::unexpected(version.error());
  caps.tool_version = std::move(*version);
  auto inspect = required_bool(value, "inspectReady");
  if (!inspect) return std::unexpected(inspect.error());
  auto write = required_bool(value, "writeReady");
  if (!write) return std::unexpected(write.error());
  auto iso = required_bool(value, "supportsIsoGainMap", "supportsISOGainMap");
  if (!iso) return std::unexpected(iso.error());
  auto hdr = required_bool(value, "supportsHdrGainMap", "supportsHDRGainMap");
  if (!hdr) return std::unexpected(hdr.error());
  caps.inspect_ready = *inspect;
  caps.write_ready = *write;
  caps.supports_iso_gain_map = *iso;
  caps.supports_hdr_gain_map = *hdr;
  return caps;
}

// Compares the major number alone: "15.3.1" is judged as 15. Text without a plain number before
// the first dot is unsupported.
bool is_supported_macos_version(const std::string& version) {
  std::string_view major = version;
  if (const auto dot = major.find('.'); dot != std::string_view::npos) major = major.substr(0, dot);
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return false;
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), number);
  // The end check rejects trailing characters, so "15beta" fails although 15 was read; a number
  // too large for 32 bits fails through the error code.
  if (error != std::errc() || end != major.data() + major.size()) return false;
  return number >= MIN_APPLE_NATIVE_MACOS_MAJOR;
}

std::optional<std::filesystem::path> resolve_apple_native_helper(const AppHandle& handle) {
  return resolve_helper(handle, APPLE_NATIVE_HELPER_NAME);
}

std::optional<std::filesystem::path> resolve_apple_raw_probe(const AppHandle& handle) {
  return resolve_helper(handle, APPLE_RAW_PROBE_NAME);
}

// The helper is started at most once for each call, and only after the host version has passed.
// Nothing is cached, so every call runs the probe again.
OutputFlavorSupport output_flavor_support(const AppHandle& handle, const FlavorSupportProbe& probe) {
  OutputFlavorSupport support;
  support.macos_version = read_macos_version(probe);
  support.apple_native_host_supported = support.macos_version && is_supported_macos_version(*support.macos_version);

  const auto helper = resolve_apple_native_helper(handle);
  if (!helper) {
    // Without a helper the host decides the reason: the macOS requirement comes first, since
    // bundling the helper would not help on an unsupported system.
    support.apple_native_reason =
        support.apple_native_host_supported ? HELPER_NOT_BUNDLED_REASON : MACOS_REQUIRED_REASON;
    return support;
  }
  // Recorded before the host check, so the result still shows that the helper exists, and where,
  // on an unsupported system.
  support.apple_native_helper_found = true;
  support.apple_native_helper_path = common::path_text(*helper);
  if (!support.apple_native_host_supported) {
    support.apple_native_reason = MACOS_REQUIRED_REASON;
    return support;
  }

  const Capabilities caps = query_capabilities(*helper);
  if (!caps.value) {
    support.apple_native_reason = caps.failure;
    return support;
  }
  support.apple_native_helper_version = caps.value->tool_version;
  // Inspecting needs either kind of gain map, while writing below needs the ISO kind. A helper
  // that is ready for both but supports only HDR gain maps can therefore inspect but not write.
  support.apple_native_inspect_ready =
      caps.value->inspect_ready && (caps.value->supports_iso_gain_map || caps.value->supports_hdr_gain_map);
  support.apple_native_write_ready = caps.value->write_ready && caps.value->supports_iso_gain_map;
  if (!support.apple_native_write_ready) support.apple_native_reason = SCAFFOLD_REASON;
  return support;
}

std::expected<void, std::string> ensure_requested_output_flavor_supported(const AppHandle& handle, OutputFlavor flavor,
                                                                          const FlavorSupportProbe& probe) {
  // Other flavors return at once, so requesting them does not start the version command or the
  // helper.
  if (flavor != OutputFlavor::apple_native) return {};
  const OutputFlavorSupport support = output_flavor_support(handle, probe);
  if (support.apple_native_write_ready) return {};
  // The fallback text covers an empty reason, although each path above that leaves writing unready
  // sets one.
  return std::unexpected(support.apple_native_reason.value_or(MACOS_REQUIRED_REASON));
}

// All keys are written even when the probe stopped early; the unset texts appear as null.
Json to_json(const OutputFlavorSupport& support) {
  Json out = Json::object();
  out["appleNativeHostSupported"] = support.apple_native_host_supported;
  out["appleNativeHelperFound"] = support.apple_native_helper_found;
  out["appleNativeInspectReady"] = support.apple_native_inspect_ready;
  out["appleNativeWriteReady"] = support.apple_native_write_ready;
  out["appleNativeReason"] = nullable(support.apple_native_reason);
  out["appleNativeHelperVersion"] = nullable(support.apple_native_helper_version);
  out["appleNativeHelperPath"] = nullable(support.apple_native_helper_path);
  out["macosVersion"] = nullable(support.macos_version);
  return out;
}

}  // namespace glintrove::app
