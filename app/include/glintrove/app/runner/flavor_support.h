#pragma once
// Whether the Apple Native output flavor can be written on this machine, and where the Apple helper
// programs are. The other flavors need only the pipeline and are always available.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "glintrove/app/lib/app_handle.h"
#include "glintrove/app/lib/command_table.h"
#include "glintrove/app/models/process.h"

namespace glintrove::app {

inline constexpr unsigned MIN_APPLE_NATIVE_MACOS_MAJOR = 15;
inline constexpr const char* APPLE_NATIVE_HELPER_NAME = "glintrove_apple_native_helper";
inline constexpr const char* APPLE_RAW_PROBE_NAME = "glintrove_apple_raw_probe";

struct OutputFlavorSupport {
  bool apple_native_host_supported = false;
  bool apple_native_helper_found = false;
  bool apple_native_inspect_ready = false;
  bool apple_native_write_ready = false;
  std::optional<std::string> apple_native_reason;  // null exactly when write-ready
  std::optional<std::string> apple_native_helper_version;
  std::optional<std::string> apple_native_helper_path;
  std::optional<std::string> macos_version;
};

// The helper's answer to "capabilities".
struct AppleNativeHelperCapabilities {
  std::string tool_version;
  bool inspect_ready = false;
  bool write_ready = false;
  bool supports_iso_gain_map = false;
  bool supports_hdr_gain_map = false;
};

// Reads the capabilities object (all five keys required; the gain-map keys also in their
// "supportsISOGainMap" / "supportsHDRGainMap" spelling). The error is the reader's description.
[[nodiscard]] std::expected<AppleNativeHelperCapabilities, std::string> apple_native_capabilities_from_json(
    const Json& value);

// How the support is probed. Production uses the defaults; tests replace the version command.
struct FlavorSupportProbe {
  // Prints the macOS version on stdout ("sw_vers" "-productVersion"; absent on Linux).
  std::vector<std::string> macos_version_command{"sw_vers", "-productVersion"};
};

// Whether a macOS version text names major version 15 or later ("15.0", "15", "26.1"; not "14.6.1").
[[nodiscard]] bool is_supported_macos_version(const std::string& version);

// The full computation; never fails (every problem becomes `apple_native_reason`). Runs the version
// command and, on a supported host with the helper present, the helper's "capabilities"; nothing cached.
[[nodiscard]] OutputFlavorSupport output_flavor_support(const AppHandle& handle, const FlavorSupportProbe& probe = {});

// Succeeds for every flavor but Apple Native without probing anything; for Apple Native, fails with the
// reason unless the helper is write-ready.
[[nodiscard]] std::expected<void, std::string> ensure_requested_output_flavor_supported(
    const AppHandle& handle, OutputFlavor flavor, const FlavorSupportProbe& probe = {});

// The first existing regular file among resources/_up_/binaries/NAME, resources/binaries/NAME,
// resources/NAME and, in development builds, binaries/NAME in the development workspace.
[[nodiscard]] std::optional<std::filesystem::path> resolve_apple_native_helper(const AppHandle& handle);
[[nodiscard]] std::optional<std::filesystem::path> resolve_apple_raw_probe(const AppHandle& handle);

[[nodiscard]] Json to_json(const OutputFlavorSupport& support);

}  // namespace glintrove::app
