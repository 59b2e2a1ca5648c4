// The built glintrove-hdr-pipeline program on generated and real RAW + JPEG pairs: command-line refusals,
// failure output, and the decode stage's report and raw dump.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "glintrove/common/process.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/srgb.h"
#include "glintrove/pipeline/decode.h"
#include "glintrove/testing/temp_dir.h"

namespace glintrove::pipeline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;
using nlohmann::json;

// Comes from a macro set at build time; only the real camera test reads from it, the others write
// their inputs into their own temporary directory.
const fs::path FIXTURES = fs::path(GLINTROVE_FIXTURES_DIR);

// Standard output and standard error are kept apart because the tests hold them to different
// rules: the report goes to the first, while progress, warnings and errors go to the second.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Takes the arguments by value because it puts the program path in front of them. When run_process
// returns no result, its error text is thrown, which fails the calling test at once instead of
// handing it a default status of -1 to compare.
ProgramRun run_pipeline(std::vector<std::string> args) {
  args.insert(args.begin(), PIPELINE_PATH);
  const auto result = common::run_process(args);
  if (!result) throw std::runtime_error(result.error());
  return {result->exit_code, result->stdout_text, result->stderr_text};
}

// getline drops the newline and adds no empty line for a final one, so "a\nb\n" gives {"a", "b"}
// and back() is the last line printed. Empty text gives an empty vector, on which back() must not
// be called.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Picks the progress lines out of mixed error output, in the order written. A progress line that
// is not valid JSON makes the parser throw, so a malformed line fails the test without a check of
// its own.
std::vector<json> progress_lines(const std::string& err) {
  std::vector<json> lines;
  for (const auto& line : lines_of(err)) {
    // rfind with position 0 can match only at the start of the line, so a later "progress:" inside
    // a message does not count. The prefix is 9 characters long, hence substr(9).
    if (line.rfind("progress:", 0) == 0) lines.push_back(json::parse(line.substr(9)));
  }
  return lines;
}

// Gives bare names from all levels, directories included, so a left-over subfolder shows up as
// well as a file. A missing directory gives the same empty list as an empty one.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order; sorting lets callers compare the result with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// The base plan that the generated pairs start from; callers change single fields on their own
// copy. The four margins all differ, so a crop with two sides mixed up does not pass by symmetry.
fixturegen::FixturePlan small_spec() {
  fixturegen::FixturePlan pair_plan;
  pair_plan.raw_width = 320;
  pair_plan.raw_height = 240;
  pair_plan.margins = {6, 4, 10, 8};
  return pair_plan;
}

TEST(PipelineProgram, InvalidCommandLinesExitTwoWithUsageAndNoWork) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  const std::string out = (dir / "out").string();
  const struct {
    std::vector<std::string> args;
    // A fragment looked for in the last line of the error output, not the whole message.
    const char* error;
  } cases[] = {
      {{"--jpg", "a.jpg", "--output-dir", out}, "one of the arguments --raw --dng is required"},
      {{"--raw", "a.dng", "--dng", "a.dng", "--jpg", "a.jpg", "--output-dir", out}, "not allowed with argument --raw"},
      {{"--raw", "a.dng", "--output-dir", out}, "the following arguments are required: --jpg"},
      {{"--raw", "a", "--jpg", "b", "--single-channel-gainmap", "--multi-channel-gainmap", "--progress"},
       "not allowed with argument --single-channel-gainmap"},
      {{"--raw", "a", "--jpg", "b", "--frobnicate", "--progress"}, "unrecognized arguments: --frobnicate"},
      {{"--raw", "a", "--jpg", "b", "--output-flavor", "jpeg-xl"}, "invalid choice: 'jpeg-xl'"},
      {{"--raw", "a", "--jpg", "b", "--strength", "lots", "--progress"}, "invalid number value: 'lots'"},
      {{"--raw", "a", "--jpg", "b", "--gainmap-quality", "high"}, "invalid integer value: 'high'"},
      {{"--raw", "a", "--jpg", "b", "--profile", "extreme"}, "invalid choice: 'extreme'"},
  };
  // The input names in these cases are files the test never creates, so status 2 also shows that
  // the arguments are judged before a missing input is noticed, which would give status 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ProgramRun run = run_pipeline(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_THAT(run.err, StartsWith("usage: glintrove-hdr-pipeline"));
    const std::string last = lines_of(run.err).back();
    EXPECT_THAT(last, StartsWith("glintrove-hdr-pipeline: error: "));
    EXPECT_THAT(last, HasSubstr(c.error));
    // Several cases pass --progress, so this shows that a refused command line writes no progress
    // even when asked to.
    EXPECT_THAT(run.err, Not(HasSubstr("progress:")));
  }
  // The first three cases name this directory as their output directory, so its absence shows that
  // they were refused before it was made.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// These command lines parse, so they end with status 1 rather than 2. A strength of 1.5 is a
