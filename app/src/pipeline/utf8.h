#pragma once
// UTF-8 checks for text that comes from the file system or a child program.

#include <filesystem>
#include <string>
#include <string_view>

namespace glintrove::app {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// `bytes` with every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// A path as text, undecodable bytes replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace glintrove::app
