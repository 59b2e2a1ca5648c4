/*
 * Runs scan_folder on real temporary folder trees and checks which raw and JPEG files become
 * pairs, which stay unmatched, and in what order and spelling the paths come back. The pairing
 * rules sit in one table of cases, each scanned in a fresh folder. Separate tests cover symbolic
 * links, names that are not valid UTF-8, paths that are not folders, and the same scan reached
 * through the command table. Expected paths are built by joining text to the folder as it was
 * passed in, so any rewriting of that path by the scan would show up.
 */
#include "glintrove/app/commands/scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "glintrove/app/lib/command_table.h"
#include "glintrove/testing/temp_dir.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

using glintrove::testing::TempDir;
using testing::TestAppHandle;

struct ExpectedPair {
  std::string stem;
  std::string dng;  // relative to the scanned folder
  std::string jpeg;
};

// One folder layout and the full answer expected for it. The expected lists are compared element
// by element, so their order is part of the expectation, while the order of `files` is just the
// order of creation.
struct ScanCase {
  std::string name;
  std::vector<std::string> files;
  std::vector<ExpectedPair> pairs;
  std::vector<std::string> unmatched_dngs;
  std::vector<std::string> unmatched_jpegs;
};

TEST(ScanFolder, PairsFilesByStem) {
  // When several files compete for one partner, the first in path order wins: A.DNG takes A.JPG
  // and A.RAF is left over, and A.JPEG goes before A.JPG because E sorts before G. Stems are
  // matched without regard to case but sorted by bytes, so capitals come first: DSCF0003,
  // IMG_0001, dscf0002. Unmatched paths are sorted as plain text, not folder by folder: a.b/y.jpg
  // comes before a/z.jpg because the dot sorts before the slash.
  const std::vector<ScanCase> cases = {
      {"raf pair", {"DSCF1234.RAF", "DSCF1234.JPG"}, {{"DSCF1234", "DSCF1234.RAF", "DSCF1234.JPG"}}, {}, {}},
      {"stem keeps the raw's case",
       {"IMG_0001.dng", "img_0001.JPG"},
       {{"IMG_0001", "IMG_0001.dng", "img_0001.JPG"}},
       {},
       {}},
      {"dng sorts before raf", {"A.DNG", "A.RAF", "A.JPG"}, {{"A", "A.DNG", "A.JPG"}}, {"A.RAF"}, {}},
      {"jpeg sorts before jpg", {"A.JPG", "A.JPEG", "A.DNG"}, {{"A", "A.DNG", "A.JPEG"}}, {}, {"A.JPG"}},
      {"stems in byte order",
       {"dscf0002.dng", "dscf0002.jpg", "IMG_0001.dng", "IMG_0001.jpg", "DSCF0003.dng", "DSCF0003.jpg"},
       {{"DSCF0003", "DSCF0003.dng", "DSCF0003.jpg"},
        {"IMG_0001", "IMG_0001.dng", "IMG_0001.jpg"},
        {"dscf0002", "dscf0002.dng", "dscf0002.jpg"}},
       {},
       {}},
      {"across subfolders", {"a/X.DNG", "b/X.JPG"}, {{"X", "a/X.DNG", "b/X.JPG"}}, {}, {}},
      {"same stem in two folders pairs folder by folder",
       {"day2/P1.dng", "day2/P1.jpg", "day1/P1.dng", "day1/P1.jpg"},
       {{"P1", "day1/P1.dng", "day1/P1.jpg"}, {"P1", "day2/P1.dng", "day2/P1.jpg"}},
       {},
       {}},
      {"last dot splits",
       {"photo.tar.jpg", "photo.tar.dng"},
       {{"photo.tar", "photo.tar.dng", "photo.tar.jpg"}},
       {},
       {}},
      {"other files ignored",
       {"notes.txt", "IMG_0001.HEIC", "README", ".jpg", "x.", "deep/a/b/c/Z.jpeg"},
       {},
       {},
       {"deep/a/b/c/Z.jpeg"}},
      {"hidden files count", {".hidden/H.dng", ".H.jpg"}, {}, {".hidden/H.dng"}, {".H.jpg"}},
      {"earlier outputs stay unmatched",
       {"IMG_1.dng", "IMG_1.jpg", "IMG_1_ultrahdr.jpg"},
       {{"IMG_1", "IMG_1.dng", "IMG_1.jpg"}},
       {},
       {"IMG_1_ultrahdr.jpg"}},
      {"unicode stems pair across case",
       {"Ärger.DNG", "ärger.jpg", "ΟΔΟΣ.dng", "οδος.jpg"},
       {{"Ärger", "Ärger.DNG", "ärger.jpg"}, {"ΟΔΟΣ", "ΟΔΟΣ.dng", "οδος.jpg"}},
       {},
       {}},
      {"unmatched lists sorted by path text",
       {"b.jpg", "a/z.jpg", "a.b/y.jpg", "Q.DNG", "C.raf"},
       {},
       {"C.raf", "Q.DNG"},
       {"a.b/y.jpg", "a/z.jpg", "b.jpg"}},
      {"empty folder", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop so that files of one case cannot pair with files of the next.
    TempDir dir;
    // The content is a single letter and no image, so these cases hold as long as the scan goes by
    // names and does not need to decode the files.
    for (const auto& file : c.files) dir.write(file, "x");
    const std::string root = dir.path().string();
    auto response = scan_folder(root);
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->folder_path, root);
    // Has to stop the test on a mismatch, because the loop below indexes the response with the
    // expected count.
    ASSERT_EQ(response->pairs.size(), c.pairs.size());
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
      EXPECT_EQ(response->pairs[i].stem, c.pairs[i].stem);
      EXPECT_EQ(response->pairs[i].dng, root + "/" + c.pairs[i].dng);
      EXPECT_EQ(response->pairs[i].jpeg, root + "/" + c.pairs[i].jpeg);
      EXPECT_EQ(response->pairs[i].status, PairStatus::pending);
    }
    const std::string in_root = root + "/";
    std::vector<std::string> dngs;
    for (const auto& p : c.unmatched_dngs) dngs.push_back(in_root + p);
    std::vector<std::string> jpegs;
    for (const auto& p : c.unmatched_jpegs) jpegs.push_back(in_root + p);
    EXPECT_EQ(response->unmatched_dngs, dngs);
    EXPECT_EQ(response->unmatched_jpegs, jpegs);
  }
}

