// The built glintrove-hdr-pipeline program running the full stage on generated RAW + camera-JPEG pairs:
// every flavor end to end, the progress lines and report, what the output keeps of the camera JPEG, where
// the MPF index points, oversized and turned frames, and what a refused or failed run leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../crafted_jpegs.h"
#include "glintrove/common/files.h"
#include "glintrove/common/process.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/source_marker.h"
#include "glintrove/pipeline/flavors.h"
#include "glintrove/pipeline/passthrough.h"
#include "glintrove/pipeline/validate.h"

namespace glintrove::pipeline {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::read_all;
using testing::write_script;

// Standard output and standard error are kept apart because the tests parse them separately: the
// JSON report comes on the first, the progress lines and error text on the second.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A non-zero exit status is returned like any other result, since several tests expect one. An
// exception means that the process could not be run at all. The arguments are taken by value, so
// putting the program path in front leaves the caller's list unchanged.
ProgramRun run_pipeline(std::vector<std::string> args) {
  args.insert(args.begin(), PIPELINE_PATH);
  const auto result = common::run_process(args);
  if (!result) throw std::runtime_error(result.error());
  return {result->exit_code, result->stdout_text, result->stderr_text};
}

// Gives the stage names in the order they were printed, repeats included, so comparing the result
// with a list checks order and completeness at once. Other text on standard error, such as an
// error line, is skipped.
std::vector<std::string> progress_stages(const std::string& err) {
  std::vector<std::string> stages;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 looks at the start of the line and nowhere else. The prefix
    // "progress:" has 9 characters, so substr(9) is the JSON object; a malformed one throws and
    // fails the test.
    if (line.rfind("progress:", 0) == 0) stages.push_back(json::parse(line.substr(9)).at("stage").get<std::string>());
  }
  return stages;
}

// Gives the message of the first progress line of that stage. A stage that was not reported yields
// an empty string, which fails the comparison with the expected text instead of throwing.
std::string progress_message(const std::string& err, const std::string& stage) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("progress:", 0) != 0) continue;
    const json entry = json::parse(line.substr(9));
    if (entry.at("stage") == stage) return entry.at("message").get<std::string>();
  }
  return {};
}

// Looks at the directory's direct entries, not into subdirectories. Besides checking what a
// finished run left, it serves the cancellation test as the signal that the output is being
// written.
bool has_partial_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().find("glintrove-partial") != std::string::npos) return true;
  }
  return false;
}

std::size_t count_occurrences(const Bytes& haystack, std::string_view needle) {
  std::size_t count = 0;
  auto it = haystack.begin();
  while ((it = std::search(it, haystack.end(), needle.begin(), needle.end())) != haystack.end()) {
    ++count;
    // Moving on by one byte instead of the needle's length also counts overlapping matches: "aa"
    // is found twice in "aaa". Without this step the search would find the same place forever.
    ++it;
  }
  return count;
}

// exiftool's reading of a file, grouped by location (-G1) and with numbers as stored (-n).
json exiftool_tags(const fs::path& file) {
  const auto exiftool = common::find_on_path("exiftool");
  // A failure is recorded here and an empty object returned, so callers can go on with lookups
  // that have defaults. Checks for the absence of a tag would pass on that empty object, but the
  // test has already failed.
  if (!exiftool) {
    ADD_FAILURE() << "exiftool not found";
    return json::object();
  }
  const auto run = common::run_process({exiftool->string(), "-j", "-n", "-G1", file.string()});
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "exiftool failed on " << file;
    return json::object();
  }
  // With -j exiftool prints an array with one object per file. One file was asked for, so its tags
  // are the element at 0, under keys such as "IFD0:Make".
  return json::parse(run->stdout_text).at(0);
}

std::set<std::string> tags_of_group(const json& tags, const std::string& group) {
  std::set<std::string> names;
  for (const auto& [key, value] : tags.items()) {
    // The colon is part of the prefix, so "IFD0" does not pick up a group whose name merely begins
    // that way. It is cut off with the group: "IFD0:Make" becomes "Make".
    if (key.rfind(group + ":", 0) == 0) names.insert(key.substr(group.size() + 1));
  }
  return names;
}

// The segments come back in file order, so comparing the results for two files checks count, order
// and content together. With no such segment in either file the two empty lists are equal.
std::vector<Bytes> segments_with_marker(const fs::path& jpeg, std::uint8_t marker) {
  std::vector<Bytes> found;
  for (const auto& segment : read_jpeg_structure(jpeg).segments) {
    if (segment.marker() == marker) found.push_back(segment.bytes);
  }
  return found;
}

// The camera JPEG's COM segments followed by the mark that names it.
std::vector<Bytes> with_source_mark(const fs::path& sooc) {
  std::vector<Bytes> comments = segments_with_marker(sooc, imaging::marker::COM);
  // The fingerprint is computed from the camera JPEG itself, so an output carrying the mark of a
  // different source would not match the expected list.
  const auto fingerprint = imaging::jpeg_image_fingerprint(common::read_file_bytes(sooc).value()).value();
  const std::string mark = imaging::source_marker_payload(fingerprint);
  // The payload is wrapped into a full COM segment because the list is compared with whole
  // segments as they stand in the output.
  comments.push_back(imaging::make_segment(imaging::marker::COM, Bytes(mark.begin(), mark.end())).bytes);
  return comments;
}

