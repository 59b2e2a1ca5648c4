/*
 * Prepares page assets for embedding: one function picks a MIME type from a path, the other packs
 * bytes into a Brotli stream. They share no state and can be called in either order. The
 * compressed result does not carry the original size separately, so the caller has to keep it for
 * decompress_asset, which sizes its buffer by it.
 */
#include "glintrove/app/shell/asset_pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <utility>

namespace glintrove::app::shell {

namespace {

// Extensions of what a Vite build emits (scripts, styles, fonts, images, source maps, manifests).
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> MIME_TYPES{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
}};

}  // namespace

// Only the part after the last slash counts, so a dot in a folder name is no extension:
// "/v1.2/readme" gives the octet-stream type, while "/a/App.JS" is lowered to "js" and found.
std::string_view mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string extension(name.substr(dot + 1));
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [known, type] : MIME_TYPES) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only for inputs too large to bound
  // Goes in as the capacity of the buffer and comes back as the number of bytes written, to which
  // the string is cut below.
  std::size_t out_size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &out_size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return std::unexpected("brotli could not compress " + std::to_string(data.size()) + " bytes");
  }
  out.resize(out_size);
  return out;
}

}  // namespace glintrove::app::shell
