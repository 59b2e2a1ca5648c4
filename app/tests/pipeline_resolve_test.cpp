// Finding the pipeline program: the packaged archive unpacked once per key, plain programs among the
// resources, and archives that try to write outside the extraction folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "glintrove/app/runner/resolve.h"
#include "glintrove/common/digest.h"
#include "glintrove/testing/temp_dir.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using glintrove::testing::TempDir;
using testing::TestAppHandle;

// A zip archive with stored (uncompressed) entries, enough to craft exactly the entries a test needs.
class ZipWriter {
 public:
  // The mode carries the Unix file type as well as the permissions: 0100755 is a regular file with
  // 0755. Tests pass other type bits here, such as 060600 for a block device, to get entries that
  // are neither file, folder nor link.
  void file(const std::string& name, const std::string& data, std::uint32_t mode = 0100755) { add(name, data, mode); }
  // Callers put the trailing slash into the name themselves; nothing here appends it.
  void dir(const std::string& name) { add(name, "", 040755); }
  // A zip link has no field for its target: the target path is stored as the entry's data, and the
  // type bits 0120000 in the mode mark it as a link.
  void symlink(const std::string& name, const std::string& target) { add(name, target, 0120777); }

  // Lays the archive out as local entries, central directory, end record. The writer is left
  // unchanged, so more entries can be added and the archive saved again.
  void save(const fs::path& path) const {
    std::string central;
    for (const auto& e : entries_) {
      // The high byte of 0x031e names Unix as the host system, which is what gives the upper half
      // of the external attributes its meaning as a mode: 0100755 is 0x81ED and is stored as
      // 0x81ED0000. The date 0x21 is 1 January 1980, the earliest a zip can hold, so equal entries
      // give equal bytes and an equal digest.
      central += u32(0x02014b50) + u16(0x031e) + u16(10) + u16(0) + u16(0) + u16(0) + u16(0x21) + u32(e.crc) +
                 u32(size(e.data)) + u32(size(e.data)) + u16(static_cast<std::uint16_t>(e.name.size())) + u16(0) +
                 u16(0) + u16(0) + u16(0) + u32(e.mode << 16) + u32(e.offset) + e.name;
    }
    std::string out = body_ + central;
    // The central directory starts right after the local entries, so its offset is the size of
    // `body_`. The entry count appears twice, for this disk and for the whole archive.
    out += u32(0x06054b50) + u16(0) + u16(0) + u16(static_cast<std::uint16_t>(entries_.size())) +
           u16(static_cast<std::uint16_t>(entries_.size())) + u32(size(central)) + u32(size(body_)) + u16(0);
    fs::create_directories(path.parent_path());
    // Opening the stream truncates an existing file, so saving to the same path replaces the
    // previous archive; the tests count on this to change an archive in place.
    std::ofstream(path, std::ios::binary) << out;
  }

 private:
  struct Entry {
    std::string name;
    std::string data;
    std::uint32_t mode;
    std::uint32_t crc;
    // Position of the entry's local header in `body_`. It is also the position in the saved file,
    // because `body_` is written first.
    std::uint32_t offset;
  };
  // Low byte first, as zip requires: 0x031e becomes 1E 03. The braces build the string from two
  // characters, so zero bytes are kept and the length is always 2.
  static std::string u16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
  static std::string u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v & 0xFFFF)) + u16(static_cast<std::uint16_t>(v >> 16));
  }
  static std::uint32_t size(const std::string& s) { return static_cast<std::uint32_t>(s.size()); }
  // The bitwise CRC-32 that zip uses. The bytes are read as unsigned, since a negative char would
  // be sign-extended and disturb the upper bits. `0u - (crc & 1u)` is all ones when the low bit is
  // set and zero otherwise, so the polynomial is applied without a branch.
  static std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
      crc ^= c;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
  }
  // Names, targets and modes are written as given, without any check, which is what lets the tests
  // craft hostile entries. The mode is kept for the central directory, as a local header has no
  // place for it.
  void add(const std::string& name, const std::string& data, std::uint32_t mode) {
    // The offset has to be taken before the header is appended. The first entry gets 0; after a
    // folder with a 23-character name and no data, the next gets 30 + 23 = 53.
    Entry e{name, data, mode, crc32(data), size(body_)};
    body_ += u32(0x04034b50) + u16(10) + u16(0) + u16(0) + u16(0) + u16(0x21) + u32(e.crc) + u32(size(data)) +
             u32(size(data)) + u16(static_cast<std::uint16_t>(name.size())) + u16(0) + name + data;
    entries_.push_back(std::move(e));
  }
  std::string body_;
  std::vector<Entry> entries_;
};

