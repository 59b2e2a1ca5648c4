/*
 * Finds the pipeline program this application starts, unpacking it from a bundled zip archive when
 * needed. resolve_pipeline_sidecar derives a folder name from the version and a fingerprint of the
 * bundled archive or program, and reuses a program already unpacked there. Otherwise it unpacks
 * the first archive present into a staging folder and renames the result into place, and with no
 * archive it falls back to a plain program among the resources. extract_zip_archive checks each
 * entry's name and link target before libarchive writes it. development_pipeline_program is a
 * separate lookup in the build folder, which the caller must ask for itself.
 */
#include "glintrove/app/runner/resolve.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "glintrove/app/lib/config.h"
#include "glintrove/app/runner/paths.h"
#include "glintrove/common/digest.h"
#include "glintrove/common/utf8.h"

namespace glintrove::app {

namespace fs = std::filesystem;

namespace {

// Used in two places: as a folder among the resources that may hold the bundle, and as the folder
// beside the unpacked program that holds its encoder.
constexpr std::string_view COMPANION_FOLDER = "binaries";
constexpr std::string_view UP_FOLDER = "_up_";
constexpr std::string_view SIDECARS_FOLDER = "sidecars";
constexpr std::size_t READ_CHUNK = 8192;
// The fingerprint keeps the first 8 bytes of the digest.
constexpr std::size_t FINGERPRINT_HEX_CHARS = 16;

// Freeing a read handle also closes it, so the many early returns of extract_zip_archive need no
// cleanup of their own.
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The error_code overload turns a missing or unreachable path into false instead of an exception.
// Symbolic links are followed, so a link to a regular file counts.
bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string hex(std::uint64_t value) { return fmt::format("{:x}", value); }

// Modification time (and size, for a regular file) of a plain program candidate.
std::optional<std::string> program_fingerprint(const fs::path& candidate) {
  // A file modified at second 1700000000 with 4096 bytes gives "6553f100-1000"; a folder gives the
  // time part alone. Nothing is returned when the candidate cannot be inspected, so the caller can
  // try the next one.
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  // A time before 1970 would wrap to a huge number in the unsigned cast below.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  std::string text = hex(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  if (S_ISREG(st.st_mode)) {
    // Appended in two steps: g++ 12 at -O3 wrongly reports `"-" + string` as an overlapping copy.
    text += '-';
    text += hex(static_cast<std::uint64_t>(st.st_size));
  }
  return sidecar_version_tag(text);
}

// Whether a relative entry path stays below the extraction directory (no ".." components).
bool has_dotdot(const fs::path& relative) {
  // Compares whole components, so a name such as "a..b" is accepted while "a/../b" is not.
  for (const auto& part : relative) {
    if (part == "..") return true;
  }
  return false;
}

// An entry's path as it lands below the extraction directory: without "." parts and without the empty part
// of a trailing slash. Empty for the extraction directory itself.
fs::path landing_path(const fs::path& relative) {
  // "./a//b/" becomes "a/b". Components of ".." are kept on purpose: the caller runs has_dotdot on
  // this result and must still see them.
  fs::path clean;
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") clean /= part;
  }
  return clean;
}

// Where a relative link target lands, seen from the link's folder inside the archive; false when it
// leaves the extraction directory. `entry_path` is the link's landing path.
bool link_stays_inside(const fs::path& entry_path, const fs::path& target) {
  if (target.empty() || target.is_absolute()) return false;
  // Works on the text alone, without looking at the disk. For the link "app/lib/x", the target
  // "../y" lands at "app/y" and passes, while "../../../y" normalizes to "../y" and is refused.
  const fs::path landed = (entry_path.parent_path() / target).lexically_normal();
  if (landed.empty()) return true;
  const auto first = *landed.begin();
  return first != "..";
}

std::string archive_error(archive* a) {
  // libarchive returns null when no error text is set, and a std::string must not be built from
  // null.
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

}  // namespace

// Replaces each byte outside the ASCII letters, digits, '-' and '.' with '_', so "1.2.0+beta 3"
// becomes "1.2.0_beta_3". Separators are replaced too, which keeps the tag a single folder name.
// Different versions can share a tag: "1.0+1" and "1.0_1" do.
std::string sidecar_version_tag(std::string_view version) {
  std::string tag(version);
  for (char& c : tag) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!keep) c = '_';
  }
  return tag;
}

std::expected<void, std::string> ensure_executable_permissions(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Could not inspect sidecar {}: {}", common::path_text(path),
                                       std::generic_category().message(errno)));
  }
  // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
  // file type bits, so that the replace below does not lose any of them.
  const auto mode = static_cast<fs::perms>(st.st_mode & 07777);
  constexpr auto all_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // Leaves a file alone that has all three execute bits. This matters for files of another owner,
  // whose mode this process may not be allowed to change.
  if ((mode & all_exec) == all_exec) return {};
  std::error_code ec;
  // Bits are added, never taken away: 0644 and 0600 both become 0755, and 0775 would have returned
  // above.
  fs::permissions(path, mode | static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Could not mark extracted sidecar {} executable: {}", common::path_text(path), ec.message()));
  }
  return {};
}