// The MPF entry of the gain map starts with FF D8, is the file's last image and holds the gain-map XMP;
// where the container directory is kept, it announces exactly that length. MP entry 1 declares the primary
// image's real length.
void expect_index_points_at_gainmap(const fs::path& output, int entry) {
  // The entries are held in a vector counted from 0, while the entry number passed to this
  // function counts from 1. So at(0) is MP entry 1, the primary image, and entry 2 of a two-image
  // file is its last image.
  EXPECT_EQ(read_mpf_index(output).entries.at(0).size, read_jpeg_structure(output).primary_size());
  const Bytes image = extract_mp_image_bytes(output, entry);
  // The first two bytes are indexed next, so a shorter image has to stop here. The assertion
  // leaves this helper alone; the calling test goes on, marked as failed.
  ASSERT_GE(image.size(), 2u);
  EXPECT_EQ(image[0], 0xFF);
  EXPECT_EQ(image[1], 0xD8);
  EXPECT_TRUE(imaging::contains_bytes(image, imaging::HDRGM_MARKER_BYTES));
  const Bytes file = read_all(output);
  // Both ranges are walked backwards from their last byte, so this holds when the image is the
  // tail of the file. The image was cut out of that same file, so it cannot be the longer one.
  EXPECT_TRUE(std::equal(image.rbegin(), image.rend(), file.rbegin()));
  const std::string text(file.begin(), file.end());
  const std::string key = "Item:Semantic=\"GainMap\"";
  const auto at = text.find(key);
  // A file whose container directory was stripped has no such item, and the length check is
  // skipped for it. That the directory is present where it should be is checked in
  // expect_camera_xmp_beside_gain_map_xmp.
  if (at != std::string::npos) {
    const auto length_at = text.find("Item:Length=\"", at);
    ASSERT_NE(length_at, std::string::npos);
    // The text Item:Length=" has 13 characters, so the number begins right behind the opening
    // quote, and stoul stops at the closing one.
    EXPECT_EQ(std::stoul(text.substr(length_at + 13)), image.size());
  }
}

// The stages of a master made from the untouched camera JPEG, in order. The Apple flavors add
// their own stages through with_inserted. The web and oversized runs have no jpeg_stripped stage
// and prepare a new base instead, so their tests spell out their own lists.
const std::vector<std::string> MASTER_STAGES = {"decode_started",    "normalization_done", "hdr_raw_written",
                                                "jpeg_stripped",     "encode_started",     "metadata_reinjected",
                                                "validation_passed", "completed"};

// Works on a copy, so MASTER_STAGES stays as it is. The stage named by after has to be in the
// list, because the new ones go in one place behind it: after "metadata_reinjected" they stand
// before "validation_passed".
std::vector<std::string> with_inserted(std::vector<std::string> stages, const std::string& after,
                                       const std::vector<std::string>& inserted) {
  const auto at = std::find(stages.begin(), stages.end(), after);
  stages.insert(at + 1, inserted.begin(), inserted.end());
  return stages;
}

// The RAW + JPEG pairs are generated once for the whole suite and shared by the tests, which read
// them and must not change them. Each test writes into a directory of its own from out_dir.
class FullStage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first, because both pairs are written below this directory.
    dir_ = new testing::TempDir();
    // A camera JPEG with everything a camera writes: JFIF, ICC, XMP, APP13, Adobe, COM, a maker APPn and its
    // own MPF preview after the primary image.
    fixturegen::FixturePlan rich;
    // Both sides are far below 2048 and 8192 pixels, so neither the web flavor nor the master
    // flavor has to resize this pair, and its sizes can be compared directly with those of the
    // camera JPEG.
    rich.raw_width = 480;
    rich.raw_height = 320;
    rich.margins = {6, 4, 10, 8};
    rich.icc = true;
    rich.xmp = true;
    rich.app13 = true;
    rich.comment = "Shot on the test bench";
    rich.maker_app = true;
    rich.mpf_preview = true;
    rich.jfif = true;
    rich.adobe = true;
    // The returned truth holds the paths of the two files and the sizes and crop offsets the
    // generator used. The tests compare the report with these values instead of computing them
    // again.
    rich_ = new fixturegen::FixtureTruth(fixturegen::write_fixture_pair(dir_->path() / "in", "RICH", rich));
    // A portrait shot: both files stored landscape and turned by orientation 6, long and narrow so that the
    // web flavor has to fit it into 2048 pixels, with crop margins on every side.
    fixturegen::FixturePlan portrait;
    portrait.raw_width = 300;
    portrait.raw_height = 2200;
    // The first and third margin come off the width, the second and fourth off the height: 300 - 8
    // - 12 = 280 and 2200 - 10 - 10 = 2180. The left and right margins differ, so a crop taken
    // from the wrong side would show in the offsets.
    portrait.margins = {8, 10, 12, 10};
    portrait.raw_orientation = 6;
    portrait.jpeg_orientation = 6;
    portrait.icc = true;
    portrait_ = new fixturegen::FixtureTruth(fixturegen::write_fixture_pair(dir_->path() / "in", "PORTRAIT", portrait));
  }
  // The static pointers own what SetUpTestSuite allocated; it is released once, after the suite's
  // last test.
  static void TearDownTestSuite() {
    delete rich_;
    delete portrait_;
    delete dir_;
  }

  // The directory is emptied first, so checks that a file does or does not exist see the current
  // run alone. This matters where a name is used again, as in the failed runs, which share one.
  // Anything a test places there beforehand has to be written after this call.
  static fs::path out_dir(const std::string& name) {
    fs::path dir = dir_->path() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }

  // Builds the arguments common to the runs of this suite. The extra ones go to the end, so a test
  // adds options such as --output-jpg without repeating the rest.
  static std::vector<std::string> full_args(const fixturegen::FixtureTruth& pair, const fs::path& out,
                                            const std::string& flavor, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--raw",      pair.dng_path.string(), "--jpg",  pair.jpeg_path.string(), "--stage", "full",   "--output-dir",
        out.string(), "--raw-source",         "libraw", "--output-flavor",       flavor,    "--json", "--progress"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs a successful full stage and gives its report.
  static json run_ok(const std::vector<std::string>& args, ProgramRun& run) {
    // The caller's run is filled in on failure too.
    run = run_pipeline(args);
    EXPECT_EQ(run.status, 0) << run.err;
    // A failed run prints no report, so there is nothing to parse. Callers take the empty object
    // as the sign to stop: a lookup with at() on it would throw and hide the recorded failure.
    if (run.status != 0) return json::object();
    return json::parse(run.out);
  }

  // Writes a shell script that stands in for the native helper and branches on its first argument.
  // The bodies are pasted unchanged into the case branches, so they have to be shell commands. The
  // write bodies rely on the positions in the pipeline's call: the fifth argument is the source
  // JPEG, the seventh the file to write.
  static std::string fake_helper(const fs::path& dir, const std::string& write_body, const std::string& inspect_body) {
    const fs::path helper = dir / "fake_apple_native_helper";
    // An unknown subcommand ends with status 64, so a call the script was not written for fails
    // instead of passing for a success.
    write_script(helper, "case \"$1\" in\n  write) " + write_body + " ;;\n  inspect) " + inspect_body +
                             " ;;\n  *) exit 64 ;;\nesac");
    return helper.string();
  }

  static testing::TempDir* dir_;
  static fixturegen::FixtureTruth* rich_;
  static fixturegen::FixtureTruth* portrait_;
};