// number and fails only on its range, whereas "lots" in the test above is not a number and is a
// usage error.
TEST(PipelineProgram, PipelineFailuresGiveTheFailedLineAndErrorLine) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  const auto truth = fixturegen::write_fixture_pair(dir, "pair", small_spec());
  // Neither the folder nor the file exists. The two bytes C3 A9 are "é" in UTF-8, which puts a
  // non-ASCII character into the failure message.
  const fs::path missing = dir / "caf\xc3\xa9" / "missing.dng";
  const std::string out = (dir / "out").string();
  const struct {
    std::vector<std::string> args;
    // The stages expected on the progress lines, in order. The first three cases fail before
    // decoding begins; the Apple RAW case gets as far as "decode_started", and its message holds
    // only where the tests do not run on macOS.
    std::vector<std::string> stages;
    std::string message;
  } cases[] = {
      {{"--raw", missing.string(), "--jpg", truth.jpeg_path.string(), "--output-dir", out},
       {"failed"},
       "RAW file not found: " + missing.string()},
      {{"--raw", truth.dng_path.string(), "--jpg", (dir / "none.jpg").string(), "--output-dir", out},
       {"failed"},
       "JPEG file not found: " + (dir / "none.jpg").string()},
      {{"--raw", truth.dng_path.string(), "--jpg", truth.jpeg_path.string(), "--output-dir", out, "--strength", "1.5"},
       {"failed"},
       "--strength must be between -0.25 and 1.0, got 1.5."},
      {{"--raw", truth.dng_path.string(), "--jpg", truth.jpeg_path.string(), "--output-dir", out, "--raw-source",
        "apple-raw", "--apple-raw-helper", "/bin/true"},
       {"decode_started", "failed"},
       "Apple RAW decode requested but this is not macOS."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = c.args;
    args.emplace_back("--json");
    args.emplace_back("--progress");
    const ProgramRun run = run_pipeline(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.empty());
    const auto progress = progress_lines(run.err);
    // Must end the test on a mismatch, since the loop below indexes c.stages by the progress count
    // and back() needs at least one line.
    ASSERT_EQ(progress.size(), c.stages.size()) << run.err;
    for (std::size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i]["stage"], c.stages[i]);
    EXPECT_EQ(progress.back()["status"], "error");
    // Parsing has already turned the escaped "é" back into its UTF-8 bytes, so the message
    // compares equal to the plain path text.
    EXPECT_EQ(progress.back()["message"], c.message);
    EXPECT_EQ(lines_of(run.err).back(), "error: " + c.message);
    // Progress lines are pure ASCII: the "é" of a path is escaped there and only there.
    for (const auto& line : lines_of(run.err)) {
      if (line.rfind("progress:", 0) == 0) {
        for (const char ch : line) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
      }
    }
  }
  EXPECT_TRUE(files_in(dir / "out").empty());

  // Without --progress no progress line is written, also on failure.
  const ProgramRun quiet =
      run_pipeline({"--raw", missing.string(), "--jpg", truth.jpeg_path.string(), "--output-dir", out});
  EXPECT_EQ(quiet.status, 1);
  // Compares the whole error output, so one extra line of any kind would fail here.
  EXPECT_EQ(quiet.err, "error: RAW file not found: " + missing.string() + "\n");
}

