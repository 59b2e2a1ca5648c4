// Runs the built ultrahdr_app as the pipeline does: encode, probe and decode, refusals, fidelity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "../test_scene.h"
#include "glintrove/common/files.h"
#include "glintrove/common/process.h"
#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/mpf.h"
#include "glintrove/testing/temp_dir.h"

namespace gainmap {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
namespace im = glintrove::imaging;
using glintrove::common::ProcessResult;

const fs::path FIXTURES = fs::path(GLINTROVE_FIXTURES_DIR) / "jpeg";

// An unreadable file comes back as an empty vector and not as an error.
// RoundTripReproducesTheIntent relies on its size check to notice that before it indexes the
// bytes.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  return glintrove::common::read_file_bytes(path).value_or(std::vector<std::uint8_t>{});
}

// Opening truncates an existing file, so a stem can be reused within a test. The stream closes on
// return, which flushes the data before the app is started on it.
void write_bytes(const fs::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Takes the arguments by value because it puts the program path in front; callers keep their
// vector for later runs and for args.back(). A process that cannot be run is recorded as a
// failure, and a default result lets the caller carry on.
ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), ULTRAHDR_APP_PATH);
  auto result = glintrove::common::run_process(args);
  EXPECT_TRUE(result.has_value());
  return result.value_or(ProcessResult{});
}

// Googletest builds a new fixture object for each test, so each has its own temporary directory
// and file stems need to be unique only within one test.
class UltraHdrApp : public ::testing::Test {
 protected:
  // Writes the scene's intent and base JPEG; returns the encode arguments of the pipeline's default path.
  std::vector<std::string> prepare(const testing::Scene& scene, const std::string& stem, int multi = 0, int scale = 2) {
    const fs::path hdr = dir_ / (stem + ".raw");
    const fs::path jpg = dir_ / (stem + "_base.jpg");
    // The size is in bytes, two per half. The file is bare samples with no header, so the app can
    // learn the dimensions only from -w and -h.
    write_bytes(hdr, scene.halves.data(), scene.halves.size() * 2);
    write_bytes(jpg, scene.base.data(), scene.base.size());
    // Positions matter to the tests: the base path must stay at index 5, and -z with the output
    // path must stay last, because callers read args.back() as the output. Add new options between
    // these. The -k and -K limits are linear factors, so 1.0 to 16.0 allows 0 to 4 stops, the
    // highest that RoundTripReproducesTheIntent asks for.
    return {"-m", "0",
            "-p", hdr.string(),
            "-i", jpg.string(),
            "-w", std::to_string(scene.width),
            "-h", std::to_string(scene.height),
            "-a", "4",
            "-c", "0",
            "-C", "0",
            "-t", "0",
            "-R", "1",
            "-M", std::to_string(multi),
            "-s", std::to_string(scale),
            "-Q", "85",
            "-D", "1",
            "-k", "1.0",
            "-K", "16.0",
            "-L", "700.0",
            "-z", (dir_ / (stem + ".jpg")).string()};
  }

  const glintrove::testing::TempDir temp_;
  // Must stay declared after temp_: members are initialised in declaration order, and this one
  // reads temp_.path().
  const fs::path dir_ = temp_.path();
};

TEST_F(UltraHdrApp, EncodesTheDefaultPathAndProbesIt) {
  const auto scene = testing::make_scene(256, 192, 3.0);
  const auto args = prepare(scene, "default");
  const auto encoded = run(args);
  ASSERT_EQ(encoded.exit_code, 0) << encoded.stderr_text;
  EXPECT_TRUE(encoded.stdout_text.empty());
  const fs::path out = args.back();

  const auto probe = run({"-m", "1", "-j", out.string(), "-P"});
  ASSERT_EQ(probe.exit_code, 0) << probe.stderr_text;
  std::vector<std::string> lines;
  std::string line;
  // Only text ended by a newline becomes a line. Whatever is left in `line` afterwards would be an
  // unterminated tail, so the check that it is empty proves the output ends with a newline.
  for (char c : probe.stdout_text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  EXPECT_TRUE(line.empty());
  // Two heading lines, the maximum boost and seven fixed values make ten. The assertion also
  // protects the indexing below.
  ASSERT_EQ(lines.size(), 10u) << probe.stdout_text;
  EXPECT_EQ(lines[0], "Ultra HDR Image: Yes ");
  EXPECT_EQ(lines[1], "GainMap Metadata: ");
  // A fatal check, since std::stod would throw on other text. The prefix with its trailing space
  // is 18 characters long, hence substr(18).
  ASSERT_TRUE(lines[2].starts_with("--maxContentBoost "));
  EXPECT_NEAR(std::stod(lines[2].substr(18)), 8.0, 0.4);  // the highlight peaks 3 stops over the SDR clip
  // These values follow from the options and not from the picture, so they are compared as exact
  // text. Probe prints linear factors: -k 1.0 gives 1, and the capacity is 700 / 203 = 3.44828
  // where the metadata holds its log2.
  const std::vector<std::string> rest = {"--minContentBoost 1",  "--gamma 1",          "--offsetSdr 1e-07",
                                         "--offsetHdr 1e-07",    "--hdrCapacityMin 1", "--hdrCapacityMax 3.44828",
                                         "--useBaseColorSpace 1"};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), rest);

  // The primary is the base JPEG's scan byte for byte; the gain map is a quarter-size grayscale JPEG.
  const auto file = read_bytes(out);
  const auto base = read_bytes(args[5]);
  EXPECT_EQ(im::parse_jpeg_structure(file).scan_data, im::parse_jpeg_structure(base).scan_data);
}

