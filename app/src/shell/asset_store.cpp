/*
 * Finds embedded assets by request path and unpacks them. The lookup returns a pointer into the
 * caller's span, so the span's storage must outlive it; unpacking yields a fresh string.
 */
#include "glintrove/app/shell/asset_store.h"

#include <brotli/decode.h>

#include <cstdint>

namespace glintrove::app::shell {

namespace {

const EmbeddedAsset* exact(std::span<const EmbeddedAsset> assets, std::string_view path) {
  for (const auto& asset : assets) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

bool has_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.find('.') != std::string_view::npos;
}

}  // namespace

// An exact match wins. Otherwise a path without an extension is taken as a route inside the page
// and gets the index: "/settings" does, while "/missing.js" gives null, so a lost file is not
// answered with HTML.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path) {
  if (request_path.empty() || request_path == "/") return exact(assets, INDEX_PATH);
  if (const EmbeddedAsset* asset = exact(assets, request_path)) return asset;
  if (has_extension(request_path)) return nullptr;
  return exact(assets, INDEX_PATH);
}

std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset) {
  // original_size must be exact: a buffer too small makes the decoder fail, and one too large is
  // caught by the size comparison.
  std::string out(asset.original_size, '\0');
  std::size_t out_size = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                                             reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.original_size) {
    return std::unexpected("the embedded copy of " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace glintrove::app::shell
