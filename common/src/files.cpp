/*
 * Reads and writes whole files through POSIX descriptors and expands a leading "~" in paths. I/O
 * failures come back as values carrying the system's error text. One reader takes whatever can be
 * opened and reads to the end, the other accepts only regular files within a byte limit.
 * Descriptors are closed by hand, so every return after a successful open must close first.
 */
#include "glintrove/common/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace glintrove::common {
namespace {

// The system's text for an error number. The GNU strerror_r, which may return a static text instead of
// filling the buffer; unlike strerror, safe while other threads report errors too.
std::string system_reason(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

// The size is not asked beforehand: chunks are appended until read gives 0, so this also works
// where the reported size is 0, as for files under /proc.
template <typename Container>
std::expected<Container, std::string> read_whole(const std::filesystem::path& path) {
  auto failed = [&](int error) {
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), system_reason(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  Container out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  ::close(fd);
  return out;
}

// Creates the file or empties an existing one when opening it, then writes in place; size 0 leaves
// an empty file.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, const void* data, std::size_t size) {
  auto failed = [&](int error) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), system_reason(error)));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  // Some file systems report a delayed write error only at close, so its result counts too.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(const std::filesystem::path& path) {
  return read_whole<std::vector<std::uint8_t>>(path);
}

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
  return read_whole<std::string>(path);
}

// The limit is checked twice: against the size fstat gives, before anything is allocated, and
// again while reading, since the file may grow meanwhile.
std::expected<std::vector<std::uint8_t>, FileReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                            std::uint64_t max_bytes) {
  using Bytes = std::vector<std::uint8_t>;
  // O_NONBLOCK: opening a FIFO does not wait for a writer (it is refused below).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(FileReadFailure{system_reason(errno), std::nullopt});
  // Closes the descriptor for every failure below; the error number is passed in by value, so the
  // close cannot change the reported reason.
  auto failed = [fd](FileReadFailure failure) -> std::expected<Bytes, FileReadFailure> {
    ::close(fd);
    return std::unexpected(std::move(failure));
  };
  auto system_failure = [&](int error) { return failed({system_reason(error), std::nullopt}); };
  auto over_limit = [&](std::uint64_t size) { return failed({fmt::format("larger than {} bytes", max_bytes), size}); };
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return system_failure(errno);
  if (!S_ISREG(info.st_mode)) {
    return failed({S_ISDIR(info.st_mode) ? system_reason(EISDIR) : "not a regular file", std::nullopt});
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_bytes) return over_limit(size);

  Bytes bytes(static_cast<std::size_t>(size));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // The size read at the start is reached: one more byte tells the end of the file from a file that
      // grew since.
      std::uint8_t extra = 0;
      const ssize_t n = ::read(fd, &extra, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return system_failure(errno);
      }
      if (n == 0) break;
      // With a limit of 100 and 100 bytes read, a 101st byte ends here; the reported size is the
      // current one, but at least 101.
      if (filled + 1 > max_bytes) {
        struct stat now {};
        const std::uint64_t at_least = filled + 1;
        return over_limit(::fstat(fd, &now) == 0 ? std::max(static_cast<std::uint64_t>(now.st_size), at_least)
                                                 : at_least);
      }
      bytes.push_back(extra);
      ++filled;
      // Grows by up to 64 KiB but never past the limit: with 11 bytes held and a limit of 20 the
      // buffer becomes 20, and the next byte is again probed for singly.
      bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, bytes.size() + 65536)));
      continue;
    }
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) break;  // the file shrank since fstat
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the part of the buffer that was never filled.
  bytes.resize(filled);
  return bytes;
}

std::expected<void, std::string> write_file_bytes(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes) {
  return write_whole(path, bytes.data(), bytes.size());
}

std::expected<void, std::string> write_file_text(const std::filesystem::path& path, std::string_view text) {
  return write_whole(path, text.data(), text.size());
}

std::filesystem::path expand_user_path(const std::string& path) {
  // Only "~" and "~/..." are expanded; "~name/x" is returned unchanged.
  if (path != "~" && !path.starts_with("~/")) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return path;
  // Dropping just the tilde keeps the slash: with HOME=/home/u, "~/a" gives "/home/u/a".
  return std::string(home) + path.substr(1);
}

}  // namespace glintrove::common
