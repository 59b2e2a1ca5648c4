// A real pair through the real pipeline, packaged as the build packs it: the archive among the build
// tree's resources is unpacked into the data directory and started for the pair.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../test_app_handle.h"
#include "glintrove/app/commands/process.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::app {
namespace {

namespace fs = std::filesystem;

TEST(RealPipeline, ProcessesAGeneratedPairFromThePackagedArchive) {
  const fs::path resources = fs::path(GLINTROVE_BINARY_DIR) / "app" / "resources";
  ASSERT_TRUE(fs::exists(resources / "binaries" / "glintrove-hdr-pipeline.zip"));
  glintrove::testing::TempDir dir;
  testing::TestAppHandle handle(resources, dir.path() / "data");
  const auto truth = fixturegen::write_fixture_pair(dir.path() / "shoot", "IMG_0001", fixturegen::FixtureSpec{});

  CommandTable table;
  ProcessCommandSettings settings;
  settings.run.development_fallback = false;  // only the packaged pipeline
  register_process_commands(table, settings);
  const auto answer = table.dispatch(handle, "process_pair",
                                     {{"dngPath", truth.dng_path.string()},
                                      {"jpegPath", truth.jpeg_path.string()},
                                      {"options", {{"jobId", "real"}, {"rawSource", "libraw"}}}});
  ASSERT_TRUE(answer.has_value()) << answer.error();

  const fs::path output = dir.path() / "shoot" / "UltraHDR Output" / "IMG_0001_ultraHDR.jpg";
  EXPECT_EQ((*answer)["report"]["result_jpg_path"], output.string());
  EXPECT_GT(fs::file_size(output), fs::file_size(truth.jpeg_path));
  EXPECT_TRUE(existing_output_matches_requested_flavor(output, OutputFlavor::ultra_hdr));

  std::vector<std::string> stages;
  for (const auto& e : handle.payloads("pipeline-progress")) stages.push_back(e["stage"]);
  ASSERT_GE(stages.size(), 3u);
  EXPECT_EQ(stages.front(), "queued");
  EXPECT_EQ(stages[1], "decode_started");
  EXPECT_EQ(stages.back(), "completed");
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "artifacts"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "sidecars"));
}

}  // namespace
}  // namespace glintrove::app
