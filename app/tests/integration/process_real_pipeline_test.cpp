// A real pair through the real pipeline, packaged as the build packs it: the archive among the build
// tree's resources is unpacked into the data directory and started for the pair.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "../test_app_handle.h"
#include "glintrove/app/commands/process.h"
#include "glintrove/common/files.h"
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
  const auto truth = fixturegen::write_fixture_pair(dir.path() / "shoot", "IMG_0001", fixturegen::FixturePlan{});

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

// Two shots with one name in two folders, processed into one output folder by separate requests (one folder
// selected, then the other): the second never replaces the first's output, a run again finds each shot's own
// output, and skipping existing outputs skips each shot only for its own output.
TEST(RealPipeline, ShotsWithOneNameInSeparateRequestsKeepTheirOwnOutputs) {
  const fs::path resources = fs::path(GLINTROVE_BINARY_DIR) / "app" / "resources";
  glintrove::testing::TempDir dir;
  testing::TestAppHandle handle(resources, dir.path() / "data");
  fixturegen::FixturePlan second_spec;
  second_spec.jpeg_quality = 80;  // another picture
  const auto first = fixturegen::write_fixture_pair(dir.path() / "day1", "IMG_0001", fixturegen::FixturePlan{});
  const auto second = fixturegen::write_fixture_pair(dir.path() / "day2", "IMG_0001", second_spec);

  CommandTable table;
  ProcessCommandSettings settings;
  settings.run.development_fallback = false;
  settings.pause_between_pairs = std::chrono::milliseconds(0);
  register_process_commands(table, settings);
  const fs::path out = dir.path() / "UltraHDR Output";
  const Json options = {{"jobId", "same-name"}, {"rawSource", "libraw"}, {"outputDir", out.string()}};
  const auto process = [&](const fixturegen::FixtureTruth& pair) {
    const auto answer = table.dispatch(
        handle, "process_pair",
        {{"dngPath", pair.dng_path.string()}, {"jpegPath", pair.jpeg_path.string()}, {"options", options}});
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer ? (*answer)["report"]["result_jpg_path"].get<std::string>() : std::string();
  };

  const fs::path plain = out / "IMG_0001_ultraHDR.jpg";
  const fs::path numbered = out / "IMG_0001-2_ultraHDR.jpg";
  EXPECT_EQ(process(first), plain.string());
  const auto first_output = common::read_file_bytes(plain).value();
  EXPECT_EQ(process(second), numbered.string());
  EXPECT_EQ(common::read_file_bytes(plain).value(), first_output);
  // Run again, the other way round: each shot finds its own output.
  EXPECT_EQ(process(second), numbered.string());
  EXPECT_EQ(process(first), plain.string());

  // Both in one request with skipping: both outputs are their own, so both are skipped.
  Json batch_options = options;
  batch_options["skipExisting"] = true;
  const Json pairs =
      Json::array({{{"stem", "IMG_0001"}, {"dng", second.dng_path.string()}, {"jpeg", second.jpeg_path.string()}},
                   {{"stem", "IMG_0001"}, {"dng", first.dng_path.string()}, {"jpeg", first.jpeg_path.string()}}});
  const auto batch = table.dispatch(handle, "process_batch", {{"pairs", pairs}, {"options", batch_options}});
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ((*batch)["skipped"], 2);
  std::vector<std::string> skipped_outputs;
  for (const auto& e : handle.payloads("pipeline-progress")) {
    if (e["stage"] == "skipped_existing") skipped_outputs.push_back(e["resultJpgPath"]);
  }
  EXPECT_EQ(skipped_outputs, (std::vector<std::string>{numbered.string(), plain.string()}));
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace glintrove::app