TEST_F(UltraHdrApp, ExiftoolReadsTheContainer) {
  if (!fs::exists("/usr/bin/exiftool")) GTEST_SKIP() << "exiftool not installed";
  const auto scene = testing::make_scene(256, 192, 2.0, true);
  for (int multi : {0, 1}) {
    SCOPED_TRACE(multi);
    const auto args = prepare(scene, "exif" + std::to_string(multi), multi);
    ASSERT_EQ(run(args).exit_code, 0);
    auto tool = glintrove::common::run_process({"/usr/bin/exiftool", "-j", "-G1", "-n", "-struct", args.back()});
    ASSERT_TRUE(tool.has_value() && tool->exit_code == 0);
    // With -j exiftool prints an array holding one object per file, so the single file is element
    // 0. -G1 puts the group in front of each key, -n turns off print conversion and -struct keeps
    // the container directory nested.
    const auto info = nlohmann::json::parse(tool->stdout_text).at(0);
    // dump() compares the JSON text, so the value has to appear as 1.0 and not as 1. The null
    // default makes a missing tag fail this comparison with the whole record printed, where at()
    // would throw.
    EXPECT_EQ(info.value("XMP-hdrgm:Version", nlohmann::json()).dump(), "1.0") << info.dump(1);
    const auto& directory = info.at("XMP-Container:Directory");
    ASSERT_EQ(directory.size(), 2u) << info.dump(1);
    EXPECT_EQ(directory[0].at("Item").at("Semantic"), "Primary");
    EXPECT_EQ(directory[0].at("Item").at("Mime"), "image/jpeg");
    EXPECT_EQ(directory[1].at("Item").at("Semantic"), "GainMap");
    EXPECT_EQ(directory[1].at("Item").at("Mime"), "image/jpeg");
    EXPECT_EQ(info.at("MPF0:NumberOfImages"), 2);
    const auto file_size = fs::file_size(args.back());
    const std::size_t gain_map_length = info.at("MPImage2:MPImageLength");
    const std::size_t gain_map_start = info.at("MPImage2:MPImageStart");
    // The XMP directory and the MPF index each state the gain map's length and must agree. The two
    // images also have to fill the file without a gap: with a primary of 50000 bytes and a map of
    // 8000, the map starts at 50000 and the file ends at 58000.
    EXPECT_EQ(directory[1].at("Item").at("Length"), gain_map_length);
    EXPECT_EQ(gain_map_start + gain_map_length, file_size);
    EXPECT_EQ(std::size_t{info.at("MPImage1:MPImageLength")}, gain_map_start);

    // The gain-map image as exiftool extracts it carries the hdrgm values.
    const fs::path map_path = dir_ / "map.jpg";
    auto extract =
        glintrove::common::run_process({"/usr/bin/exiftool", "-b", "-MPImage2", "-W", map_path.string(), args.back()});
    ASSERT_TRUE(extract.has_value() && extract->exit_code == 0);
    auto map_tool = glintrove::common::run_process({"/usr/bin/exiftool", "-j", "-G1", "-n", map_path.string()});
    ASSERT_TRUE(map_tool.has_value() && map_tool->exit_code == 0);
    const auto map_info = nlohmann::json::parse(map_tool->stdout_text).at(0);
    // The hdrgm values are in log2: the minimum is log2(1.0) = 0 from -k 1.0, and the 2-stop
    // highlight has to lift the maximum above 1.
    EXPECT_EQ(map_info.at("XMP-hdrgm:GainMapMin"), 0);
    EXPECT_GT(double{map_info.at("XMP-hdrgm:GainMapMax")}, 1.0);
    EXPECT_EQ(map_info.at("XMP-hdrgm:BaseRenditionIsHDR"), false);
    EXPECT_EQ(map_info.at("File:ColorComponents"), multi == 1 ? 3 : 1);
    // Both passes extract to the same path, and exiftool does not overwrite an existing output
    // file with -W. Without this the second pass could not write its own map.
    fs::remove(map_path);
  }
}

