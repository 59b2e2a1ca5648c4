#pragma once
// Message digests (OpenSSL's), as lower-case hexadecimal text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace glintrove::common {

enum class DigestKind { md5, sha256 };

// The digest of `bytes`. Throws std::runtime_error only when the digest library itself fails.
[[nodiscard]] std::string digest_hex(DigestKind kind, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of the file's content, read in chunks; nullopt when the file cannot be read to its end.
[[nodiscard]] std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace glintrove::common