testing::TempDir* FullStage::dir_ = nullptr;
fixturegen::FixtureTruth* FullStage::rich_ = nullptr;
fixturegen::FixtureTruth* FullStage::portrait_ = nullptr;

// exiftool's warnings of `-validate` about tags a file must have.
std::vector<std::string> missing_required_warnings(const fs::path& file) {
  const auto exiftool = common::find_on_path("exiftool");
  // The reason is returned as if it were a warning. Callers expect an empty list, so a missing
  // exiftool fails the test and the text shows why.
  if (!exiftool) return {"exiftool not found"};
  // exiftool leaves out repeated tags by default; -a makes it list each warning instead of a
  // single one.
  const auto run = common::run_process({exiftool->string(), "-validate", "-warning", "-a", file.string()});
  if (!run) return {run.error()};
  std::vector<std::string> found;
  std::istringstream in(run->stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Missing required") != std::string::npos) found.push_back(line);
  }
  return found;
}

// The camera's XMP properties and the gain-map XMP, read by exiftool from the same file.
void expect_camera_xmp_beside_gain_map_xmp(const json& tags) {
  // The defaults in these lookups differ from the expected values, so a missing tag fails the
  // comparison instead of throwing.
  EXPECT_EQ(tags.value("XMP-xmp:Rating", 0), 3);
  EXPECT_EQ(tags.value("XMP-xmp:Label", ""), "Red");
  EXPECT_EQ(tags.value("XMP-xmp:CreatorTool", ""), "Glintrove fixturegen");
  // The ampersand has to be escaped in XML, so this value also shows that the properties survive
  // being moved into the gain-map XMP without being escaped twice or cut.
  EXPECT_EQ(tags.value("XMP-dc:Subject", json()), (json::array({"synthetic", "test & bench"})));
  EXPECT_EQ(tags.value("XMP-dc:Creator", ""), "Fixture Photographer");
  EXPECT_EQ(tags.value("XMP-hdrgm:Version", 0.0), 1.0);
  EXPECT_EQ(tags.value("XMP-Container:DirectoryItemSemantic", ""), "Primary");  // the first item, without -a
  EXPECT_GT(tags.value("XMP-Container:DirectoryItemLength", 0), 0);             // the gain map's
}

