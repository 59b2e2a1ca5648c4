#pragma once
// The page's own scheme: app://localhost/ answers from the embedded assets.

#include <webkit2/webkit2.h>

namespace glintrove::app::shell {

// Registers the "app" scheme on `context` (secure, CORS-enabled) and serves embedded_assets() under it:
// 200 with the asset's MIME type, "/index.html" for the page's routes, 404 for missing files.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace glintrove::app::shell