// The file exists, so it passes the "not found" check and fails only when LibRaw tries to read it.
// Such a failure must stay distinct from the planned ones, which end with status 1, a "failed"
// progress line and an "error: " line.
TEST(PipelineProgram, UnreadableRawIsAnUnexpectedFailureWithoutTheFailedLine) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  const auto truth = fixturegen::write_fixture_pair(dir, "pair", small_spec());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program opens it.
  std::ofstream(dir / "broken.dng") << "this is no RAW file";
  const ProgramRun run = run_pipeline({"--raw", (dir / "broken.dng").string(), "--jpg", truth.jpeg_path.string(),
                                       "--output-dir", (dir / "out").string(), "--progress", "--json"});
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.status, 1);
  EXPECT_TRUE(run.out.empty());
  // --progress is on in this run, so the missing stage is not just the result of silence. The
  // quotes restrict the match to a JSON string.
  EXPECT_THAT(run.err, Not(HasSubstr("\"failed\"")));
  EXPECT_THAT(run.err, Not(HasSubstr("error: ")));
  EXPECT_THAT(run.err, HasSubstr("LibRaw"));
}

// One generated pair with the alignment method and the warnings the report must give. The warnings
// are compared as a whole list, so their order counts and an empty list means that none may
// appear.
struct DecodeCase {
  const char* name;
  fixturegen::FixturePlan pair_plan;
  const char* method;
  std::vector<std::string> expected_warnings;
};

std::vector<DecodeCase> decode_cases() {
  std::vector<DecodeCase> cases;
  {
    DecodeCase c{"content", small_spec(), "content_aligned_crop", {}};
    c.pair_plan.baseline_exposure = 0.5;
    c.pair_plan.baseline_exposure_offset = -0.25;
    cases.push_back(c);
  }
  {
    // With exact crop tags in the DNG, the crop is expected to come from them, not from the
    // content search the other cases end in.
    DecodeCase c{"default_crop", small_spec(), "dng_default_crop", {}};
    c.pair_plan.default_crop = fixturegen::CropTagMode::exact;
    c.pair_plan.dng_kind = fixturegen::DngKind::linear_raw;
    cases.push_back(c);
  }
  {
    // LibRaw renders only the active area, so the tag's rectangle never fits inside the rendering as a
    // crop; with a default crop one pixel off as well, the content search decides.
    DecodeCase c{"active_area", small_spec(), "content_aligned_crop", {}};
    c.pair_plan.active_area = fixturegen::ActiveAreaMode::exact;
    c.pair_plan.default_crop = fixturegen::CropTagMode::size_off_by_one;
    cases.push_back(c);
  }
  {
    DecodeCase c{"raw_turned_6",
                 small_spec(),
                 "content_aligned_crop",
                 {"Applied RAW orientation tag 6 to match the JPEG raster orientation."}};
    c.pair_plan.raw_orientation = 6;
    c.pair_plan.exposure_difference_ev = -2.0;
    c.pair_plan.baseline_exposure = std::nullopt;
    // Inserted at the front because the report gives the warning about the missing exposure ahead
    // of the one about orientation.
    c.expected_warnings.insert(c.expected_warnings.begin(),
                               "BaselineExposure not available in source RAW metadata; using 0.0.");
    cases.push_back(c);
  }
  {
    // Both files carry the same tag, so their stored rasters already lie the same way and no
    // orientation warning is expected.
    DecodeCase c{"both_turned_6", small_spec(), "content_aligned_crop", {}};
    c.pair_plan.raw_orientation = 6;
    c.pair_plan.jpeg_orientation = 6;
    cases.push_back(c);
  }
  {
    // An upright RAW (tag 1) beside a JPEG stored on its side (tag 6): no RAW tag can fit the rendering onto
    // the JPEG's raster; the rendering turned into the JPEG's stored orientation can.
    DecodeCase c{"upright_raw_turned_jpeg_6",
                 small_spec(),
                 "content_aligned_crop",
                 {"Applied inverse JPEG orientation tag 6 to the RAW rendering to match the JPEG raster orientation."}};
    c.pair_plan.raw_orientation = 1;
    c.pair_plan.jpeg_orientation = 6;
    cases.push_back(c);
  }
  {
    // Tag 2 is a left-right mirror. Unlike the quarter turn of tag 6 it leaves width and height as
    // they are, so the sizes alone cannot reveal that it has to be applied.
    DecodeCase c{"raw_mirrored_2",
                 small_spec(),
                 "content_aligned_crop",
                 {"Applied RAW orientation tag 2 to match the JPEG raster orientation."}};
    c.pair_plan.raw_orientation = 2;
    cases.push_back(c);
  }
  return cases;
}

