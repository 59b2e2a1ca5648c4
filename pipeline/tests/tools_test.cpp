/*
 * Pins the order in which two external tools are looked up, and the argument list that reads DNG
 * tags with exiftool. The lookup tests build a tree in a temporary directory, describe it in a
 * ToolLocations and add candidates from the lowest priority to the highest. A new file must win as
 * soon as it appears, unless it is on the search path without the execute bit, so the order of the
 * touch calls is part of the test.
 */
#include "glintrove/pipeline/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "glintrove/testing/temp_dir.h"

namespace glintrove::pipeline {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, closed at the end of its statement, so the mode is set on a finished
// file. A second call on the same path replaces the mode, which is how a search-path entry turns
// executable.
void touch(const fs::path& path, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ToolLookup, ExifToolPrefersPathThenWorkspaceThenSystem) {
  const glintrove::testing::TempDir temp;
  const fs::path& root = temp.path();
  ToolLocations locations;
  locations.workspace_root = root / "workspace";
  // The first entry is a directory that is never created; the lookup has to go on to the second.
  locations.search_path = (root / "empty").string() + ":" + (root / "bin").string();
  locations.system_exiftool_candidates = {root / "system" / "exiftool"};

  EXPECT_FALSE(find_exiftool(locations));
  touch(root / "system" / "exiftool", false);
  EXPECT_EQ(find_exiftool(locations), root / "system" / "exiftool");
  // Not executable, yet found: for exiftool the execute bit counts only on the search path.
  touch(locations.workspace_root / "binaries" / "exiftool", false);
  EXPECT_EQ(find_exiftool(locations), locations.workspace_root / "binaries" / "exiftool");
  touch(locations.workspace_root / "binaries" / "exiftool_bundle" / "bin" / "exiftool", false);
  EXPECT_EQ(find_exiftool(locations), locations.workspace_root / "binaries" / "exiftool_bundle" / "bin" / "exiftool");
  touch(root / "bin" / "exiftool", false);  // on PATH but not executable: skipped
  EXPECT_EQ(find_exiftool(locations), locations.workspace_root / "binaries" / "exiftool_bundle" / "bin" / "exiftool");
  touch(root / "bin" / "exiftool", true);
  EXPECT_EQ(find_exiftool(locations), root / "bin" / "exiftool");
}

TEST(ToolLookup, UltraHdrAppPrefersThePackagedCopy) {
  const glintrove::testing::TempDir temp;
  const fs::path& root = temp.path();
  ToolLocations locations;
  locations.workspace_root = root / "build" / "pipeline";
  locations.search_path = (root / "bin").string();

  EXPECT_FALSE(find_ultrahdr_app(locations));
  touch(root / "bin" / "ultrahdr_app", true);
  EXPECT_EQ(find_ultrahdr_app(locations), root / "bin" / "ultrahdr_app");
  // Seen from the workspace root `build/pipeline`, this is the sibling directory `../gainmap`.
  touch(root / "build" / "gainmap" / "ultrahdr_app", true);  // a build tree's encoder
  EXPECT_EQ(find_ultrahdr_app(locations), root / "build" / "gainmap" / "ultrahdr_app");
  touch(locations.workspace_root / "binaries" / "ultrahdr_app", true);
  EXPECT_EQ(find_ultrahdr_app(locations), locations.workspace_root / "binaries" / "ultrahdr_app");
}

TEST(ToolLookup, ExifToolTagReadArguments) {
  // The path with a space stays one unquoted argument and comes last.
  EXPECT_EQ(exiftool_tag_read_arguments("/usr/bin/exiftool", "/shots/a b.dng"),
            (std::vector<std::string>{"/usr/bin/exiftool", "-j", "-n", "-Orientation", "-BaselineExposure",
                                      "-BaselineExposureOffset", "-OriginalRawFileName", "-UniqueCameraModel",
                                      "-DefaultCropOrigin", "-DefaultCropSize", "-ActiveArea", "-RawImageCropTopLeft",
                                      "-RawImageCroppedSize", "/shots/a b.dng"}));
}

}  // namespace
}  // namespace glintrove::pipeline