// Copies entry by entry from a zip reader to a disk writer. A failure stops at once and leaves
// what was already written in the destination, so the caller has to remove it.
std::expected<void, std::string> extract_zip_archive(const fs::path& archive_path, const fs::path& destination) {
  std::unique_ptr<archive, ArchiveReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return std::unexpected(std::string("out of memory"));
  archive_read_support_format_zip(reader.get());
  // The two SECURE flags make libarchive itself refuse ".." in paths and writing through symbolic
  // links, in addition to the checks made on each entry below.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), READ_CHUNK) != ARCHIVE_OK) {
    return std::unexpected(archive_error(reader.get()));
  }
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity: a warning (-20) lets the entry through, while a
    // failed (-25) or fatal (-30) status ends the extraction.
    if (status < ARCHIVE_WARN) return std::unexpected(archive_error(reader.get()));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    if (name.empty()) continue;
    const fs::path named(name);
    // Must come before the paths are joined: appending an absolute path with operator/ would
    // discard the destination.
    if (named.is_absolute())
      return std::unexpected(fmt::format("entry {} has an absolute path", common::utf8_lossy(name)));
    const fs::path relative = landing_path(named);
    if (has_dotdot(relative)) {
      return std::unexpected(fmt::format("entry {} leads outside the extraction directory", common::utf8_lossy(name)));
    }
    // Only files, folders and links: a device node or a FIFO has no place in a program's folder, and
    // libarchive would make one (a device node when running as root).
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return std::unexpected(fmt::format("entry {} is not a file, folder or link", common::utf8_lossy(name)));
    }
    // An entry named "." (or "./"): as a folder it is the extraction directory, which exists; as anything
    // else libarchive would put it in the directory's place (a link there would lead out of it).
    if (relative.empty()) {
      if (type == AE_IFDIR) continue;
      return std::unexpected(fmt::format("entry {} would replace the extraction directory", common::utf8_lossy(name)));
    }
    if (const char* link = archive_entry_symlink(entry); link != nullptr) {
      if (!link_stays_inside(relative, fs::path(link))) {
        return std::unexpected(
            fmt::format("link {} points outside the extraction directory", common::utf8_lossy(name)));
      }
    }
    if (const char* hardlink = archive_entry_hardlink(entry); hardlink != nullptr) {
      const fs::path target(hardlink);
      if (target.is_absolute() || has_dotdot(target)) {
        return std::unexpected(
            fmt::format("link {} points outside the extraction directory", common::utf8_lossy(name)));
      }
      // A hard link names another entry of the archive, so its target needs the same prefix as the
      // entry paths; otherwise it would be looked up from the working directory.
      archive_entry_copy_hardlink(entry, (destination / target).c_str());
    }
    // Has to follow the checks above, which judge the name as stored in the archive and not the
    // joined one.
    archive_entry_copy_pathname(entry, (destination / relative).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return std::unexpected(archive_error(writer.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_error(reader.get()));
        // Each block is written at its own offset, so gaps in a sparse entry stay gaps.
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(archive_error(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return std::unexpected(archive_error(writer.get()));
  }
  // Closing applies attributes that had to wait for the contents, such as folder times. The
  // deleter would close the writer as well but would drop the error.
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return std::unexpected(archive_error(writer.get()));
  return {};
}

// Has three outcomes: a program path, an empty optional when nothing is bundled, and an error when
// a step such as unpacking fails. Callers must tell the last two apart.
std::expected<std::optional<fs::path>, std::string> resolve_pipeline_sidecar(const AppHandle& handle) {
  const auto app_data_dir = resolve_app_data_dir(handle);
  if (!app_data_dir) return std::unexpected(app_data_dir.error());
  const fs::path& data_dir = *app_data_dir;

  std::vector<fs::path> archive_candidates;
  std::vector<fs::path> program_candidates;
  if (const fs::path resources = handle.resource_dir(); !resources.empty()) {
    // The order is the priority, and both lists share it. Without a resource folder both stay
    // empty, and just a program unpacked earlier under the bare version tag can be found.
    for (const fs::path& base : {resources / UP_FOLDER / COMPANION_FOLDER, resources / COMPANION_FOLDER, resources}) {
      archive_candidates.push_back(base / PIPELINE_ARCHIVE_NAME);
      program_candidates.push_back(base / PIPELINE_PROGRAM_NAME);
    }
  }

  const std::string version_tag = sidecar_version_tag(handle.version());
  std::optional<std::string> fingerprint;
  for (const auto& candidate : archive_candidates) {
    if (!regular_file_exists(candidate)) continue;
    // An archive whose digest cannot be computed is passed over here, and the next candidate may
    // supply the fingerprint.
    if (auto digest = common::sha256_file_hex(candidate)) {
      fingerprint = digest->substr(0, FINGERPRINT_HEX_CHARS);
      break;
    }
  }
  if (!fingerprint) {
    for (const auto& candidate : program_candidates) {
      if ((fingerprint = program_fingerprint(candidate))) break;
    }
  }
  // Version 1.4.0 with a digest starting 9f86d081884c7d65 gives "1.4.0-9f86d081884c7d65". A
  // changed archive under the same version thus gets a new folder instead of reusing the old
  // program.
  const std::string key = fingerprint ? version_tag + "-" + *fingerprint : version_tag;
  const fs::path extraction_dir = data_dir / SIDECARS_FOLDER / key;
  const fs::path extracted_folder = extraction_dir / PIPELINE_PROGRAM_NAME;
  // The archive's top folder and the program inside it have the same name, hence the name twice in
  // a row.
  const fs::path extracted_program = extracted_folder / PIPELINE_PROGRAM_NAME;

  if (regular_file_exists(extracted_program)) {
    if (auto ok = ensure_executable_permissions(extracted_program); !ok) return std::unexpected(ok.error());
    return std::optional<fs::path>{extracted_program};
  }

  for (const auto& archive_path : archive_candidates) {
    if (!regular_file_exists(archive_path)) continue;
    std::error_code ec;
    fs::create_directories(extraction_dir, ec);
    if (ec) {
      return std::unexpected(fmt::format("Could not prepare extracted sidecar directory {}: {}",
                                         common::path_text(extraction_dir), ec.message()));
    }
    // Unpacked into a folder of this call's own and moved into place whole, so that another run starting
    // at the same time (a second window, a second batch) never starts or deletes a half-written program.
    std::string staging_pattern = (extraction_dir / ".unpacking-XXXXXX").native();
    // mkdtemp replaces the X characters in the buffer, so the string holds the real folder name
    // afterwards. The folder lies inside extraction_dir so that the later rename stays on one file
    // system.
    if (::mkdtemp(staging_pattern.data()) == nullptr) {
      return std::unexpected(fmt::format("Could not prepare extracted sidecar directory {}: {}",
                                         common::path_text(extraction_dir), std::strerror(errno)));
    }
    const fs::path staging = staging_pattern;
    // Called on the spot: each failure inside returns to the line that removes the staging folder,
    // and none can skip it.
    const auto staged = [&]() -> std::expected<void, std::string> {
      if (auto unpacked = extract_zip_archive(archive_path, staging); !unpacked) {
        return std::unexpected(fmt::format("Could not extract bundled pipeline archive {}: {}",
                                           common::path_text(archive_path), unpacked.error()));
      }
      const fs::path staged_folder = staging / PIPELINE_PROGRAM_NAME;
      if (!regular_file_exists(staged_folder / PIPELINE_PROGRAM_NAME)) {
        return std::unexpected(fmt::format("Bundled pipeline archive {} extracted, but {} was not found.",
                                           common::path_text(archive_path), common::path_text(extracted_program)));
      }
      // The encoder beside the program must run too; archivers do not always keep the mode bits.
      const fs::path companion = staged_folder / COMPANION_FOLDER / "ultrahdr_app";
      if (regular_file_exists(companion)) {
        if (auto ok = ensure_executable_permissions(companion); !ok) return std::unexpected(ok.error());
      }
      std::error_code move_error;
      // Fails when a non-empty folder is already there. If that folder holds the program, another
      // run finished first; its copy is used, and this one disappears with the staging folder.
      fs::rename(staged_folder, extracted_folder, move_error);
      if (move_error && !regular_file_exists(extracted_program)) {
        // Not another run's complete extraction in the way but an incomplete old one: replaced.
        std::error_code clear_error;
        fs::remove_all(extracted_folder, clear_error);
        if (!clear_error) fs::rename(staged_folder, extracted_folder, clear_error);
        if (clear_error) {
          return std::unexpected(fmt::format("Could not clear old extracted sidecar at {}: {}",
                                             common::path_text(extracted_folder), clear_error.message()));
        }
      }
      return {};
    }();
    // The result is ignored: a leftover staging folder does not spoil a program that is already in
    // place.
    fs::remove_all(staging, ec);
    if (!staged) return std::unexpected(staged.error());
    // Checked at the final path, because after a lost race the program there came from another
    // run. The loop ends here in any case; later archives are not tried.
    if (auto ok = ensure_executable_permissions(extracted_program); !ok) return std::unexpected(ok.error());
    return std::optional<fs::path>{extracted_program};
  }

  // A plain candidate is started where it lies, with its mode unchanged. It may be the program
  // itself or a folder holding a program of the same name.
  for (const auto& candidate : program_candidates) {
    if (regular_file_exists(candidate)) return std::optional<fs::path>{candidate};
    std::error_code ec;
    if (fs::is_directory(candidate, ec) && regular_file_exists(candidate / PIPELINE_PROGRAM_NAME)) {
      return std::optional<fs::path>{candidate / PIPELINE_PROGRAM_NAME};
    }
  }
  return std::optional<fs::path>{};
}

// Returns nothing when no build folder is configured or the program has not been built there.
std::optional<fs::path> development_pipeline_program() {
  const std::string_view build_dir = config::development_build_dir();
  if (build_dir.empty()) return std::nullopt;
  const fs::path program = fs::path(build_dir) / "pipeline" / PIPELINE_PROGRAM_NAME;
  if (!regular_file_exists(program)) return std::nullopt;
  return program;
}

}  // namespace glintrove::app