// An entry a test adds to an archive, and the reason its extraction is refused.
struct RefusedEntry {
  const char* name;
  std::function<void(ZipWriter&)> add;
  // The text after the archive path in the error message. It is compared in full, so a change of
  // wording breaks the tests.
  std::string detail;
};

class ResolveTest : public ::testing::Test {
 protected:
  // Has to stay above `handle` and `sidecars`: members are initialised in declaration order, and
  // both take their paths from it.
  TempDir dir;
  TestAppHandle handle{dir.path() / "resources", dir.path() / "data"};
  fs::path sidecars = dir.path() / "data" / "sidecars";

  // Returned by value, so a test can append its own entry before saving. A different program text
  // changes the archive's digest, and with it the key.
  static ZipWriter good_archive(const std::string& program_text = "#!/bin/sh\necho pipeline\n") {
    ZipWriter zip;
    zip.dir("glintrove-hdr-pipeline/");
    zip.file("glintrove-hdr-pipeline/glintrove-hdr-pipeline", program_text, 0100644);  // execute bits lost
    zip.dir("glintrove-hdr-pipeline/binaries/");
    zip.file("glintrove-hdr-pipeline/binaries/ultrahdr_app", "#!/bin/sh\n", 0100644);
    return zip;
  }
  static std::uint32_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type bits, so a regular file with mode 0100755 compares equal to 0755.
    return st.st_mode & 0777;
  }
};

TEST_F(ResolveTest, ArchiveIsUnpackedOncePerKeyWithExecuteBits) {
  const auto archive = dir.path() / "resources" / "_up_" / "binaries" / "glintrove-hdr-pipeline.zip";
  good_archive().save(archive);
  const std::string digest = common::sha256_file_hex(archive).value();
  ASSERT_EQ(digest.size(), 64u);

  // The result has two layers: the outer one holds an error when resolving fails, the inner one is
  // empty when nothing is packaged. Both are checked before the path is read.
  auto found = resolve_pipeline_sidecar(handle);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  // The key is the version, a dash and the first 16 of the digest's 64 hex digits, so either a new
  // version or new archive content leads to another folder.
  const fs::path expected =
      sidecars / ("1.3.4-" + digest.substr(0, 16)) / "glintrove-hdr-pipeline" / "glintrove-hdr-pipeline";
  EXPECT_EQ(**found, expected);
  // The archive stores both programs as 0644, so 0755 here shows that resolving added the execute
  // bits.
  EXPECT_EQ(mode_of(expected), 0755u);
  EXPECT_EQ(mode_of(expected.parent_path() / "binaries" / "ultrahdr_app"), 0755u);

  // Second run: same key, nothing unpacked again (a marker in the unpacked copy survives); lost execute
  // bits come back.
  std::ofstream(expected, std::ios::app) << "# marker\n";
  fs::permissions(expected, fs::perms(0644), fs::perm_options::replace);
  found = resolve_pipeline_sidecar(handle);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, expected);
  std::ifstream in(expected);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(text, HasSubstr("# marker"));
  EXPECT_EQ(mode_of(expected), 0755u);

  // A changed archive gives a new key and a fresh copy beside the old one.
  good_archive("#!/bin/sh\necho newer\n").save(archive);
  found = resolve_pipeline_sidecar(handle);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_NE(**found, expected);
  EXPECT_TRUE(fs::exists(expected));
}

