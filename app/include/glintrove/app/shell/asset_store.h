#pragma once
// The page's production build, compiled into the program: one brotli-compressed entry per file, looked up
// by the path of a request under the page's own scheme.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace glintrove::app::shell {

struct EmbeddedAsset {
  std::string_view path;       // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view mime_type;  // Content-Type to answer with
  std::span<const unsigned char> brotli;
  std::size_t original_size;
};

inline constexpr std::string_view INDEX_PATH = "/index.html";

// The table the build generated from the page's dist folder (sorted by path; always holds INDEX_PATH).
[[nodiscard]] std::span<const EmbeddedAsset> embedded_assets();

// The asset that answers `request_path`: the file itself; "/index.html" for "/" and for any path whose
// last segment has no extension (the page's own routes); nullptr for a missing file with an extension, so
// that a missing script is a 404 rather than HTML the engine refuses to run.
[[nodiscard]] const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view request_path);

// The asset's original bytes; fails when the stored bytes do not decompress to the recorded size.
[[nodiscard]] std::expected<std::string, std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace glintrove::app::shell
