#pragma once
// The application's configuration, fixed at build time.

#include <string_view>

#include "glintrove/app/lib/version.h"  // VERSION

namespace glintrove::app::config {

inline constexpr std::string_view PRODUCT_NAME = "Glintrove";
inline constexpr std::string_view BUNDLE_IDENTIFIER = "com.fernwaystudio.glintrove";
inline constexpr std::string_view PACKAGE_NAME = "glintrove";
inline constexpr std::string_view PACKAGE_DESCRIPTION = "Glintrove desktop app shell";

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // the page inside the embedded assets
  std::string_view title;
  int width;  // initial inner size, logical pixels
  int height;
  int min_width;
  int min_height;
};

inline constexpr WindowConfig MAIN_WINDOW{"main", "index.html", "Glintrove", 1460, 940, 1100, 760};

// The HTTPS address of the update manifest ("/app-update.json" on the product's web host); set at build
// time with the CMake cache variable GLINTROVE_UPDATE_MANIFEST_URL.
[[nodiscard]] std::string_view update_manifest_url();

// The development workspace (the app/ folder of the source tree this program was built from), whose
// binaries/ folder is searched last for helper programs; empty when the build disabled development
// fallbacks (GLINTROVE_DEV_FALLBACKS=OFF).
[[nodiscard]] std::string_view development_workspace_dir();
// The build tree this program was built in (where development builds of the pipeline lie); empty when
// development fallbacks are disabled.
[[nodiscard]] std::string_view development_build_dir();

}  // namespace glintrove::app::config
