// Output paths of a pair and the existing-output test that decides skipping.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "glintrove/app/runner/paths.h"
#include "glintrove/common/utf8.h"
#include "glintrove/imaging/source_marker.h"
#include "glintrove/testing/temp_dir.h"
#include "test_app_handle.h"

namespace glintrove::app {
namespace {

namespace fs = std::filesystem;

TEST(OutputPaths, FolderNameAndExtensionFollowTheRules) {
  testing::TestAppHandle handle{"/res", "/data"};
  struct Case {
    const char* name;
    std::string dng;
    std::string jpeg;
    std::optional<OutputMode> mode;
    std::optional<OutputFlavor> flavor;
    std::optional<std::string> output_dir;
    std::string expected;  // output path, or the error text
  };
  const std::vector<Case> cases{
      {"fallback folder beside the RAW", "/shoot/raw/IMG_1.DNG", "/shoot/jpg/IMG_1.JPG", std::nullopt, std::nullopt,
       std::nullopt, "/shoot/raw/UltraHDR Output/IMG_1_ultraHDR.JPG"},
      {"alongside, web", "/shoot/IMG_1.DNG", "/shoot/IMG_1.jpeg", OutputMode::alongside_originals,
       OutputFlavor::web_hdr, std::nullopt, "/shoot/IMG_1_web.jpeg"},
      {"suffix already there", "/shoot/IMG_1_web.DNG", "/shoot/IMG_1_web.jpg", OutputMode::alongside_originals,
       OutputFlavor::web_hdr, std::nullopt,
       "Output path resolves to the original JPEG. Overwriting originals is not allowed."},
      {"other flavor adds its suffix", "/shoot/IMG_1_web.DNG", "/shoot/IMG_1_web.jpg", OutputMode::alongside_originals,
       OutputFlavor::ultra_hdr, std::nullopt, "/shoot/IMG_1_web_ultraHDR.jpg"},
      {"no extension", "/shoot/IMG_1.DNG", "/shoot/IMG_1", OutputMode::alongside_originals, std::nullopt, std::nullopt,
       "/shoot/IMG_1_ultraHDR.jpg"},
      {"output folder used as given", "/shoot/A.DNG", "/shoot/A.JPG", OutputMode::separate_folder,
       OutputFlavor::apple_friendly, "out/x", "out/x/A_applefriendly.JPG"},
      {"relative JPEG without folder", "A.DNG", "A.JPG", OutputMode::alongside_originals, OutputFlavor::apple_native,
       std::nullopt, "./A_applenative.JPG"},
      {"no stem", "/shoot/A.DNG", "/shoot/", std::nullopt, std::nullopt, std::nullopt,
       "Could not derive a JPEG stem from /shoot/"},
      {"stem not UTF-8", "/shoot/A.DNG", "/shoot/\xff.JPG", std::nullopt, std::nullopt, std::nullopt,
       "Could not derive a JPEG stem from /shoot/\xff.JPG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.job_id = "job-7";
    options.output_mode = c.mode;
    options.output_flavor = c.flavor;
    options.output_dir = c.output_dir;
    options.alongside_suffix = "_ignored";
    const ProcessPairInput pair{"STEM", c.dng, c.jpeg};
    const auto paths = resolve_output_paths(handle, pair, options);
    if (paths) {
      EXPECT_EQ(paths->output_jpg.string(), c.expected);
      EXPECT_EQ(paths->artifacts_root, fs::path("/data/artifacts"));
      EXPECT_EQ(paths->artifacts_prefix, "job-7-STEM-");
      EXPECT_FALSE(paths->numbered);
    } else {
      EXPECT_EQ(paths.error(), c.expected);
    }
  }
}

TEST(OutputPaths, JobIdAndStemNeverSteerAPath) {
  testing::TestAppHandle handle{"/res", "/data"};
  struct Case {
    std::string job_id;
    std::string stem;
    std::string jpeg;    // the camera JPEG, whose own file name gives the output name
    std::string prefix;  // of the run's artifacts folder
    std::string output;  // alongside the JPEG
  };
  const std::vector<Case> cases{
      {"job-1", "..", "/shoot/...jpg", "job-1-..-", "/shoot/.._ultraHDR.jpg"},
      {"job-1", ".", "/shoot/..jpg", "job-1-.-", "/shoot/._ultraHDR.jpg"},
      {"job-1", "a/b", "/shoot/b.jpg", "job-1-a_b-", "/shoot/b_ultraHDR.jpg"},
      {"job-1", "/etc/passwd", "/shoot/passwd.jpg", "job-1-_etc_passwd-", "/shoot/passwd_ultraHDR.jpg"},
      {"../../x", "IMG_1", "/shoot/IMG_1.jpg", ".._.._x-IMG_1-", "/shoot/IMG_1_ultraHDR.jpg"},
      {"/tmp", "\xc3\xa9t\xc3\xa9 1", "/shoot/x.jpg", "_tmp-__t___1-", "/shoot/x_ultraHDR.jpg"},
      {std::string(100, 'j'), std::string(100, 's'), "/shoot/s.jpg",
       std::string(48, 'j') + "-" + std::string(48, 's') + "-", "/shoot/s_ultraHDR.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_id + " " + c.stem);
    ProcessOptions options;
    options.job_id = c.job_id;
    options.output_mode = OutputMode::alongside_originals;
    const auto paths = resolve_output_paths(handle, {c.stem, "/shoot/x.DNG", c.jpeg}, options);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->artifacts_root, fs::path("/data/artifacts"));
    EXPECT_EQ(paths->artifacts_prefix, c.prefix);
    EXPECT_EQ(fs::path(paths->artifacts_prefix).filename().string(), paths->artifacts_prefix);
    EXPECT_EQ(paths->output_jpg.string(), c.output);
    EXPECT_EQ(paths->output_jpg.parent_path(), fs::path("/shoot"));
  }
}

TEST(OutputPaths, MissingAppDataDirectoryGivesItsReason) {
  testing::TestAppHandle handle{"/res", "/data"};
  handle.lose_app_data_dir("HOME is not set");
  ProcessOptions options;
  options.job_id = "j";
  const auto paths = resolve_output_paths(handle, {"A", "/shoot/A.DNG", "/shoot/A.JPG"}, options);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "Could not resolve the app data directory: HOME is not set");
}

TEST(BatchOutputPaths, NoTwoPairsShareAnOutputFile) {
  testing::TestAppHandle handle{"/res", "/data"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;  // RAW, JPEG
    std::optional<OutputMode> mode;
    std::optional<OutputFlavor> flavor;
    std::vector<std::string> outputs;
  };
  const std::vector<Case> cases{
      {"one stem in two folders, one output folder",
       {{"/s/a/X.DNG", "/s/a/X.JPG"}, {"/s/b/X.DNG", "/s/b/X.JPG"}, {"/s/c/X.DNG", "/s/c/X.JPG"}},
       std::nullopt,
       std::nullopt,
       {"/out/X_ultraHDR.JPG", "/out/X-2_ultraHDR.JPG", "/out/X-3_ultraHDR.JPG"}},
      {"distinct names stay as they are",
       {{"/s/a/X.DNG", "/s/a/X.JPG"}, {"/s/b/Y.DNG", "/s/b/Y.JPG"}, {"/s/b/X.DNG", "/s/b/X.jpeg"}},
       std::nullopt,
       OutputFlavor::web_hdr,
       {"/out/X_web.JPG", "/out/Y_web.JPG", "/out/X_web.jpeg"}},
      {"a plain name is kept for its own pair before numbers are given out",
       {{"/s/a/X.DNG", "/s/a/X.JPG"}, {"/s/b/X.DNG", "/s/b/X.JPG"}, {"/s/c/X-2.DNG", "/s/c/X-2.JPG"}},
       std::nullopt,
       std::nullopt,
       {"/out/X_ultraHDR.JPG", "/out/X-3_ultraHDR.JPG", "/out/X-2_ultraHDR.JPG"}},
      {"letter case does not keep two names apart",
       {{"/s/a/img_1.DNG", "/s/a/img_1.jpg"}, {"/s/b/IMG_1.DNG", "/s/b/IMG_1.JPG"}},
       std::nullopt,
       std::nullopt,
       {"/out/img_1_ultraHDR.jpg", "/out/IMG_1-2_ultraHDR.JPG"}},
      {"a stem that already ends with the suffix",
       {{"/s/a/X_web.DNG", "/s/a/X_web.JPG"}, {"/s/b/X_web.DNG", "/s/b/X_web.JPG"}},
       std::nullopt,
       OutputFlavor::web_hdr,
       {"/out/X_web.JPG", "/out/X-2_web.JPG"}},
      {"an output never lands on another pair's camera JPEG (letter case aside)",
       {{"/s/X.DNG", "/s/X.JPG"}, {"/s/x_ultrahdr.DNG", "/out/x_ultrahdr.JPG"}},
       std::nullopt,
       std::nullopt,
       {"/out/X-2_ultraHDR.JPG", "/out/x_ultrahdr_ultraHDR.JPG"}},
      {"alongside, the same pair twice",
       {{"/s/X.DNG", "/s/X.JPG"}, {"/s/X.DNG", "/s/X.JPG"}},
       OutputMode::alongside_originals,
       std::nullopt,
       {"/s/X_ultraHDR.JPG", "/s/X-2_ultraHDR.JPG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProcessPairInput> pairs;
    for (const auto& [raw, jpeg] : c.pairs) pairs.push_back({fs::path(raw).stem().string(), raw, jpeg});
    ProcessOptions options;
    options.job_id = "j";
    options.output_dir = "/out";
    options.output_mode = c.mode;
    options.output_flavor = c.flavor;
    const auto paths = resolve_batch_output_paths(handle, pairs, options);
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), c.outputs.size());
    for (std::size_t i = 0; i < c.outputs.size(); ++i) {
      EXPECT_EQ((*paths)[i].output_jpg.string(), c.outputs[i]) << "pair " << i;
      const bool plain = (*paths)[i].output_jpg == resolve_output_paths(handle, pairs[i], options)->output_jpg;
      EXPECT_EQ((*paths)[i].numbered, !plain) << "pair " << i;
    }
    // The same request gives the same names again.
    const auto again = resolve_batch_output_paths(handle, pairs, options);
    ASSERT_TRUE(again);
    for (std::size_t i = 0; i < c.outputs.size(); ++i) EXPECT_EQ((*again)[i].output_jpg, (*paths)[i].output_jpg);
  }

  // A pair whose paths cannot be resolved fails the whole request with its text.
  ProcessOptions options;
  options.job_id = "j";
  const auto refused =
      resolve_batch_output_paths(handle, {{"A", "/s/A.DNG", "/s/A.JPG"}, {"B", "/s/B.DNG", "/s/"}}, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not derive a JPEG stem from /s/");
}

// A small JPEG: SOI, COM segments, one scan whose entropy-coded bytes are `image`, EOI.
std::string small_jpeg(const std::string& image, const std::vector<std::string>& comments = {}) {
  std::string bytes = "\xff\xd8";
  for (const auto& comment : comments) {
    const std::size_t length = comment.size() + 2;
    bytes += std::string{'\xff', '\xfe', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} + comment;
  }
  bytes += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10) + image + "\xff\xd9";
  return bytes;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// An output as the pipeline marks it: made from the camera JPEG whose image bytes are `image`.
std::string output_of(const std::string& image) {
  const auto fingerprint = imaging::jpeg_image_fingerprint(bytes_of(small_jpeg(image)));
  return small_jpeg("output", {imaging::source_marker_payload(fingerprint.value())});
}

TEST(OutputNaming, AnotherShotsOutputIsNeverTheOutputPath) {
  struct Case {
    const char* name;
    std::vector<std::string> images;                           // the image bytes of each pair's camera JPEG
    std::vector<std::pair<std::string, std::string>> on_disk;  // output file name, content
    std::vector<std::string> outputs;                          // file names claimed, in request order
  };
  // An output of an older version: a gain-map JPEG without the source mark.
  const std::string unmarked = small_jpeg("older output", {"http://ns.google.com/photos/1.0/container/"});
  // A JPEG without a gain map is no output of any version (a camera JPEG, another program's file).
  const std::string plain_jpeg = small_jpeg("camera");
  const std::vector<Case> cases{
      {"nothing there yet", {"day1"}, {}, {"X_ultraHDR.JPG"}},
      {"its own earlier output is replaced", {"day1"}, {{"X_ultraHDR.JPG", output_of("day1")}}, {"X_ultraHDR.JPG"}},
      {"an unmarked file counts as its own", {"day1"}, {{"X_ultraHDR.JPG", unmarked}}, {"X_ultraHDR.JPG"}},
      {"another shot's output moves it to a number",
       {"day2"},
       {{"X_ultraHDR.JPG", output_of("day1")}},
       {"X-2_ultraHDR.JPG"}},
      {"its own numbered output is found again",
       {"day3"},
       {{"X_ultraHDR.JPG", output_of("day1")},
        {"X-2_ultraHDR.JPG", output_of("day2")},
        {"X-3_ultraHDR.JPG", output_of("day3")}},
       {"X-3_ultraHDR.JPG"}},
      {"numbers taken by other shots are passed over",
       {"day3"},
       {{"X_ultraHDR.JPG", output_of("day1")}, {"X-2_ultraHDR.JPG", output_of("day2")}},
       {"X-3_ultraHDR.JPG"}},
      {"both shots in one request keep the names their earlier runs gave them",
       {"day1", "day2"},
       {{"X_ultraHDR.JPG", output_of("day2")}, {"X-2_ultraHDR.JPG", output_of("day1")}},
       {"X-2_ultraHDR.JPG", "X_ultraHDR.JPG"}},
      {"a moved pair never takes a name the request gives another pair",
       {"day1", "day2"},
       {{"X_ultraHDR.JPG", output_of("day9")}},
       {"X-3_ultraHDR.JPG", "X-2_ultraHDR.JPG"}},
      {"its own earlier output is preferred to the free name the request plans for it",
       {"day1", "day2"},
       {{"X_ultraHDR.JPG", output_of("day2")}},
       {"X-3_ultraHDR.JPG", "X_ultraHDR.JPG"}},
      {"letter case and a gap in the numbers do not hide its own output",
       {"day3"},
       {{"X_ultraHDR.JPG", output_of("day1")}, {"x-7_ultrahdr.jpg", output_of("day3")}},
       {"x-7_ultrahdr.jpg"}},
      {"an unmarked file under a number is never replaced",
       {"day2"},
       {{"X_ultraHDR.JPG", output_of("day1")}, {"X-2_ultraHDR.JPG", unmarked}},
       {"X-3_ultraHDR.JPG"}},
      {"a JPEG without a gain map under the planned name is never replaced",
       {"day1"},
       {{"X_ultraHDR.JPG", plain_jpeg}},
       {"X-2_ultraHDR.JPG"}},
      {"nor under a number",
       {"day2"},
       {{"X_ultraHDR.JPG", output_of("day1")}, {"X-2_ultraHDR.JPG", plain_jpeg}},
       {"X-3_ultraHDR.JPG"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    glintrove::testing::TempDir dir;
    testing::TestAppHandle handle{"/res", dir.path() / "data"};
    std::vector<ProcessPairInput> pairs;
    for (std::size_t i = 0; i < c.images.size(); ++i) {
      const fs::path folder = dir.path() / ("day" + std::to_string(i + 1));
      // A rating written into the camera file after its output was made: a metadata segment the output never
      // saw, which must not make the output another shot's.
      const auto jpeg = dir.write(folder / "X.JPG", small_jpeg(c.images[i], {"rating 5"}));
      pairs.push_back({"X", common::path_text(folder / "X.DNG"), common::path_text(jpeg)});
    }
    for (const auto& [name, content] : c.on_disk) (void)dir.write(fs::path("out") / name, content);
    ProcessOptions options;
    options.job_id = "j";
    options.output_dir = common::path_text(dir.path() / "out");
    auto naming = OutputNaming::plan(handle, pairs, options);
    ASSERT_TRUE(naming) << naming.error();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const OutputPaths& paths = naming->claim(i);
      EXPECT_EQ(paths.output_jpg, dir.path() / "out" / c.outputs[i]) << "pair " << i;
      EXPECT_EQ(paths.numbered, c.outputs[i] != "X_ultraHDR.JPG") << "pair " << i;
      EXPECT_EQ(naming->claim(i).output_jpg, paths.output_jpg) << "a second claim answers the same";
    }
  }
}

TEST(OutputNaming, OwnerOfAFile) {
  glintrove::testing::TempDir dir;
  const auto camera = dir.write("X.JPG", small_jpeg("day1"));
  const auto not_a_jpeg = dir.write("broken.JPG", "not a jpeg");
  const auto owner = [&](const fs::path& output, const fs::path& jpeg) {
    std::optional<std::optional<std::string>> fingerprint;
    return output_owner(output, jpeg, fingerprint);
  };
  EXPECT_EQ(owner(dir.path() / "missing.jpg", camera), OutputOwner::none);
  EXPECT_EQ(owner(dir.write("mine.jpg", output_of("day1")), camera), OutputOwner::this_jpeg);
  EXPECT_EQ(owner(dir.write("theirs.jpg", output_of("day2")), camera), OutputOwner::other_jpeg);
  const std::string container = "http://ns.google.com/photos/1.0/container/";
  EXPECT_EQ(owner(dir.write("older.jpg", small_jpeg("x", {container})), camera), OutputOwner::unknown);
  EXPECT_EQ(owner(dir.write("older-apple.jpg", small_jpeg("x", {"hdrgm:Version urn:iso:std:iso:ts:21496:-1"})), camera),
            OutputOwner::unknown);
  EXPECT_EQ(owner(dir.write("bad-mark.jpg", small_jpeg("x", {"GlintroveSource=sha256:ABC", container})), camera),
            OutputOwner::unknown);
  // No mark and no gain map: a camera JPEG or another program's file, never an output to replace.
  EXPECT_EQ(owner(dir.write("plain.jpg", small_jpeg("x")), camera), OutputOwner::not_an_output);
  // A link is replaced by the output, never written through: it counts as before.
  fs::create_symlink(dir.path() / "plain.jpg", dir.path() / "link.jpg");
  EXPECT_EQ(owner(dir.path() / "link.jpg", camera), OutputOwner::unknown);
  // A camera JPEG that cannot be read cannot tell: the file counts as its own, as without marks.
  EXPECT_EQ(owner(dir.path() / "theirs.jpg", not_a_jpeg), OutputOwner::unknown);
  EXPECT_EQ(owner(dir.path() / "theirs.jpg", dir.path() / "gone.JPG"), OutputOwner::unknown);
}

TEST(ExistingOutput, MarkersDecideTheFlavor) {
  glintrove::testing::TempDir dir;
  const std::string container = "http://ns.google.com/photos/1.0/container/";
  const std::string web = "GlintroveOutputFlavor=web-hdr";
  const std::string gainmap = "hdrgm:Version urn:iso:std:iso:ts:21496:-1";
  struct Case {
    const char* name;
    std::string content;
    bool ultra, web, friendly, native, absent;
  };
  const std::vector<Case> cases{
      {"ultra hdr", "\xff\xd8" + container, true, false, false, false, true},
      {"ultra hdr, short container name", "GContainer", true, false, false, false, true},
      {"web hdr", container + web, false, true, false, false, false},
      {"apple friendly", gainmap, false, false, true, false, false},
      {"container rule wins", container + gainmap, true, false, false, false, true},
      {"only one gain-map marker", "hdrgm:Version", false, false, false, false, false},
      {"nothing", "plain jpeg", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.write("out.jpg", c.content);
    EXPECT_EQ(existing_output_matches_requested_flavor(file, OutputFlavor::ultra_hdr), c.ultra);
    EXPECT_EQ(existing_output_matches_requested_flavor(file, OutputFlavor::web_hdr), c.web);
    EXPECT_EQ(existing_output_matches_requested_flavor(file, OutputFlavor::apple_friendly), c.friendly);
    EXPECT_EQ(existing_output_matches_requested_flavor(file, OutputFlavor::apple_native), c.native);
    EXPECT_EQ(existing_output_matches_requested_flavor(file, std::nullopt), c.absent);
  }
  EXPECT_FALSE(existing_output_matches_requested_flavor(dir.path() / "missing.jpg", std::nullopt));
}

}  // namespace
}  // namespace glintrove::app
