#pragma once
// The one UTF-8 decoder of the tree, for text that comes from the file system, a child program or a file.
// Ill-formed input never fails a caller that asks for text: every byte that does not belong to a
// well-formed sequence becomes its own U+FFFD, so no byte vanishes without a mark.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace glintrove::common {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// Length (1 to 4) of the well-formed sequence that starts at `bytes[i]`, or 0 when none starts there
// (overlong forms, surrogates, code points above U+10FFFF, stray or missing continuation bytes).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);
// The code point at `bytes[i]`, advancing `i` past it; U+FFFD and one byte for an ill-formed sequence.
[[nodiscard]] char32_t decode_utf8(std::string_view bytes, std::size_t& i);
// Appends the UTF-8 form of `code_point` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Whether `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// `bytes` with every byte outside a well-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
// A path as text, undecodable bytes replaced.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace glintrove::common
