#pragma once
// What the build does to the page's files before they go into the program: a MIME type chosen by file
// name, and brotli compression. Shared by the build's asset generator and the tests of the asset scheme.

#include <expected>
#include <string>
#include <string_view>

namespace glintrove::app::shell {

// The Content-Type of a page file, by its extension (case-insensitive); "application/octet-stream" for
// names the page's build does not produce. Text types carry "; charset=utf-8".
[[nodiscard]] std::string_view mime_type_for(std::string_view path);

// `data` compressed with brotli at its highest quality.
[[nodiscard]] std::expected<std::string, std::string> brotli_compress(std::string_view data);

}  // namespace glintrove::app::shell
