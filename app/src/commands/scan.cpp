/*
 * Walks a folder tree and pairs raw photos with JPEGs that share a file name stem, ignoring letter
 * case and the subfolder each lies in. The recursive walk fills one map keyed by lower-cased stem;
 * scan_folder then sorts the keys and each key's files, pairs them by position and lists the
 * surplus as unmatched. That sorting keeps hash order and directory read order out of the result.
 * Only a top folder that cannot be found or opened gives an error; subfolders that cannot be read
 * are skipped.
 */
#include "glintrove/app/commands/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "glintrove/common/utf8.h"
#include "lib/text_case.h"

namespace glintrove::app {

namespace {

enum class FileKind { raw, jpeg };

struct FoundFile {
  std::string path;  // full path text
  std::string stem;  // in its own letter case
};

// The files of one key, gathered from the whole tree. JPEGs keep only their path because a pair
// takes its stem from the raw file.
struct KeyFiles {
  std::vector<FoundFile> raws;
  std::vector<std::string> jpegs;
};

using KeyMap = std::unordered_map<std::string, KeyFiles>;

// Extension and stem of a file name: split at the last dot; a name whose only dot leads has neither.
bool split_name(std::string_view name, std::string_view& stem, std::string_view& extension) {
  // "a.b.dng" splits into "a.b" and "dng"; ".dng" is refused because its dot is at 0. "name."
  // passes with an empty extension, which kind_of then rejects.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  stem = name.substr(0, dot);
  extension = name.substr(dot + 1);
  return true;
}

// Only `a` is lower-cased, so `b` must already be in lower case.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

std::optional<FileKind> kind_of(std::string_view extension) {
  // Lower-casing first, then matching: only ASCII letters can lower-case into these extensions
  // (the Kelvin sign U+212A lowers to "k", which none of them contains).
  if (iequals_ascii(extension, "dng") || iequals_ascii(extension, "raf")) return FileKind::raw;
  if (iequals_ascii(extension, "jpg") || iequals_ascii(extension, "jpeg")) return FileKind::jpeg;
  return std::nullopt;
}

struct Entry {
  std::string name;
  unsigned char type;
};

// Keeps a reference to the caller's map, which must outlive the walker.
class Walker {
 public:
  explicit Walker(KeyMap& keys) : keys_(keys) {}

