#pragma once
// A fresh directory under the system's temporary folder (or a given one), removed with everything in it at
// scope end.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace glintrove::testing {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // ... under `parent` instead.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "glintrove-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    // Make every folder writable again so that tests may leave unreadable folders behind.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
      }
    }
    std::filesystem::remove_all(path_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }

  // Creates `relative` (and its folders) holding `content`; returns its full path.
  std::filesystem::path write(const std::filesystem::path& relative, const std::string& content = "") const {
    auto full = path_ / relative;
    write_to(full, content);
    return full;
  }

  // Creates the file at `full` (and its folders) holding `content`.
  static void write_to(const std::filesystem::path& full, const std::string& content) {
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace glintrove::testing
