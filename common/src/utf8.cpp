/*
 * Checks, decodes and writes UTF-8 without ever stopping on bad input. One function judges the
 * sequence at a position and returns 0 for a malformed one; decoding, validation and lossy
 * conversion all rest on that verdict, so they agree on what is valid. Callers step by the
 * returned length, or by one byte after a bad one.
 */
#include "glintrove/common/utf8.h"

#include <cstdint>

namespace glintrove::common {

// The caller must keep `i` below `bytes.size()`, since the first byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  // These bounds apply to the second byte alone; later bytes may use the full 0x80 to 0xBF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // no overlong forms
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past a sequence cut off at the
  // end.
  if (i + length > bytes.size()) return 0;
  const std::uint8_t b1 = byte(i + 1);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    const std::uint8_t b = byte(i + k);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return length;
}

char32_t decode_utf8(std::string_view bytes, std::size_t& i) {
  const std::size_t length = utf8_sequence_length(bytes, i);
  if (length == 0) {
    ++i;
    return REPLACEMENT_CHARACTER;
  }
  const auto b0 = static_cast<std::uint8_t>(bytes[i]);
  char32_t cp = length == 1 ? b0 : b0 & (length == 2 ? 0x1Fu : length == 3 ? 0x0Fu : 0x07u);
  // Each following byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3Fu);
  i += length;
  return cp;
}

// `cp` is not checked, so the caller must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    // Every bad byte gets its own replacement: a cut-off E2 82 becomes two.
    if (n == 0) {
      append_utf8(out, REPLACEMENT_CHARACTER);
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

}  // namespace glintrove::common