TEST_F(ResolveTest, ArchiveWithoutTheProgramFolderFails) {
  const auto archive = dir.path() / "resources" / "binaries" / "glintrove-hdr-pipeline.zip";
  ZipWriter zip;
  zip.file("pipeline-1.0/glintrove-hdr-pipeline", "x");
  zip.save(archive);
  const auto found = resolve_pipeline_sidecar(handle);
  ASSERT_FALSE(found.has_value());
  const std::string key = "1.3.4-" + common::sha256_file_hex(archive)->substr(0, 16);
  // The archive itself unpacks without an error here; what fails is the search for the program at
  // its fixed place under the key's folder.
  EXPECT_EQ(found.error(), "Bundled pipeline archive " + archive.string() + " extracted, but " +
                               (sidecars / key / "glintrove-hdr-pipeline" / "glintrove-hdr-pipeline").string() +
                               " was not found.");
}

TEST_F(ResolveTest, EntriesThatLeaveTheExtractionFolderAreRefused) {
  const auto archive = dir.path() / "resources" / "glintrove-hdr-pipeline.zip";
  const std::vector<RefusedEntry> cases{
      {"absolute", [](ZipWriter& z) { z.file("/tmp/glintrove-evil", "x"); },
       "entry /tmp/glintrove-evil has an absolute path"},
      {"dot-dot", [](ZipWriter& z) { z.file("glintrove-hdr-pipeline/../../../evil", "x"); },
       "entry glintrove-hdr-pipeline/../../../evil leads outside the extraction directory"},
      {"absolute link", [](ZipWriter& z) { z.symlink("glintrove-hdr-pipeline/lib", "/etc"); },
       "link glintrove-hdr-pipeline/lib points outside the extraction directory"},
      {"escaping link", [](ZipWriter& z) { z.symlink("glintrove-hdr-pipeline/lib", "../../../outside"); },
       "link glintrove-hdr-pipeline/lib points outside the extraction directory"},
      {"block device", [](ZipWriter& z) { z.file("glintrove-hdr-pipeline/disk", "", 060600); },
       "entry glintrove-hdr-pipeline/disk is not a file, folder or link"},
      {"character device", [](ZipWriter& z) { z.file("glintrove-hdr-pipeline/tty", "", 020600); },
       "entry glintrove-hdr-pipeline/tty is not a file, folder or link"},
      // The link lands at lib/, so its target is read from the extraction directory, not from lib/.
      {"link named with a dot part", [](ZipWriter& z) { z.symlink("lib/.", "../outside"); },
       "link lib/. points outside the extraction directory"},
  };
  // Each case saves different bytes to the same path, so each has its own key and cannot be
  // answered from a folder left by another case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from an archive that resolves makes the added entry the one reason for refusal.
    ZipWriter zip = good_archive();
    c.add(zip);
    zip.save(archive);
    const auto found = resolve_pipeline_sidecar(handle);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), "Could not extract bundled pipeline archive " + archive.string() + ": " + c.detail);
  }
  EXPECT_FALSE(fs::exists("/tmp/glintrove-evil"));
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  // Where the dot-dot entry would land, counted from sidecars/<key>: the first `..` cancels the
  // program folder, the second leaves the key's folder and the third leaves sidecars, giving
  // data/evil.
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "evil"));
  for (const char* special : {"disk", "tty"}) {
    // The iterator throws if the folder does not exist, so this loop also depends on the cases
    // above having created sidecars.
    for (const auto& made : fs::recursive_directory_iterator(sidecars)) EXPECT_NE(made.path().filename(), special);
  }

  // A link that stays inside is fine.
  ZipWriter zip = good_archive();
  // A relative target is read from the link's own folder, so this one leads to
  // glintrove-hdr-pipeline/binaries/ultrahdr_app.
  zip.symlink("glintrove-hdr-pipeline/encoder", "binaries/ultrahdr_app");
  zip.save(archive);
  const auto found = resolve_pipeline_sidecar(handle);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(fs::is_symlink(found->value().parent_path() / "encoder"));
}