TEST_F(UltraHdrApp, EncodesImagesWiderThan8192) {
  // Just past 8192 in width, while 16 rows keep the intent to 8200 * 16 * 8 = 1049600 bytes.
  const auto scene = testing::make_scene(8200, 16, 2.0);
  const auto args = prepare(scene, "wide");
  const auto encoded = run(args);
  ASSERT_EQ(encoded.exit_code, 0) << encoded.stderr_text;
  EXPECT_EQ(run({"-m", "1", "-j", args.back(), "-P"}).exit_code, 0);
}

TEST_F(UltraHdrApp, EncodesBasesWithUncommonChromaSampling) {
  // 4:4:0 and 4:1:1 bases: the scan is carried over byte for byte and the gain map still decodes.
  for (const auto& [sampling, h, v] :
       {std::tuple{im::ChromaSubsampling::s440, 1, 2}, std::tuple{im::ChromaSubsampling::s411, 4, 1}}) {
    SCOPED_TRACE(h * 10 + v);
    auto scene = testing::make_scene(240, 160, 2.0);
    const auto decoded = im::decode_jpeg(scene.base);
    // Re-encodes the scene's own decoded pixels, so the base still matches the intent and only the
    // chroma layout changes.
    scene.base = im::encode_jpeg(decoded.rgb, {.quality = 90, .subsampling = sampling, .write_jfif = true});
    const auto header = im::read_jpeg_header(scene.base);
    // Confirms that the codec really produced the requested sampling; otherwise the rest would
    // pass without covering the uncommon layout.
    ASSERT_EQ(header.h_sampling, h);
    ASSERT_EQ(header.v_sampling, v);
    const auto args = prepare(scene, "sampling" + std::to_string(h) + std::to_string(v));
    const auto encoded = run(args);
    ASSERT_EQ(encoded.exit_code, 0) << encoded.stderr_text;
    EXPECT_EQ(run({"-m", "1", "-j", args.back(), "-P"}).exit_code, 0);
    const auto output = read_bytes(args.back());
    const auto base_scan = im::parse_jpeg_structure(scene.base).scan_data;
    EXPECT_EQ(im::parse_jpeg_structure(output).scan_data, base_scan);
  }
}

TEST_F(UltraHdrApp, OutputIsDeterministic) {
  const auto scene = testing::make_scene(200, 150, 2.5);
  auto args = prepare(scene, "det");
  ASSERT_EQ(run(args).exit_code, 0);
  const auto first = read_bytes(args.back());
  // Only the output name changes between the runs, so equal bytes also show that the name does not
  // reach the file's contents.
  args.back() = (dir_ / "det2.jpg").string();
  ASSERT_EQ(run(args).exit_code, 0);
  EXPECT_EQ(first, read_bytes(args.back()));
}

// Box means of an RGB float image over s x s blocks.
std::vector<double> box_means(const std::vector<float>& rgb, int width, int height, int s) {
  const int mw = width / s, mh = height / s;
  std::vector<double> out(static_cast<std::size_t>(mw) * mh * 3);
  for (int y = 0; y < mh * s; ++y) {
    for (int x = 0; x < mw * s; ++x) {
      for (int c = 0; c < 3; ++c) {
        out[(static_cast<std::size_t>(y / s) * mw + x / s) * 3 + c] +=
            rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] / static_cast<double>(s * s);
      }
    }
  }
  return out;
}

