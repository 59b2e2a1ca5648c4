/*
 * Hands build-time settings to the rest of the program as string views. Compilation stops without
 * an update manifest URL, while the two development directories are optional and have defaults.
 */
#include "glintrove/app/lib/config.h"

#ifndef GLINTROVE_UPDATE_MANIFEST_URL
#error "GLINTROVE_UPDATE_MANIFEST_URL must be defined by the build"
#endif
#ifndef GLINTROVE_DEV_WORKSPACE_DIR
#define GLINTROVE_DEV_WORKSPACE_DIR ""
#endif
#ifndef GLINTROVE_DEV_BUILD_DIR
#define GLINTROVE_DEV_BUILD_DIR ""
#endif

namespace glintrove::app::config {

std::string_view update_manifest_url() { return GLINTROVE_UPDATE_MANIFEST_URL; }
std::string_view development_workspace_dir() { return GLINTROVE_DEV_WORKSPACE_DIR; }
std::string_view development_build_dir() { return GLINTROVE_DEV_BUILD_DIR; }

}  // namespace glintrove::app::config
