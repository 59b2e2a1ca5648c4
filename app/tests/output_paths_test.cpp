// Output paths of a pair and the existing-output test that decides skipping.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/paths.h"
#include "temp_dir.h"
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
      {"alongside, web", "/shoot/IMG_1.DNG", "/shoot/IMG_1.jpeg", OutputMode::alongside_originals, OutputFlavor::web_hdr,
       std::nullopt, "/shoot/IMG_1_web.jpeg"},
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
      EXPECT_EQ(paths->artifacts_dir, fs::path("/data/artifacts/job-7/STEM"));
    } else {
      EXPECT_EQ(paths.error(), c.expected);
    }
  }
}

TEST(ExistingOutput, MarkersDecideTheFlavor) {
  testing::TempDir dir;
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