// What the master flavors keep of the camera JPEG: its primary scan byte for byte, its JFIF, Adobe, EXIF,
// ICC, APP13, COM and maker segments in its order, its XMP properties inside the gain-map XMP; not its own
// MPF preview.
void expect_camera_master_kept(const fs::path& sooc, const fs::path& output, bool container_kept = true) {
  // Comparing the entropy-coded scan shows that the image was not decoded and encoded again, which
  // comparing pixels could not prove.
  EXPECT_EQ(extract_primary_scan_and_markers(output).scan, extract_primary_scan_and_markers(sooc).scan);
  const json tags = exiftool_tags(output);
  EXPECT_EQ(tags.value("IFD0:Make", ""), "Glintrove");
  EXPECT_EQ(tags.value("IFD0:Model", ""), "Synthetic One");
  EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal", ""), "2024:05:17 18:42:07");
  EXPECT_DOUBLE_EQ(tags.value("ExifIFD:ExposureTime", 0.0), 0.004);
  EXPECT_DOUBLE_EQ(tags.value("ExifIFD:FNumber", 0.0), 5.6);
  EXPECT_EQ(tags.value("ExifIFD:ISO", 0), 200);
  EXPECT_FALSE(tags_of_group(tags, "ICC_Profile").empty());
  EXPECT_EQ(tags.value("IPTC:Caption-Abstract", ""), "Synthetic test scene");
  // Stripping takes the container directory out of the XMP but must leave the camera's properties,
  // so the rating is still looked for in the other branch.
  if (container_kept) {
    expect_camera_xmp_beside_gain_map_xmp(tags);
  } else {
    EXPECT_EQ(tags.value("XMP-xmp:Rating", 0), 3);
    EXPECT_FALSE(tags.contains("XMP-Container:DirectoryItemSemantic"));
  }
  EXPECT_EQ(tags.value("JFIF:XResolution", 0), 72);
  // The default is -1 because 0 is a valid value of this tag and could be mistaken for one that
  // was read.
  EXPECT_EQ(tags.value("Adobe:ColorTransform", -1), 1);
  EXPECT_EQ(segments_with_marker(output, 0xE9), segments_with_marker(sooc, 0xE9));
  // The camera's COM segments, then the mark of the camera JPEG the output was made from.
  EXPECT_EQ(segments_with_marker(output, imaging::marker::COM), with_source_mark(sooc));
  // The profiles are compared after joining their chunks, so a different split over APP2 segments
  // makes no difference while a lost or reordered chunk does.
  EXPECT_EQ(join_icc_profile(read_jpeg_structure(output).segments),
            join_icc_profile(read_jpeg_structure(sooc).segments));
  // The camera's segments that came over byte for byte stand in the camera's order, JFIF first.
  const auto camera_segments = read_jpeg_structure(sooc).segments;
  const auto output_segments = read_jpeg_structure(output).segments;
  // front() on an empty list is undefined, so the check ends here if no segment was read.
  ASSERT_FALSE(output_segments.empty());
  EXPECT_EQ(output_segments.front().marker(), imaging::marker::APP0);
  std::vector<Bytes> carried;
  for (const auto& s : output_segments) {
    // A segment counts as carried over if its exact bytes occur in the camera JPEG. Rewritten or
    // added ones, such as the merged XMP or the source mark, do not match and are left out of the
    // order check.
    const bool from_camera = is_metadata_segment(s) && std::any_of(camera_segments.begin(), camera_segments.end(),
                                                                   [&](const auto& c) { return c.bytes == s.bytes; });
    if (from_camera) carried.push_back(s.bytes);
  }
  std::vector<Bytes> camera_order;
  for (const auto& c : camera_segments) {
    // Picks the same segments again, this time walking through the camera JPEG. If the camera has
    // A B C D and the output A X C D, both lists are A C D; an output with A D C gives A D C
    // against A C D and fails.
    if (std::find(carried.begin(), carried.end(), c.bytes) != carried.end()) camera_order.push_back(c.bytes);
  }
  EXPECT_EQ(carried, camera_order);
  EXPECT_EQ(segments_with_marker(output, imaging::marker::APP0), segments_with_marker(sooc, imaging::marker::APP0));
  EXPECT_EQ(segments_with_marker(output, imaging::marker::APP14), segments_with_marker(sooc, imaging::marker::APP14));
  // The camera's preview is not among the output's images: the primary ends where the gain map begins.
  const Bytes file = read_all(output);
  // MP entry 2 of the camera JPEG is its own preview. Its bytes are searched for in the whole
  // output, so a preview left behind the primary image without an index entry would be found as
  // well.
  const Bytes preview = extract_mp_image_bytes(sooc, 2);
  EXPECT_TRUE(std::search(file.begin(), file.end(), preview.begin(), preview.end()) == file.end());
}

// Without --output-jpg the run writes output_ultrahdr.jpg and a copy for display, result_hdr.jpg.
// The untouched master is the strictest case: no warnings, the camera's scan, and a gain map file
// identical to the embedded image.
TEST_F(FullStage, UltraHdrKeepsTheCameraJpegAndIndexesTheGainMap) {
  const fs::path out = out_dir("ultrahdr");
  ProgramRun run;
  const json report = run_ok(full_args(*rich_, out, "ultrahdr"), run);
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(progress_stages(run.err), MASTER_STAGES);
  EXPECT_EQ(report.at("stage"), "full");
  EXPECT_EQ(report.at("output_jpg_path"), (out / "output_ultrahdr.jpg").string());
  EXPECT_EQ(report.at("result_jpg_path"), (out / "result_hdr.jpg").string());
  EXPECT_EQ(report.at("width"), rich_->jpeg_width);
  EXPECT_EQ(report.at("height"), rich_->jpeg_height);
  EXPECT_EQ(report.at("output_size_bytes"), fs::file_size(out / "output_ultrahdr.jpg"));
  EXPECT_TRUE(report.at("primary_image_verification").at("scan_data_equal").get<bool>());
  EXPECT_EQ(report.at("validation").at("number_of_images"), 2);
  EXPECT_TRUE(report.at("validation").at("decode_probe_ok").get<bool>());
  EXPECT_EQ(report.at("warnings"), json::array());
  // The key is present with a null value for flavors it does not apply to; at() would throw if it
  // were missing.
  EXPECT_EQ(report.at("apple_mpf_layout"), nullptr);
  const auto& command = report.at("ultrahdr_command");
  // The size is unsigned, so with fewer than two elements the subtraction below would wrap around.
  // The check makes sure that a second-to-last argument exists.
  ASSERT_GE(command.size(), 2u);
  EXPECT_EQ(command.at(command.size() - 2), "-z");

  // The result copy is the output, byte for byte; no partial file is left.
  EXPECT_EQ(read_all(out / "result_hdr.jpg"), read_all(out / "output_ultrahdr.jpg"));
  EXPECT_FALSE(has_partial_files(out));
  EXPECT_TRUE(fs::exists(out / "gainmap.jpg"));
  EXPECT_EQ(read_all(out / "gainmap.jpg"), extract_mp_image_bytes(out / "output_ultrahdr.jpg", 2));

  expect_camera_master_kept(rich_->jpeg_path, out / "output_ultrahdr.jpg");
  expect_index_points_at_gainmap(out / "output_ultrahdr.jpg", 2);
}