// Both links would change the answer if they were followed: the linked folder would add a pair L,
// and the linked M.jpg would become the partner of M.dng.
TEST(ScanFolder, SymbolicLinksContributeNothing) {
  TempDir outside;
  outside.write("shoot/L.dng");
  outside.write("shoot/L.jpg");
  const auto lone_jpeg = outside.write("M.jpg");
  TempDir dir;
  dir.write("M.dng");
  std::filesystem::create_directory_symlink(outside.path() / "shoot", dir.path() / "linked-folder");
  std::filesystem::create_symlink(lone_jpeg, dir.path() / "M.jpg");

  auto response = scan_folder(dir.path().string());
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_TRUE(response->pairs.empty());
  // The real file next to the links is still reported, so the empty lists do not come from a scan
  // that found nothing.
  EXPECT_EQ(response->unmatched_dngs, std::vector<std::string>{(dir.path() / "M.dng").string()});
  EXPECT_TRUE(response->unmatched_jpegs.empty());
}

// The folder that is asked for may itself be a link, unlike links found inside it. The returned
// paths keep the alias and do not switch to the folder it points to.
TEST(ScanFolder, LinkToAFolderIsScannedAsTheFolder) {
  TempDir dir;
  dir.write("real/K.dng");
  dir.write("real/K.jpg");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  const std::string alias = (dir.path() / "alias").string();
  auto response = scan_folder(alias);
  ASSERT_TRUE(response.has_value()) << response.error();
  ASSERT_EQ(response->pairs.size(), 1u);
  EXPECT_EQ(response->pairs[0].dng, alias + "/K.dng");
}

TEST(ScanFolder, UndecodableFolderNamesAreReplacedAndUndecodableFileNamesSkipped) {
  TempDir dir;
  // The literal is split after \xFF because a hex escape takes in all hex digits that follow, and
  // the d of "dir" is one. The byte FF cannot occur in valid UTF-8.
  dir.write(
      std::string("bad\xFF"
                  "dir/U.dng"));
  dir.write(
      std::string("bad\xFF"
                  "dir/U.jpg"));
  // Here the bad byte is in the file name itself, and the file must vanish from the answer
  // entirely, without even being listed as unmatched.
  dir.write(std::string("V\xFE.jpg"));
  auto response = scan_folder(dir.path().string());
  ASSERT_TRUE(response.has_value()) << response.error();
  ASSERT_EQ(response->pairs.size(), 1u);
  // The bad byte in the folder name comes back as EF BF BD, the UTF-8 form of the replacement
  // character U+FFFD.
  EXPECT_EQ(response->pairs[0].dng, dir.path().string() +
                                        "/bad\xEF\xBF\xBD"
                                        "dir/U.dng");
  EXPECT_TRUE(response->unmatched_jpegs.empty());
  // The answer must be writable as JSON (valid UTF-8 only).
  EXPECT_NO_THROW((void)to_json(*response).dump());
}

TEST(ScanFolder, FailsForWhatIsNotAFolder) {
  TempDir dir;
  const auto file = dir.write("file.jpg");
  // An empty path, a path to a file and a path to nothing give the same message, with the path
  // appended as it was given. For the empty path the message therefore ends after the colon and
  // the space.
  for (const std::string& path : {std::string(), file.string(), (dir.path() / "missing").string()}) {
    SCOPED_TRACE(path);
    auto response = scan_folder(path);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), "Folder not found: " + path);
  }
}

TEST(ScanFolder, ThroughTheCommandTable) {
  TempDir dir;
  dir.write("sub/IMG_2.DNG");
  dir.write("IMG_2.jpeg");
  dir.write("IMG_3.jpg");
  TestAppHandle handle;
  const std::string root = dir.path().string() + "/";  // a trailing slash is kept once
  auto answer = command_table().dispatch(handle, "scan_folder", Json{{"path", root}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The expected text is parsed and dumped again, so both sides have the same formatting. The
  // folder path is pasted in without escaping, which works as long as it holds no quotes or
  // backslashes.
  EXPECT_EQ(answer->dump(), Json::parse(R"({"folderPath":")" + root + R"(","pairs":[{"stem":"IMG_2","dng":")" + root +
                                        R"(sub/IMG_2.DNG","jpeg":")" + root +
                                        R"(IMG_2.jpeg","status":"Pending"}],"unmatchedDngs":[],)" +
                                        R"("unmatchedJpegs":[")" + root + R"(IMG_3.jpg"]})")
                                .dump());

  auto missing = command_table().dispatch(handle, "scan_folder", Json{{"path", root + "nope"}});
  ASSERT_FALSE(missing.has_value());
  // The failure text of the command comes through the table unchanged, with no command name put in
  // front.
  EXPECT_EQ(missing.error(), "Folder not found: " + root + "nope");
}

}  // namespace
}  // namespace glintrove::app