TEST(PipelineDecodeStage, FindsTheFixtureOffsetAndExposure) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    const glintrove::testing::TempDir temp;
    const fs::path& dir = temp.path();
    const auto truth = fixturegen::write_fixture_pair(dir / "in", "pair", c.pair_plan);
    const fs::path out = dir / "out";
    const ProgramRun run = run_pipeline({"--raw", truth.dng_path.string(), "--jpg", truth.jpeg_path.string(),
                                         "--output-dir", out.string(), "--json", "--progress", "--strength", "0.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out);
    // Plain json sorts its keys; ordered_json keeps them as written, which is what lets this check
    // that "stage" comes first.
    EXPECT_EQ(nlohmann::ordered_json::parse(run.out).begin().key(), "stage");
    EXPECT_EQ(report["stage"], "decode");
    EXPECT_EQ(report["alignment_method"], c.method);
    EXPECT_EQ(report["alignment_crop_left"], truth.aligned_crop_left);
    EXPECT_EQ(report["alignment_crop_top"], truth.aligned_crop_top);
    EXPECT_EQ(report["raw_decode_width"], truth.aligned_width);
    EXPECT_EQ(report["raw_decode_height"], truth.aligned_height);
    EXPECT_EQ(report["width"], truth.jpeg_width);
    EXPECT_EQ(report["height"], truth.jpeg_height);
    // A tolerance of 0.05 stops allows about 3.5 percent in linear exposure, since 2^0.05 is about
    // 1.035.
    EXPECT_NEAR(report["midtone_offset_ev"].get<double>(), truth.expected_midtone_offset_ev, 0.05);
    EXPECT_EQ(report["profile_name"], "punchy");
    // Strength acts in stops on top of the matched exposure: at 0.5 the scale grows by 2^0.5,
    // about 1.414.
    EXPECT_DOUBLE_EQ(report["effective_exposure_scale"].get<double>(),
                     report["final_exposure_scale"].get<double>() * std::exp2(0.5));
    EXPECT_EQ(report["warnings"].get<std::vector<std::string>>(), c.expected_warnings);
    EXPECT_TRUE(report["packed_channel_min"][0].is_number_integer());
    // Each pixel takes 4 bytes: three 10-bit colour channels and 2 bits of alpha make 32 bits.
    EXPECT_EQ(report["output_size_bytes"], truth.jpeg_width * truth.jpeg_height * 4);

    // Only the raw dump is left, of the reported size; the stage ends with hdr_raw_written, "done".
    EXPECT_EQ(files_in(out), std::vector<std::string>{"hdr_intent_rgba1010102.raw"});
    EXPECT_EQ(fs::file_size(out / "hdr_intent_rgba1010102.raw"), report["output_size_bytes"].get<std::uintmax_t>());
    EXPECT_EQ(report["output_raw_path"], (out / "hdr_intent_rgba1010102.raw").string());
    const auto progress = progress_lines(run.err);
    ASSERT_EQ(progress.size(), 3U) << run.err;
    EXPECT_EQ(progress[0]["stage"], "decode_started");
    EXPECT_EQ(progress[1]["stage"], "normalization_done");
    EXPECT_EQ(progress[2]["stage"], "hdr_raw_written");
    EXPECT_EQ(progress[2]["status"], "done");
  }
}

