// The packaged pipeline archive's extraction: the input as the archive file, unpacked through the same
// libarchive path into a scratch folder. Whatever the archive holds, nothing may land beside the
// extraction folder, and no link inside it may point out of it.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "glintrove/app/runner/resolve.h"

namespace fs = std::filesystem;
namespace app = glintrove::app;

namespace {

// A folder of this process's own, made once and removed when the process ends: "archive.zip" and "out/"
// go in it, nothing else may appear.
class ScratchRoot {
 public:
  ScratchRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp")) + "/glintrove-fuzz-archive-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = pattern;
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  ~ScratchRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const fs::path& scratch_root() {
  static const ScratchRoot root;
  return root.path();
}

// Whether `path`, made lexically normal, lies within `folder` (itself normal, absolute).
bool lies_within(const fs::path& path, const fs::path& folder) {
  const fs::path normal = path.lexically_normal();
  auto p = normal.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == normal.end() || *p != *f) return false;
  }
  return true;
}

// Extracted folders may come without write or search permission; give them back so that the next input
// starts from an empty folder.
void remove_tree(const fs::path& folder) {
  std::error_code ec;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(folder, ec);
  FUZZ_CHECK(!fs::exists(fs::symlink_status(folder, ec)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = scratch_root();
  const fs::path archive = root / "archive.zip";
  const fs::path out = root / "out";
  {
    std::ofstream file(archive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(file.good());
  }
  std::error_code ec;
  fs::create_directory(out, ec);
  FUZZ_CHECK(!ec);

  (void)app::extract_zip_archive(archive, out);

  // Nothing beside the extraction folder.
  for (const auto& entry : fs::directory_iterator(root)) {
    FUZZ_CHECK(entry.path() == archive || entry.path() == out);
  }
  // Links inside it stay inside it; nothing else in it is anything but a file or a folder.
  const fs::path base = fs::canonical(out);
  for (auto it = fs::recursive_directory_iterator(out, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(it->path(), ec);
      FUZZ_CHECK(!target.is_absolute());
      FUZZ_CHECK(lies_within(base / fs::relative(it->path().parent_path(), out) / target, base));
    } else {
      FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status));
    }
  }
  remove_tree(out);
  fs::remove(archive, ec);
  return 0;
}