TEST_F(FullStage, AppleFriendlyVariants) {
  struct Case {
    std::string layout;
    std::string mode;
    // Serves as the expected number of images and also as the entry of the gain map, which is the
    // last image in both layouts: entry 3 of three or entry 2 of two.
    int images;
  };
  for (const Case& c :
       {Case{"three-image", "strip", 3}, Case{"two-image", "strip", 2}, Case{"three-image", "keep", 3}}) {
    SCOPED_TRACE(c.layout + " " + c.mode);
    const fs::path out = out_dir("apple_friendly_" + c.layout + "_" + c.mode);
    const fs::path output = out / "IMG_apple.jpg";
    ProgramRun run;
    // An explicit --output-jpg replaces both default files: the report names the same path as
    // output and result, and neither result_hdr.jpg nor output_ultrahdr.jpg appears.
    const json report = run_ok(full_args(*rich_, out, "apple-friendly",
                                         {"--apple-mpf-layout", c.layout, "--apple-gcontainer-mode", c.mode,
                                          "--output-jpg", output.string(), "--apple-gain-boost-ev", "0.5"}),
                               run);
    // run_ok has already recorded the failure, so the loop moves on and the remaining variants are
    // still tested.
    if (report.empty()) continue;
    EXPECT_EQ(progress_stages(run.err), with_inserted(MASTER_STAGES, "metadata_reinjected", {"flavor_applied"}));
    EXPECT_EQ(progress_message(run.err, "flavor_applied"),
              "Internal Apple MPF research flavor applied (" + c.layout + ", " + c.mode + ").");
    EXPECT_EQ(report.at("apple_mpf_layout"), c.layout);
    EXPECT_EQ(report.at("apple_gcontainer_mode"), c.mode);
    EXPECT_EQ(report.at("apple_gain_boost_ev"), 0.5);
    EXPECT_EQ(report.at("output_jpg_path"), output.string());
    EXPECT_EQ(report.at("result_jpg_path"), output.string());
    EXPECT_FALSE(fs::exists(out / "result_hdr.jpg"));
    EXPECT_FALSE(fs::exists(out / "output_ultrahdr.jpg"));
    EXPECT_EQ(report.at("validation").at("number_of_images"), c.images);
    EXPECT_EQ(report.at("validation").at("gainmap_mp_image_type"), "Gain Map Image");
    EXPECT_FALSE(has_partial_files(out));
    // The container directory is expected in keep mode alone; the rest of the camera's metadata is
    // expected in both modes.
    expect_camera_master_kept(rich_->jpeg_path, output, c.mode == "keep");
    expect_index_points_at_gainmap(output, c.images);
  }
}

// Runs both pairs: one small and upright, which keeps its size, and one large and turned, which
// has to be rotated and scaled. The output's metadata is held against lists of permitted names, so
// a tag that slips through from the camera fails the test.
TEST_F(FullStage, WebHdrIsUprightFittedAndCarriesOnlyTheWebMetadata) {
  for (const fixturegen::FixtureTruth* pair : {rich_, portrait_}) {
    SCOPED_TRACE(pair->jpeg_path.filename().string());
    const fs::path out = out_dir("web_" + pair->jpeg_path.stem().string());
    ProgramRun run;
    const json report = run_ok(full_args(*pair, out, "web-hdr"), run);
    if (report.empty()) continue;
    // The web base is made before the HDR raw file is written, because the HDR frame has to match
    // the base's final size. That base takes the place of the stripped camera JPEG.
    EXPECT_EQ(progress_stages(run.err),
              (std::vector<std::string>{"decode_started", "normalization_done", "web_base_prepared", "hdr_raw_written",
                                        "encode_started", "metadata_reinjected", "validation_passed", "completed"}));
    // The upright frame fitted into 2048 pixels (the portrait one is 280 x 2180 upright).
    const bool portrait = pair == portrait_;
    // The long edge of 2180 shrinks to 2048, so the width becomes 280 * 2048 / 2180 = 263.05,
    // which is 263. The other pair already fits and is not enlarged.
    const int width = portrait ? 263 : pair->jpeg_width;
    const int height = portrait ? 2048 : pair->jpeg_height;
    EXPECT_EQ(progress_message(run.err, "web_base_prepared"),
              "Web HDR base JPEG prepared (" + std::to_string(width) + "x" + std::to_string(height) + ", quality 84).");
    EXPECT_EQ(report.at("width"), width);
    EXPECT_EQ(report.at("height"), height);
    EXPECT_EQ(report.at("web_long_edge"), 2048);
    EXPECT_EQ(report.at("web_jpeg_quality"), 84);
    ASSERT_FALSE(report.at("warnings").empty());
    // Other warnings, such as one about a turned frame, may stand before this one, so the last is
    // compared and not the whole list.
    EXPECT_EQ(report.at("warnings").back(),
              "Web HDR resized and re-encoded the base JPEG for smaller delivery. The final file should stay visually "
              "close, but it is not the untouched SOOC master.");

    const fs::path output = out / "output_ultrahdr.jpg";
    const auto header = imaging::read_jpeg_header(read_all(output));
    EXPECT_EQ(header.width, width);
    EXPECT_EQ(header.height, height);
    // The image was encoded anew, so the scan to preserve is that of the prepared base, not the
    // camera's.
    EXPECT_EQ(extract_primary_scan_and_markers(output).scan,
              extract_primary_scan_and_markers(out / "base_clean.jpg").scan);

    const json tags = exiftool_tags(output);
    // The portrait camera JPEG says 6, but the pixels have been turned upright. Keeping the old
    // value would make viewers rotate the image a second time.
    EXPECT_EQ(tags.value("IFD0:Orientation", 0), 1);
    // These are names as exiftool prints them. A listed tag may be absent; what fails is a tag
    // outside the list.
    const std::set<std::string> root_allowed = {"Make",        "Model",          "Artist",
                                                "Copyright",   "Orientation",    "XResolution",
                                                "YResolution", "ResolutionUnit", "YCbCrPositioning"};
    for (const auto& name : tags_of_group(tags, "IFD0")) EXPECT_TRUE(root_allowed.contains(name)) << name;
    const std::set<std::string> exif_allowed = {"ColorSpace",
                                                "DateTimeOriginal",
                                                "CreateDate",
                                                "SubSecTimeOriginal",
                                                "OffsetTimeOriginal",
                                                "OffsetTimeDigitized",
                                                "LensMake",
                                                "LensModel",
                                                "FNumber",
                                                "ExposureTime",
                                                "ShutterSpeedValue",
                                                "ApertureValue",
                                                "ExposureCompensation",
                                                "ISO",
                                                "FocalLength",
                                                "FocalLengthIn35mmFormat",
                                                "WhiteBalance",
                                                "MeteringMode",
                                                "ExposureProgram",
                                                "ExposureMode",
                                                "Flash",
                                                "ExifVersion",
                                                "FlashpixVersion",
                                                "ComponentsConfiguration",
                                                "ExifImageWidth",
                                                "ExifImageHeight"};
    for (const auto& name : tags_of_group(tags, "ExifIFD")) EXPECT_TRUE(exif_allowed.contains(name)) << name;
    EXPECT_EQ(tags.value("IFD0:Make", ""), "Glintrove");
    EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal", ""), "2024:05:17 18:42:07");
    // The EXIF dimensions have to follow the resized image, not the camera JPEG.
    EXPECT_EQ(tags.value("ExifIFD:ExifImageWidth", 0), width);
    EXPECT_EQ(tags.value("ExifIFD:ExifImageHeight", 0), height);
    // IFD1 holds the camera's thumbnail, which would show the picture before it was turned and
    // resized.
    EXPECT_TRUE(tags_of_group(tags, "IFD1").empty());
    EXPECT_TRUE(tags_of_group(tags, "GPS").empty());
    EXPECT_FALSE(tags.contains("ExifIFD:MakerNote"));
    EXPECT_EQ(missing_required_warnings(output), std::vector<std::string>{});
    // The camera's XMP comes over where it has one, without an orientation that would contradict the
    // upright web image.
    if (pair == rich_) expect_camera_xmp_beside_gain_map_xmp(tags);
    EXPECT_FALSE(tags.contains("XMP-tiff:Orientation"));
    // The ICC profile comes over in fresh chunks; exactly one web output marker is written.
    EXPECT_EQ(join_icc_profile(read_jpeg_structure(output).segments),
              join_icc_profile(read_jpeg_structure(pair->jpeg_path).segments));
    EXPECT_EQ(count_occurrences(read_all(output), imaging::WEB_OUTPUT_MARKER), 1u);
    EXPECT_EQ(report.at("validation").at("number_of_images"), 2);
    expect_index_points_at_gainmap(output, 2);
  }
}