// An entry named "." is the extraction directory itself: as a folder it is passed over, anything else in
// its place (a link there would make every later entry land beside it) is refused before it is made.
TEST_F(ResolveTest, AnEntryInThePlaceOfTheExtractionFolderIsRefused) {
  const auto archive = dir.path() / "resources" / "glintrove-hdr-pipeline.zip";
  const std::vector<RefusedEntry> cases{
      {"link", [](ZipWriter& z) { z.symlink(".", "escaped"); }, "entry . would replace the extraction directory"},
      {"file", [](ZipWriter& z) { z.file(".", "x"); }, "entry . would replace the extraction directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipWriter zip;
    // The entry goes in ahead of the program, so that if it were made, the program would be
    // unpacked through it.
    c.add(zip);
    zip.file("glintrove-hdr-pipeline/glintrove-hdr-pipeline", "#!/bin/sh\n");
    zip.save(archive);
    const auto found = resolve_pipeline_sidecar(handle);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), "Could not extract bundled pipeline archive " + archive.string() + ": " + c.detail);
    for (const auto& made : fs::recursive_directory_iterator(dir.path())) {
      // `symlink_status` looks at the link itself; `status` would follow it and hide what is being
      // searched for.
      EXPECT_FALSE(fs::is_symlink(made.symlink_status())) << made.path();
      EXPECT_NE(made.path().filename(), "escaped") << made.path();
    }
  }

  // As a folder it is the extraction directory, which is there already.
  ZipWriter zip;
  zip.dir("./");
  zip.dir("glintrove-hdr-pipeline/");
  zip.file("glintrove-hdr-pipeline/glintrove-hdr-pipeline", "#!/bin/sh\n");
  zip.save(archive);
  const auto found = resolve_pipeline_sidecar(handle);
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(fs::is_regular_file(found->value()));
}

TEST_F(ResolveTest, UnreadableArchiveFailsExtraction) {
  const auto archive = dir.path() / "resources" / "glintrove-hdr-pipeline.zip";
  TempDir::write_to(archive, "this is not a zip archive");
  const auto found = resolve_pipeline_sidecar(handle);
  ASSERT_FALSE(found.has_value());
  // The reason after the colon is left open; the test fixes just the part that names the archive.
  EXPECT_THAT(found.error(), StartsWith("Could not extract bundled pipeline archive " + archive.string() + ": "));
}

TEST_F(ResolveTest, PlainProgramsAndNothingPackaged) {
  // Nothing packaged is a success with an empty value, not an error. The steps below add
  // candidates without removing the earlier ones, so each new one has to win over those already
  // there.
  EXPECT_EQ(resolve_pipeline_sidecar(handle).value(), std::nullopt);

  // A folder candidate is used through the program inside it, as it is.
  const auto in_folder = dir.write("resources/glintrove-hdr-pipeline/glintrove-hdr-pipeline", "#!/bin/sh\n");
  EXPECT_EQ(resolve_pipeline_sidecar(handle).value(), in_folder);
  // An earlier candidate wins.
  const auto plain = dir.write("resources/binaries/glintrove-hdr-pipeline", "#!/bin/sh\n");
  EXPECT_EQ(resolve_pipeline_sidecar(handle).value(), plain);
  EXPECT_EQ(mode_of(plain) & 0111, 0u);  // left as it is
  // The archive wins over every plain program.
  good_archive().save(dir.path() / "resources" / "glintrove-hdr-pipeline.zip");
  const auto found = resolve_pipeline_sidecar(handle).value();
  ASSERT_TRUE(found);
  // A path under sidecars shows that the unpacked copy was chosen, as the plain programs are under
  // resources.
  EXPECT_TRUE(found->string().starts_with(sidecars.string()));
}

TEST_F(ResolveTest, VersionTag) {
  EXPECT_EQ(sidecar_version_tag("1.3.4"), "1.3.4");
  // The plus sign and the space each become one underscore, while letters, digits and dots stay,
  // which keeps the tag usable in a folder name.
  EXPECT_EQ(sidecar_version_tag("1.3.4+build 7"), "1.3.4_build_7");
}

}  // namespace
}  // namespace glintrove::app
