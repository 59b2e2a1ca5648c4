// output_preview on what the real pipeline writes: a generated portrait pair (stored landscape, EXIF
// orientation 6) processed by the packaged pipeline, then previewed through the command table.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../test_app_handle.h"
#include "glintrove/app/commands/process.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::app {
namespace {

namespace fs = std::filesystem;

// The bytes of a "data:image/jpeg;base64," URL.
std::vector<std::uint8_t> data_url_bytes(const std::string& url) {
  constexpr std::string_view prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(url.starts_with(prefix));
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : std::string_view(url).substr(prefix.size())) {
    if (c == '=') break;
    const auto at = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
    if (at == std::string_view::npos) throw std::runtime_error("not base64");
    bits = bits << 6 | static_cast<std::uint32_t>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

TEST(RealPipeline, OutputPreviewOfAPortraitOutputIsUprightAndReduced) {
  const fs::path resources = fs::path(GLINTROVE_BINARY_DIR) / "app" / "resources";
  ASSERT_TRUE(fs::exists(resources / "binaries" / "glintrove-hdr-pipeline.zip"));
  glintrove::testing::TempDir dir;
  testing::TestAppHandle handle(resources, dir.path() / "data");
  fixturegen::FixturePlan fixture;
  fixture.raw_width = 800;  // the upright scene is portrait
  fixture.raw_height = 1200;
  fixture.margins = {6, 8, 6, 8};
  fixture.raw_orientation = 6;
  fixture.jpeg_orientation = 6;
  const auto truth = fixturegen::write_fixture_pair(dir.path() / "shoot", "IMG_0002", fixture);
  ASSERT_GT(truth.jpeg_width, truth.jpeg_height);  // stored landscape

  CommandTable table;
  ProcessCommandSettings settings;
  settings.run.development_fallback = false;
  register_process_commands(table, settings);
  register_preview_commands(table);
  const auto processed = table.dispatch(handle, "process_pair",
                                        {{"dngPath", truth.dng_path.string()},
                                         {"jpegPath", truth.jpeg_path.string()},
                                         {"options", {{"jobId", "preview"}, {"rawSource", "libraw"}}}});
  ASSERT_TRUE(processed.has_value()) << processed.error();
  const std::string output = (*processed)["report"]["result_jpg_path"].get<std::string>();

  const auto answer = table.dispatch(handle, "output_preview", {{"path", output}});
  ASSERT_TRUE(answer.has_value()) << answer.error();
  const imaging::DecodedJpeg primary = imaging::decode_jpeg(data_url_bytes((*answer)["primary"].get<std::string>()));
  const imaging::DecodedJpeg gain_map = imaging::decode_jpeg(data_url_bytes((*answer)["gainMap"].get<std::string>()));

  // The upright picture is 788 x 1184: reduced to 480 on the long edge, portrait.
  const double upright_aspect = double(truth.jpeg_height) / double(truth.jpeg_width);
  EXPECT_EQ(primary.rgb.height(), 480u);
  EXPECT_NEAR(double(primary.rgb.width()) / double(primary.rgb.height()), upright_aspect, 0.01);
  // The gain map is smaller than the picture; it is turned the same way, never enlarged.
  EXPECT_LE(std::max(gain_map.rgb.width(), gain_map.rgb.height()), 480u);
  EXPECT_GT(gain_map.rgb.height(), gain_map.rgb.width());
  EXPECT_NEAR(double(gain_map.rgb.width()) / double(gain_map.rgb.height()), upright_aspect, 0.03);
}

}  // namespace
}  // namespace glintrove::app