TEST_F(FullStage, TurnedPortraitMasterKeepsTheCameraScan) {
  const fs::path out = out_dir("portrait_master");
  ProgramRun run;
  const json report = run_ok(full_args(*portrait_, out, "ultrahdr"), run);
  if (report.empty()) return;
  EXPECT_EQ(progress_stages(run.err), MASTER_STAGES);
  // The master stays in the camera JPEG's stored orientation and size.
  EXPECT_EQ(report.at("width"), portrait_->jpeg_width);
  EXPECT_EQ(report.at("height"), portrait_->jpeg_height);
  // The offsets are counted in the JPEG's stored orientation, not in the upright picture. The
  // generator's uneven margins would expose a crop made before the rotation or from the opposite
  // edge.
  EXPECT_EQ(report.at("alignment_crop_left"), portrait_->aligned_crop_left);
  EXPECT_EQ(report.at("alignment_crop_top"), portrait_->aligned_crop_top);
  EXPECT_EQ(extract_primary_scan_and_markers(out / "output_ultrahdr.jpg").scan,
            extract_primary_scan_and_markers(portrait_->jpeg_path).scan);
  // The pixels stay as stored, so the tag has to stay too; a viewer needs it to show the picture
  // upright. The web flavor does the reverse and writes 1.
  EXPECT_EQ(exiftool_tags(out / "output_ultrahdr.jpg").value("IFD0:Orientation", 0), 6);
  expect_index_points_at_gainmap(out / "output_ultrahdr.jpg", 2);
}

// An upright RAW beside a camera JPEG stored on its side with orientation 6: the rendering is turned into
// the JPEG's stored orientation, and the master keeps the camera JPEG as it is.
TEST_F(FullStage, UprightRawBesideATurnedJpegAligns) {
  fixturegen::FixturePlan fixture;  // 320 x 240 upright; the JPEG is stored 228 x 304
  fixture.raw_orientation = 1;
  fixture.jpeg_orientation = 6;
  const auto pair = fixturegen::write_fixture_pair(dir_->path() / "in", "UPRIGHT_RAW", fixture);
  // Guards the numbers used below. If the generator's default size or margins changed, the test
  // would stop here instead of blaming the pipeline.
  ASSERT_EQ(pair.jpeg_width, 228);
  ASSERT_EQ(pair.jpeg_height, 304);
  const fs::path out = out_dir("upright_raw");
  ProgramRun run;
  const json report = run_ok(full_args(pair, out, "ultrahdr"), run);
  if (report.empty()) return;
  EXPECT_EQ(report.at("raw_decode_width"), pair.aligned_width);
  EXPECT_EQ(report.at("raw_decode_height"), pair.aligned_height);
  EXPECT_EQ(report.at("alignment_crop_left"), pair.aligned_crop_left);
  EXPECT_EQ(report.at("alignment_crop_top"), pair.aligned_crop_top);
  EXPECT_EQ(report.at("width"), 228);
  EXPECT_EQ(report.at("height"), 304);
  // Orientation 6 asks a viewer to turn the stored image by 90 degrees clockwise. The RAW
  // rendering is already upright, so the inverse turn brings it to 228 x 304. The whole list is
  // compared, so no other warning may appear.
  EXPECT_EQ(report.at("warnings"),
            json::array({"Applied inverse JPEG orientation tag 6 to the RAW rendering to match the JPEG raster "
                         "orientation."}));
  EXPECT_TRUE(report.at("primary_image_verification").at("scan_data_equal").get<bool>());
  EXPECT_TRUE(report.at("validation").at("decode_probe_ok").get<bool>());
  expect_index_points_at_gainmap(out / "output_ultrahdr.jpg", 2);
}