TEST(PipelineDecodeStage, BlackJpegGivesNullScoreAndFallbackInTextAndJson) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  fixturegen::FixturePlan pair_plan = small_spec();
  pair_plan.jpeg_content = fixturegen::JpegContent::black;
  const auto truth = fixturegen::write_fixture_pair(dir / "caf\xc3\xa9", "pair", pair_plan);
  // Neither parent folder exists beforehand, so the program has to create both to write the dump
  // here.
  const fs::path raw_out = dir / "nested" / "deeper" / "intent.raw";
  const ProgramRun run =
      run_pipeline({"--dng", truth.dng_path.string(), "--jpg", truth.jpeg_path.string(), "--output-raw",
                    raw_out.string(), "--output-dir", (dir / "out").string(), "--json", "--verbose"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char ch : run.out) ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << "report is not pure ASCII";
  EXPECT_THAT(run.out, HasSubstr("caf\\u00e9"));
  // Matched against the text rather than the parsed report, so the two-space indent and the
  // literal null are checked too.
  EXPECT_THAT(run.out, HasSubstr("  \"alignment_score\": null,\n"));
  const json report = json::parse(run.out);
  EXPECT_EQ(report["midtone_sample_count"], 0);
  EXPECT_EQ(report["midtone_offset_ev"], 0.0);
  // With no valid midtone samples the offset stays 0, which leaves the baseline scale as the final
  // one.
  EXPECT_EQ(report["final_exposure_scale"], report["baseline_exposure_scale"]);
  EXPECT_EQ(report["packed_channel_max"], json::array({0, 0, 0}));
  EXPECT_TRUE(fs::exists(raw_out));
  EXPECT_EQ(report["output_raw_path"], raw_out.string());
  const std::string fallback =
      "Midtone normalization could not find valid samples; falling back to BaselineExposure-only scaling.";
  EXPECT_NE(std::find(report["warnings"].begin(), report["warnings"].end(), fallback), report["warnings"].end());
  EXPECT_THAT(run.err, HasSubstr("warning: " + fallback + "\n"));

  // The same pair without --json gives the readable report, and without --strength it shows the
  // default of 1.000.
  const ProgramRun text = run_pipeline(
      {"--raw", truth.dng_path.string(), "--jpg", truth.jpeg_path.string(), "--output-dir", (dir / "out").string()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out,
              StartsWith("Decode complete\n  HDR format: rgba1010102\n  Profile: aggressive\n  Strength: 1.000\n"));
  EXPECT_THAT(text.out, HasSubstr("  Warnings:\n    - " + fallback + "\n"));
  EXPECT_TRUE(text.err.empty()) << text.err;  // no --verbose, no --progress
}

// The real camera DNG has no camera JPEG; its partner is made from LibRaw's own rendering, cut by a margin.
TEST(PipelineDecodeStage, RealCameraDngWithUndefinedBaselineExposure) {
  const glintrove::testing::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path raw = FIXTURES / "raw" / "canon550d_magiclantern_colorchart.dng";
  // The partner JPEG is cut from this rendering, so the right alignment is known exactly: the crop
  // must start at LEFT and TOP.
  const imaging::RasterU16 rendering = decode_dng_to_linear_rgb16(raw);
  constexpr int LEFT = 20;
  constexpr int TOP = 12;
  const std::size_t width = rendering.width() - 40;
  // Of the 30 rows dropped, 12 are at the top and 18 at the bottom, so a crop that was merely
  // centred would start at row 15 and fail. The 40 columns split evenly, 20 on each side.
  const std::size_t height = rendering.height() - 30;
  imaging::RasterU8 sooc(height, width, 3);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t ch = 0; ch < 3; ++ch) {
        // Two stops brighter than the RAW rendering, clipped, in sRGB.
        const float linear = std::min(1.0F, 4.0F * rendering.at(y + TOP, x + LEFT, ch) / 65535.0F);
        // A RAW value of 8192 becomes 0.5 after the fourfold gain and is stored as 188; values
        // from 16384 up are clipped to 1.0 and stored as 255, so the result fits in 8 bits.
        sooc.at(y, x, ch) = static_cast<std::uint8_t>(std::lround(imaging::linear_to_srgb(linear) * 255.0F));
      }
    }
  }
  imaging::JpegEncodeOptions options;
  options.quality = 95;
  const auto bytes = imaging::encode_jpeg(sooc, options);
  std::ofstream(dir / "chart.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  const ProgramRun run = run_pipeline(
      {"--raw", raw.string(), "--jpg", (dir / "chart.jpg").string(), "--output-dir", (dir / "out").string(), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  EXPECT_EQ(report["baseline_exposure"], 0.0);
  EXPECT_EQ(report["baseline_exposure_scale"], 1.0);
  EXPECT_EQ(report["raw_decode_width"], 1734);
  EXPECT_EQ(report["raw_decode_height"], 1156);
  EXPECT_EQ(report["unique_camera_model"], "Canon EOS Kiss X4");
  EXPECT_EQ(report["alignment_crop_left"], LEFT);
  EXPECT_EQ(report["alignment_crop_top"], TOP);
  // The JPEG was made four times brighter, and the offset is measured from the JPEG to the RAW
  // rendering: log2(1/4) is -2.
  EXPECT_NEAR(report["midtone_offset_ev"].get<double>(), -2.0, 0.05);
  // The exposure is taken as 0.0 here without the warning that the "raw_turned_6" case expects.
  EXPECT_TRUE(report["warnings"].empty()) << report["warnings"];
}

}  // namespace
}  // namespace glintrove::pipeline