  // Reads the directory open at `fd` (taking ownership) whose path text, with a trailing "/", is `prefix`.
  void walk(int fd, const std::string& prefix) {
    // On success the stream owns `fd` and closedir closes it, so only the failure branch closes it
    // directly.
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    // Names are copied because a later readdir call may overwrite the entry it returned before.
    std::vector<Entry> entries;
    while (const dirent* entry = readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), entry->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    for (auto& entry : entries) {
      unsigned char type = entry.type;
      // Some file systems do not report a type while listing, so it is looked up here, without
      // following links.
      if (type == DT_UNKNOWN) {
        struct stat info {};
        if (fstatat(dirfd(dir), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // DT_LNK stands for everything else here: neither branch below handles it, so such entries
        // are ignored.
        type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_LNK;
      }
      if (type == DT_REG) {
        add_file(entry.name, prefix);
      } else if (type == DT_DIR) {
        // O_NOFOLLOW: a directory swapped for a link after listing is not entered.
        const int child = openat(dirfd(dir), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        // The call takes over `child`. This directory stays open meanwhile, so each level of
        // nesting holds one more descriptor. Opening used the raw name bytes; only the path text
        // goes through utf8_lossy.
        walk(child, prefix + common::utf8_lossy(entry.name) + "/");
      }
    }
    closedir(dir);
  }

 private:
  void add_file(std::string_view name, const std::string& prefix) {
    std::string_view stem;
    std::string_view extension;
    if (!split_name(name, stem, extension)) return;
    // A name that fails this check is left out entirely, not even listed as unmatched.
    if (!common::is_valid_utf8(extension) || !common::is_valid_utf8(stem)) return;
    const auto kind = kind_of(extension);
    if (!kind) return;
    std::string path;
    path.reserve(prefix.size() + name.size());
    path.append(prefix).append(name);
    // Creates the entry on first sight. Running only after the kind is known, it leaves no key
    // without files.
    KeyFiles& files = keys_[unicode_lower(stem)];
    if (*kind == FileKind::raw) {
      files.raws.push_back({std::move(path), std::string(stem)});
    } else {
      files.jpegs.push_back(std::move(path));
    }
  }

  KeyMap& keys_;
};

// Path order: component by component, each by its bytes; a path that is a prefix of another sorts first.
bool path_less(std::string_view a, std::string_view b) {
  // Comparing whole strings would differ: "a-b/x" sorts before "a/x" by bytes, since '-' is below
  // '/', but here "a" is a prefix of "a-b" and comes first.
  while (true) {
    // Two paths that run out together compare as equal, which sorting needs for a valid order.
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    const auto a_end = a.find('/');
    const auto b_end = b.find('/');
    const std::string_view a_part = a.substr(0, a_end);
    const std::string_view b_part = b.substr(0, b_end);
    if (a_part != b_part) return a_part < b_part;
    a = a_end == std::string_view::npos ? std::string_view{} : a.substr(a_end + 1);
    b = b_end == std::string_view::npos ? std::string_view{} : b.substr(b_end + 1);
    // Repeated separators count as one, as in a path's components.
    while (!a.empty() && a.front() == '/') a.remove_prefix(1);
    while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  }
}

bool is_directory(const std::string& path) {
  // stat follows links, so the top folder may itself be a link, unlike folders inside the tree.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::expected<ScanFolderResponse, std::string> scan_folder(const std::string& path) {
  const std::string not_found = "Folder not found: " + path;
  if (path.empty() || !is_directory(path)) return std::unexpected(not_found);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(not_found);

  KeyMap keys;
  Walker walker(keys);
  walker.walk(fd, path.ends_with('/') ? path : path + "/");

  // Pointers to the map's elements stay valid because nothing is inserted from here on.
  std::vector<KeyMap::value_type*> ordered;
  ordered.reserve(keys.size());
  for (auto& entry : keys) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

  ScanFolderResponse response;
  response.folder_path = path;
  for (auto* entry : ordered) {
    KeyFiles& files = entry->second;
    std::stable_sort(files.raws.begin(), files.raws.end(),
                     [](const FoundFile& a, const FoundFile& b) { return path_less(a.path, b.path); });
    std::stable_sort(files.jpegs.begin(), files.jpegs.end(), path_less);
    // With three raws and two JPEGs, n is 2: two pairs are made and the raw at index 2 stays
    // unmatched.
    const std::size_t n = std::min(files.raws.size(), files.jpegs.size());
    for (std::size_t i = 0; i < n; ++i) {
      // The dng field takes any raw file, RAF included.
      response.pairs.push_back(FilePair{
          .stem = std::move(files.raws[i].stem),
          .dng = std::move(files.raws[i].path),
          .jpeg = std::move(files.jpegs[i]),
          .status = PairStatus::pending,
      });
    }
    // Starts at n because the paths below it have been moved into pairs.
    for (std::size_t i = n; i < files.raws.size(); ++i)
      response.unmatched_dngs.push_back(std::move(files.raws[i].path));
    for (std::size_t i = n; i < files.jpegs.size(); ++i) response.unmatched_jpegs.push_back(std::move(files.jpegs[i]));
  }
  // Stems compare by bytes in their own case, so "B" comes before "a". Stability keeps pairs with
  // equal stems in path order.
  std::stable_sort(response.pairs.begin(), response.pairs.end(),
                   [](const FilePair& a, const FilePair& b) { return a.stem < b.stem; });
  std::sort(response.unmatched_dngs.begin(), response.unmatched_dngs.end());
  std::sort(response.unmatched_jpegs.begin(), response.unmatched_jpegs.end());
  return response;
}

void register_scan_commands(CommandTable& table) {
  table.add(Command{
      .name = "scan_folder",
      .args = {{.key = "path", .type = ArgType::string, .optional = false}},
      .handler = [](AppHandle&, const Json& args) -> std::expected<Json, std::string> {
        // Dispatch has already checked that "path" is present and a string.
        auto response = scan_folder(args.at("path").get<std::string>());
        if (!response) return std::unexpected(response.error());
        return to_json(*response);
      },
  });
}

}  // namespace glintrove::app