TEST_F(FullStage, OversizedMasterIsFittedWithTheOversizeWarningLast) {
  fixturegen::FixturePlan wide;
  // The margins leave 8320 - 20 = 8300 by 220 - 20 = 200, just above the limit of 8192. Scaled by
  // 8192 / 8300, the height is 197.4 and becomes 197. The small height keeps this large frame
  // quick to process.
  wide.raw_width = 8320;
  wide.raw_height = 220;
  wide.margins = {10, 10, 10, 10};  // camera JPEG 8300 x 200
  wide.baseline_exposure = std::nullopt;
  const auto pair = fixturegen::write_fixture_pair(dir_->path() / "in", "WIDE", wide);
  const fs::path out = out_dir("oversized");
  ProgramRun run;
  const json report = run_ok(full_args(pair, out, "ultrahdr"), run);
  if (report.empty()) return;
  // Resizing makes a new base JPEG, so master_resized takes the place of jpeg_stripped and comes
  // before the HDR frame is written.
  EXPECT_EQ(progress_stages(run.err),
            (std::vector<std::string>{"decode_started", "normalization_done", "master_resized", "hdr_raw_written",
                                      "encode_started", "metadata_reinjected", "validation_passed", "completed"}));
  EXPECT_EQ(progress_message(run.err, "master_resized"),
            "Ultra HDR Master auto-fit to libultrahdr's maximum raster size (8192x197).");
  EXPECT_EQ(report.at("width"), 8192);
  EXPECT_EQ(report.at("height"), 197);
  ASSERT_FALSE(report.at("warnings").empty());
  EXPECT_EQ(report.at("warnings").back(),
            "Ultra HDR Master exceeded libultrahdr's 8192px raster limit, so Glintrove resized this export to "
            "8192x197. This output stays visually close to the camera JPEG, but it is not the untouched SOOC master.");
  // The primary image is the resized base's, checked like an untouched master's.
  EXPECT_TRUE(report.at("primary_image_verification").at("scan_data_equal").get<bool>());
  EXPECT_EQ(imaging::read_jpeg_header(read_all(out / "output_ultrahdr.jpg")).width, 8192);
  // The resized base is a new encoding, so the camera's EXIF has to be put back into it.
  EXPECT_EQ(exiftool_tags(out / "output_ultrahdr.jpg").value("IFD0:Make", ""), "Glintrove");
  expect_index_points_at_gainmap(out / "output_ultrahdr.jpg", 2);
}

