#pragma once
// Whole-file reads and writes, and "~" expansion. Failures are values: the error text names the path and
// the system's reason ("cannot read {path}: {reason}").

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glintrove::common {

// The whole file, or "cannot read {path}: {reason}".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const std::filesystem::path& path);
// The whole file as text (bytes unchanged), or "cannot read {path}: {reason}".
[[nodiscard]] std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

// Why read_regular_file gave no bytes.
struct FileReadFailure {
  // The system's reason ("No such file or directory", "Is a directory"), "not a regular file", or, when
  // the file holds more than the limit, "larger than {limit} bytes": for the caller's own sentence.
  std::string reason;
  // The file's size when it holds more than the limit (callers word that case themselves).
  std::optional<std::uint64_t> size_over_limit;
};
// The whole of a regular file that holds at most `max_bytes`, read without ever holding more than that.
// A FIFO or a device is refused without waiting on it (it could block or never end), and so is a file
// that grows past the limit while it is read; a file that shrinks gives what is left.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, FileReadFailure> read_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);
// Creates or replaces the file with exactly `bytes`; error "cannot write {path}: {reason}". The parent
// directory must exist.
[[nodiscard]] std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                                std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<void, std::string> write_file_text(const std::filesystem::path& path,
                                                               std::string_view text);
// "~" alone or a leading "~/" replaced by $HOME; every other path (also "~user") is returned unchanged, as
// is everything when HOME is unset or empty.
[[nodiscard]] std::filesystem::path expand_user_path(const std::string& path);

}  // namespace glintrove::common