// Takes a copy because nth_element reorders it. The index is rounded down with no interpolation:
// 3072 values at p = 0.05 give 0.05 * 3071 = 153.55, so element 153 in sorted order. `v` must not
// be empty, and p must lie between 0 and 1.
double percentile(std::vector<double> v, double p) {
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

TEST_F(UltraHdrApp, RoundTripReproducesTheIntent) {
  for (int multi : {0, 1}) {
    for (int scale : {1, 2, 4}) {
      for (int stops : {1, 2, 3, 4}) {
        const bool colored = multi == 1 && stops % 2 == 0;  // three-channel maps also carry warm highlights
        SCOPED_TRACE("M " + std::to_string(multi) + " s " + std::to_string(scale) + " stops " + std::to_string(stops) +
                     (colored ? " warm" : ""));
        const auto scene = testing::make_scene(256, 192, stops, colored);
        // All 24 combinations reuse the stem "rt" and overwrite its files. The fatal exit-code
        // checks keep a failed run from being judged on the previous combination's output.
        const auto args = prepare(scene, "rt", multi, scale);
        const auto encoded = run(args);
        ASSERT_EQ(encoded.exit_code, 0) << encoded.stderr_text;
        const fs::path decoded_path = dir_ / "rt_decoded.raw";
        const auto decoded = run({"-m", "1", "-j", args.back(), "-z", decoded_path.string()});
        ASSERT_EQ(decoded.exit_code, 0) << decoded.stderr_text;
        const auto raw = read_bytes(decoded_path);
        // Four halves of 2 bytes per pixel make 393216 bytes. This must hold before the loop below
        // indexes `raw`.
        ASSERT_EQ(raw.size(), static_cast<std::size_t>(256 * 192 * 8));
        std::vector<float> hdr(std::size_t{256} * 192 * 3);
        for (std::size_t i = 0; i < std::size_t{256} * 192; ++i) {
          for (std::size_t c = 0; c < 3; ++c) {
            // Little-endian halves, low byte first: bytes 00 3C give 0x3C00, which is 1.0. Pixel
            // 1, channel 2 starts at byte (4 + 2) * 2 = 12. Alpha is skipped.
            const std::size_t at = (i * 4 + c) * 2;
            hdr[i * 3 + c] = im::half_to_float(static_cast<std::uint16_t>(raw[at] | raw[at + 1] << 8));
          }
        }
        // A one-channel map carries luminance: compare luminance. A three-channel map: every channel.
        const auto got = box_means(hdr, 256, 192, scale);
        const auto want = box_means(scene.linear, 256, 192, scale);
        std::vector<double> ratios;
        double peak = 0.0;
        for (std::size_t i = 0; i < got.size(); i += 3) {
          if (multi == 1) {
            for (std::size_t c = 0; c < 3; ++c) ratios.push_back(got[i + c] / want[i + c]);
          } else {
            // The Rec. 709 luminance weights, which add up to 1. A one-channel map applies the
            // same gain to R, G and B, so single channels may drift while luminance should hold.
            const auto luminance = [](const std::vector<double>& v, std::size_t at) {
              return 0.2126 * v[at] + 0.7152 * v[at + 1] + 0.0722 * v[at + 2];
            };
            ratios.push_back(luminance(got, i) / luminance(want, i));
          }
          peak = std::max({peak, got[i], got[i + 1], got[i + 2]});
        }
        const double median = percentile(ratios, 0.5), p5 = percentile(ratios, 0.05), p95 = percentile(ratios, 0.95);
        // Stores the spread in the test report on passing runs too, which shows how close each
        // combination comes to the limits below.
        RecordProperty("ratio_" + std::to_string(multi) + std::to_string(scale) + std::to_string(stops),
                       std::to_string(p5) + " " + std::to_string(median) + " " + std::to_string(p95));
        EXPECT_NEAR(median, 1.0, 0.01);
        EXPECT_GE(p5, 0.97);
        EXPECT_LE(p95, 1.03);
        // For 1 stop the bound is 2 * 0.8 = 1.6 and for 4 stops 16 * 0.8 = 12.8, both above SDR
        // white at 1. The ratios alone could miss a lost highlight, as it may cover less than 5%
        // of the blocks.
        EXPECT_GT(peak, std::exp2(stops) * 0.8);  // the highlight is there, not clipped at SDR white
      }
    }
  }
}

TEST_F(UltraHdrApp, RefusesBadInputsAndWritesNothing) {
  const auto scene = testing::make_scene(64, 48, 1.0);
  const auto args = prepare(scene, "ok");
  const fs::path short_hdr = dir_ / "short.raw";
  // Eight bytes are one RGBA pixel, so the file has 24568 of the 64 * 48 * 8 = 24576 bytes needed.
  write_bytes(short_hdr, scene.halves.data(), scene.halves.size() * 2 - 8);
  const fs::path not_jpeg = dir_ / "not.jpg";
  write_bytes(not_jpeg, "GIF89a", 6);
  // Works on a copy of `args` and overwrites the value after each named option. A new option goes
  // in before the final -z pair, so the output path stays last.
  const auto with = [&](const std::vector<std::pair<std::string, std::string>>& changes) {
    auto a = args;
    for (const auto& [option, value] : changes) {
      const auto it = std::find(a.begin(), a.end(), option);
      if (it == a.end()) {
        a.insert(a.end() - 2, {option, value});
      } else {
        *(it + 1) = value;
      }
    }
    return a;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  };
  // Each message names the check that has to fire. With -w 32 the intent holds twice the bytes
  // needed, yet the mismatch with the base is what must be reported.
  const Case cases[] = {
      {"missing intent", with({{"-p", (dir_ / "absent.raw").string()}}), "cannot open HDR intent file"},
      {"short intent", with({{"-p", short_hdr.string()}}), "RGBA half floats need 24576 bytes"},
      {"size differs from the base", with({{"-w", "32"}, {"-h", "48"}}), "base JPEG is 64 x 48"},
      {"base is not a JPEG", with({{"-i", not_jpeg.string()}}), "not a usable JPEG"},
      {"missing base", with({{"-i", (dir_ / "absent.jpg").string()}}), "not a readable file"},
      {"-L below 203", with({{"-L", "100.0"}}), "-L"},
      {"-L exactly 203", with({{"-L", "203.0"}}), "-L"},
      {"-k not finite", with({{"-k", "nan"}}), "min content boost (-k)"},
      {"-K infinite", with({{"-K", "inf"}}), "max content boost (-K)"},
      {"-k above -K", with({{"-k", "8.0"}, {"-K", "4.0"}}), "is above max content boost"},
      {"-k not a number", with({{"-k", "one"}}), "-k needs a number"},
      {"other input format", with({{"-a", "5"}}), "-a 5 is not supported"},
      {"other primaries", with({{"-c", "1"}}), "-c 1 is not supported"},
      {"scale 0", with({{"-s", "0"}}), "gain-map scale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.stdout_text.empty());
    EXPECT_THAT(r.stderr_text, HasSubstr(c.message));
    // Exactly one newline means a single-line message, without the usage text that an unknown
    // option brings.
    EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1) << r.stderr_text;
    // No case changes -z, so this one path covers them all. It works only while no successful run
    // has come before it.
    EXPECT_FALSE(fs::exists(args.back()));
  }
  // An unknown option prints the usage text.
  auto unknown = args;
  // Goes in after the "-m", "0" pair, so that no option is split from its value and the output
  // path stays last.
  unknown.insert(unknown.begin() + 2, {"-x", "1"});
  const auto r = run(unknown);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_THAT(r.stderr_text, HasSubstr("unknown option -x"));
  EXPECT_THAT(r.stderr_text, HasSubstr("Usage: ultrahdr_app"));
  EXPECT_FALSE(fs::exists(args.back()));
  // -k above the content maximum clamps instead of writing a file decoders reject.
  ASSERT_EQ(run(with({{"-k", "12.0"}})).exit_code, 0);
  EXPECT_EQ(run({"-m", "1", "-j", args.back(), "-P"}).exit_code, 0);
}

TEST_F(UltraHdrApp, ProbeRefusesFilesThatAreNoGainMapJpeg) {
  // Each file has to fail for its own reason, so a general refusal would not pass. An MPO, for
  // instance, does hold further images but no gain-map metadata. The last path is never created,
  // and its message must name the file.
  const std::pair<fs::path, const char*> cases[] = {
      {FIXTURES / "ultrahdr.jpg", "beyond the end of the file"},
      {FIXTURES / "testorig.jpg", "no gain-map image"},
      {FIXTURES / "frozenpond.mpo", "no gain-map metadata"},
      {dir_ / "missing.jpg", "missing.jpg"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path.string());
    const auto r = run({"-m", "1", "-j", path.string(), "-P"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(r.stdout_text.empty());
    EXPECT_THAT(r.stderr_text, HasSubstr(reason));
    EXPECT_EQ(std::count(r.stderr_text.begin(), r.stderr_text.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace gainmap