TEST_F(FullStage, AppleNativeWithKeepingAndReencodingWriters) {
  struct Case {
    std::string name;
    std::string write_body;
    bool reencoded;
  };
  const fs::path helpers = dir_->path() / "helpers";
  fs::create_directories(helpers);
  // Kept in a directory of its own, because out_dir empties the directory of each case.
  testing::write_all(helpers / "reencoded.jpg", testing::gradient_jpeg(64, 48, 3));
  const std::string inspect = "echo '{\"ok\": true, \"isoGainMapPresent\": true, \"hdrGainMapPresent\": true}'";
  for (const Case& c :
       {Case{"keeping", "cp \"$5\" \"$7\" && echo '{\"ok\": true}'", false},
        Case{"reencoding", "cp '" + (helpers / "reencoded.jpg").string() + "' \"$7\" && echo '{\"ok\": 1}'", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = out_dir("apple_native_" + c.name);
    // The script lies in the output directory, so it has to be written after out_dir has emptied
    // it.
    const std::string helper = fake_helper(out, c.write_body, inspect);
    ProgramRun run;
    const json report = run_ok(full_args(*rich_, out, "apple-native", {"--apple-native-helper", helper}), run);
    if (report.empty()) continue;
    EXPECT_EQ(progress_stages(run.err), with_inserted(MASTER_STAGES, "metadata_reinjected",
                                                      {"apple_native_write_started", "apple_native_write_done"}));
    EXPECT_TRUE(fs::exists(out / "apple_native_source_ultrahdr.jpg"));
    // "both" follows from the inspect reply, which reports the ISO and the HDR gain map as
    // present.
    EXPECT_EQ(report.at("validation").at("apple_aux_type_present"), "both");
    EXPECT_EQ(report.at("gainmap_path"), (out / "gainmap.jpg").string());
    EXPECT_EQ(report.at("primary_image_verification").at("scan_data_equal"), !c.reencoded);
    const std::string warning =
        "Apple Native export re-encoded the base JPEG. It should stay visually close, but it is not a pure "
        "SOOC-preserved file.";
    // The emptiness test comes first because back() needs at least one element. The result is
    // compared in both directions: the warning has to be there after a re-encoding and absent
    // after a plain copy.
    const bool warned = !report.at("warnings").empty() && report.at("warnings").back() == warning;
    EXPECT_EQ(warned, c.reencoded);
    EXPECT_FALSE(has_partial_files(out));
    if (!c.reencoded) expect_index_points_at_gainmap(out / "output_ultrahdr.jpg", 2);
  }
}

// A run that fails after the output was written keeps a good earlier output and leaves no partial file.
TEST_F(FullStage, FailedRunKeepsTheEarlierOutputAndLeavesNoPartialFile) {
  struct Case {
    std::string name;
    std::string write_body;
    std::string inspect_body;
    std::string error;
  };
  const std::string ok_inspect = "echo '{\"ok\": true, \"isoGainMapPresent\": true, \"hdrGainMapPresent\": false}'";
  // The cases fail at different points: a writer that leaves a file but reports failure without a
  // message, hence "unknown error"; a good write that validation rejects; and a writer that exits
  // with status 2, whose standard error appears in the message without its surrounding spaces.
  for (const Case& c : {Case{"writer reports failure", "cp \"$5\" \"$7\" && echo '{\"ok\": false}'", ok_inspect,
                             "Apple Native writer reported failure: unknown error"},
                        Case{"no gain map found", "cp \"$5\" \"$7\" && echo '{\"ok\": true}'",
                             "echo '{\"ok\": true, \"isoGainMapPresent\": false, \"hdrGainMapPresent\": false}'",
                             "Validation failed: Apple ImageIO gain-map auxiliary data detected"},
                        Case{"writer exits with an error", "echo '  disk full  ' >&2; exit 2", ok_inspect,
                             "Apple Native writer failed: disk full"}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = out_dir("failed_run");
    const fs::path output = out / "IMG_ultraHDR.jpg";
    // A small image unlike anything the run would produce, so the comparison at the end shows
    // whether the file was replaced, even by a valid output.
    const Bytes earlier = testing::gradient_jpeg(32, 24, 9);
    testing::write_all(output, earlier);
    const std::string helper = fake_helper(out, c.write_body, c.inspect_body);
    const ProgramRun run = run_pipeline(
        full_args(*rich_, out, "apple-native", {"--apple-native-helper", helper, "--output-jpg", output.string()}));
    EXPECT_EQ(run.status, 1);
    // A failed run prints no report, not even part of one, so a caller reading standard output
    // cannot take it for a success.
    EXPECT_EQ(run.out, "");
    // The line break at the end is part of the expected text, so nothing may follow the message on
    // its line.
    EXPECT_THAT(run.err, HasSubstr("error: " + c.error + "\n"));
    EXPECT_EQ(progress_stages(run.err).back(), "failed");
    EXPECT_EQ(read_all(output), earlier);
    EXPECT_FALSE(has_partial_files(out));
  }
}

// A run cancelled the way the desktop application cancels it (SIGTERM to its process group) while the
// output is being written leaves neither the unfinished file nor anything at the final path, and an
// earlier output stays as it was.
TEST_F(FullStage, CancelledRunLeavesNoPartialFile) {
  const fs::path out = out_dir("cancelled_run");
  const fs::path output = out / "IMG_ultraHDR.jpg";
  const Bytes earlier = testing::gradient_jpeg(32, 24, 9);
  testing::write_all(output, earlier);
  // The writer leaves its file in place and then takes its time, as a slow disk would.
  const std::string helper = fake_helper(out, "cp \"$5\" \"$7\" && sleep 30", "exit 1");
  std::vector<std::string> args =
      full_args(*rich_, out, "apple-native", {"--apple-native-helper", helper, "--output-jpg", output.string()});
  args.insert(args.begin(), PIPELINE_PATH);
  common::ProcessOptions options;
  options.cancel_poll_interval = std::chrono::milliseconds(20);
  // Cancelling depends on the partial file appearing, not on a fixed delay, so the signal comes
  // while the file exists, however fast the machine is. Capturing out by reference is fine because
  // run_process returns before it goes out of scope.
  options.should_cancel = [&out] { return has_partial_files(out); };
  const auto result = common::run_process(args, options);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->canceled);
  // The program has to end by the signal itself, not with an exit status of its own, and still
  // clear away the partial file first.
  EXPECT_EQ(result->term_signal, SIGTERM) << result->stderr_text;
  EXPECT_FALSE(has_partial_files(out));
  EXPECT_EQ(read_all(output), earlier);
}

TEST_F(FullStage, OutputOverAnInputIsRefusedBeforeAnyWork) {
  const fs::path out = out_dir("refused");
  // A link with another name that leads to the camera JPEG. Comparing path strings would miss it,
  // and writing through it would destroy the original.
  fs::create_symlink(rich_->jpeg_path, out / "link_to_camera.jpg");
  const Bytes jpeg_before = read_all(rich_->jpeg_path);
  struct Case {
    std::string output_jpg;
    std::string error;
  };
  // The error names the resolved path, so the expected text is built from the canonical one. This
  // also holds where the temporary directory itself lies behind a link.
  const std::string jpg = fs::canonical(rich_->jpeg_path).string();
  const std::string raw = fs::canonical(rich_->dng_path).string();
  // Three spellings of an input path: the camera JPEG directly, the same file through the link,
  // and the RAW file with a "." in its path.
  for (const Case& c :
       {Case{rich_->jpeg_path.string(), "Refusing to write the output JPEG over the input JPEG: " + jpg},
        Case{(out / "link_to_camera.jpg").string(), "Refusing to write the output JPEG over the input JPEG: " + jpg},
        Case{(rich_->dng_path.parent_path() / "." / rich_->dng_path.filename()).string(),
             "Refusing to write the output JPEG over the input RAW file: " + raw}}) {
    SCOPED_TRACE(c.output_jpg);
    const ProgramRun run = run_pipeline(full_args(*rich_, out, "ultrahdr", {"--output-jpg", c.output_jpg}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("error: " + c.error + "\n"));
    // "failed" is the sole stage, so the refusal comes before decode_started; the two checks below
    // confirm that no intermediate file was written.
    EXPECT_EQ(progress_stages(run.err), std::vector<std::string>{"failed"});
    EXPECT_FALSE(fs::exists(out / "hdr_intent_rgbahalffloat.raw"));
    EXPECT_FALSE(fs::exists(out / "base_clean.jpg"));
  }
  // Compared once after the loop, which covers the three refused runs together.
  EXPECT_EQ(read_all(rich_->jpeg_path), jpeg_before);
}

}  // namespace
}  // namespace glintrove::pipeline
