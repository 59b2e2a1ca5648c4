// The built glintrove-hdr-pipeline program on odd but real files: cut-short and empty inputs, camera JPEGs in
// every layout editors and cameras write, DNGs whose tags lie, a huge chain of APP segments, and a camera
// JPEG that already carries a gain map. Each run either makes a whole output or fails with a readable text;
// it never crashes, never leaves a partial file and never changes an input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../crafted_jpegs.h"
#include "glintrove/common/digest.h"
#include "glintrove/common/process.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"
#include "glintrove/imaging/mpf.h"
#include "glintrove/pipeline/flavors.h"
#include "glintrove/pipeline/validate.h"

namespace glintrove::pipeline {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::read_all;
using testing::write_all;

// Writes `value` into every entry with `tag` in IFD0 and its SubIFDs of a TIFF-based file (a SHORT or LONG
// entry with one value); returns how many entries were changed.
int patch_tiff_tag(Bytes& tiff, std::uint16_t tag, std::uint32_t value) {
  const bool be = tiff.at(0) == 'M';
  const auto u16 = [&](std::size_t at) -> std::uint32_t {
    return be ? (tiff.at(at) << 8) | tiff.at(at + 1) : tiff.at(at) | (tiff.at(at + 1) << 8);
  };
  const auto u32 = [&](std::size_t at) -> std::uint32_t {
    return be ? (u16(at) << 16) | u16(at + 2) : u16(at) | (u16(at + 2) << 16);
  };
  int changed = 0;
  std::vector<std::uint32_t> ifds{u32(4)};
  for (std::size_t i = 0; i < ifds.size(); ++i) {
    const std::uint32_t ifd = ifds[i];
    for (std::uint32_t e = 0, count = u16(ifd); e < count; ++e) {
      const std::size_t entry = ifd + 2 + e * 12;
      const std::uint32_t entry_tag = u16(entry), type = u16(entry + 2), n = u32(entry + 4);
      if (entry_tag == 330 && type == 4 && n == 1) ifds.push_back(u32(entry + 8));  // SubIFDs
      if (entry_tag != tag || n != 1) continue;
      Bytes field;
      if (type == 3) {
        testing::put16(field, be, value);
      } else if (type == 4) {
        testing::put32(field, be, value);
      } else {
        continue;
      }
      std::copy(field.begin(), field.end(), tiff.begin() + static_cast<std::ptrdiff_t>(entry + 8));
      ++changed;
    }
  }
  return changed;
}

// The camera JPEG decoded and written again in another layout, with the camera's metadata segments (EXIF
// first) ahead of the new file's own.
Bytes reencoded(const Bytes& camera, const imaging::JpegEncodeOptions& options) {
  const imaging::JpegStructure original = imaging::parse_jpeg_structure(camera);
  imaging::JpegStructure fresh =
      imaging::parse_jpeg_structure(imaging::encode_jpeg(imaging::decode_jpeg(camera).rgb, options));
  imaging::JpegStructure out;
  for (const auto& s : original.segments) {
    if (s.marker() >= imaging::marker::APP1 && s.marker() <= imaging::marker::APP13) out.segments.push_back(s);
  }
  for (auto& s : fresh.segments) out.segments.push_back(std::move(s));
  out.scan_data = std::move(fresh.scan_data);
  return out.serialize();
}

imaging::JpegEncodeOptions encoding(imaging::ChromaSubsampling subsampling) {
  imaging::JpegEncodeOptions options;
  options.quality = 92;
  options.subsampling = subsampling;
  return options;
}

// `count` APP15 segments of the largest size after the camera's own segments.
Bytes with_app_chain(const Bytes& camera, std::size_t count) {
  imaging::JpegStructure structure = imaging::parse_jpeg_structure(camera);
  const Bytes payload(65533, 0x5A);
  const auto filler = imaging::make_segment(imaging::marker::APP15, payload);
  structure.segments.insert(structure.segments.begin() + 1, count, filler);
  return structure.serialize();
}

class HostileFiles : public ::testing::Test {
 protected:
  static inline std::unique_ptr<testing::TempDir> dir_;
  static inline fixturegen::FixtureTruth pair_;

  static void SetUpTestSuite() {
    dir_ = std::make_unique<testing::TempDir>();
    const fixturegen::FixturePlan plan;
    pair_ = fixturegen::write_fixture_pair(dir_->path() / "generated", "IMG", plan);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  struct Outcome {
    int status = -1;
    int signal = 0;
    std::string err;
    fs::path output;
    fs::path jpeg;  // the camera JPEG as the run had it
  };

  // Runs the full stage on `dng` + `jpeg` (written under `name`) for `flavor`, checking what every run must
  // hold.
  static Outcome run(const std::string& name, const Bytes& dng, const Bytes& jpeg,
                     const std::function<void(const fs::path& output)>& before = {},
                     const std::string& flavor = "ultrahdr") {
    const fs::path folder = dir_->path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder / "work");
    write_all(folder / "IMG.dng", dng);
    write_all(folder / "IMG.jpg", jpeg);
    const fs::path output = folder / "IMG_ultraHDR.jpg";
    if (before) before(output);
    common::ProcessOptions options;
    options.timeout = std::chrono::minutes(3);
    const auto result = common::run_process(
        {PIPELINE_PATH, "--raw", (folder / "IMG.dng").native(), "--jpg", (folder / "IMG.jpg").native(), "--stage",
         "full", "--output-dir", (folder / "work").native(), "--raw-source", "libraw", "--output-flavor", flavor,
         "--output-jpg", output.native(), "--json", "--progress"},
        options);
    EXPECT_TRUE(result.has_value());
    if (!result) return {};
    EXPECT_EQ(result->term_signal, 0) << result->stderr_text;
    EXPECT_FALSE(result->timed_out);
    EXPECT_EQ(read_all(folder / "IMG.dng"), dng);
    EXPECT_EQ(read_all(folder / "IMG.jpg"), jpeg);
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_EQ(entry.path().filename().native().find("glintrove-partial"), std::string::npos) << entry.path();
    }
    if (result->exit_code == 0) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
    } else if (!before) {
      EXPECT_FALSE(fs::exists(output));
    }
    return {result->exit_code, result->term_signal, result->stderr_text, output, folder / "IMG.jpg"};
  }
};

// An input that cannot be read is not a failure the pipeline plans for (status 3, "unexpected failure"),
// and its text names the file.
TEST_F(HostileFiles, CutShortAndEmptyInputsFailNamingTheFile) {
  const Bytes dng = read_all(pair_.dng_path);
  const Bytes jpeg = read_all(pair_.jpeg_path);
  // Cut in its image data and closed with an end marker: the camera's picture is grey from the cut on.
  Bytes cut_and_closed(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() * 2 / 3));
  cut_and_closed.insert(cut_and_closed.end(), {0xFF, 0xD9});
  struct Case {
    std::string name;
    Bytes dng;
    Bytes jpeg;
    std::string error;  // after "unexpected failure: ", with {} for the folder
  };
  const std::vector<Case> cases = {
      {"empty_jpeg", dng, {}, "{}/IMG.jpg: not a JPEG file: no data"},
      {"jpeg_without_its_end", dng, Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),
       "{}/IMG.jpg: truncated JPEG data"},
      {"jpeg_cut_in_its_headers", dng, Bytes(jpeg.begin(), jpeg.begin() + 300), "{}/IMG.jpg: truncated JPEG data"},
      {"jpeg_cut_and_closed_with_eoi", dng, cut_and_closed,
       "{}/IMG.jpg: corrupt JPEG data: premature end of data segment"},
      {"empty_dng", {}, jpeg, "LibRaw could not open {}/IMG.dng: Input/output error"},
      {"dng_cut_in_half", Bytes(dng.begin(), dng.begin() + dng.size() / 2), jpeg,
       "LibRaw could not unpack {}/IMG.dng: Input/output error"},
      {"dng_cut_in_its_header", Bytes(dng.begin(), dng.begin() + 64), jpeg,
       "LibRaw could not open {}/IMG.dng: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.name, c.dng, c.jpeg);
    EXPECT_EQ(outcome.status, 3);
    std::string error = c.error;
    error.replace(error.find("{}"), 2, (dir_->path() / c.name).native());
    EXPECT_THAT(outcome.err, HasSubstr("glintrove-hdr-pipeline: unexpected failure: " + error + "\n"));
  }
}

// LibRaw reads an uncompressed strip from its offset for the rows the frame needs, so byte counts and rows
// per strip that lie do not matter when the data is there; sizes and offsets that lie end the run.
TEST_F(HostileFiles, DngsWhoseTagsLieFailNamingTheFileOrMakeWholeOutputs) {
  const Bytes dng = read_all(pair_.dng_path);
  struct Case {
    std::string name;
    std::uint16_t tag;
    std::uint32_t value;
    std::string error;  // after "LibRaw could not ... {dng}: "; empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"width_beyond_the_data", 256, 60000, "Input/output error"},
      {"height_beyond_the_data", 257, 60000, "Input/output error"},
      {"zero_width", 256, 0, "Unsupported file format or not RAW file"},
      {"bits_per_sample_40", 258, 40, "Unsupported file format or not RAW file"},
      {"strip_offset_beyond_the_file", 273, 0x7FFFFFF0, "Input/output error"},
      {"strip_byte_count_beyond_the_file", 279, 0x7FFFFFF0, ""},
      {"strip_byte_count_zero", 279, 0, ""},
      {"rows_per_strip_zero", 278, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes lying = dng;
    ASSERT_GT(patch_tiff_tag(lying, c.tag, c.value), 0);
    const Outcome outcome = run(c.name, lying, read_all(pair_.jpeg_path));
    if (c.error.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
    } else {
      EXPECT_EQ(outcome.status, 3);
      EXPECT_THAT(outcome.err, HasSubstr((dir_->path() / c.name / "IMG.dng").native() + ": " + c.error + "\n"));
    }
  }
}

TEST_F(HostileFiles, CameraJpegsInEveryLayoutMakeWholeOutputs) {
  const Bytes jpeg = read_all(pair_.jpeg_path);
  using imaging::ChromaSubsampling;
  imaging::JpegEncodeOptions progressive = encoding(ChromaSubsampling::s420);
  progressive.progressive = true;
  imaging::JpegEncodeOptions restarts = encoding(ChromaSubsampling::s420);
  restarts.restart_interval = 3;
  imaging::JpegStructure without_exif = imaging::parse_jpeg_structure(jpeg);
  std::erase_if(without_exif.segments, [](const auto& s) { return s.payload_starts_with(std::string("Exif\0\0", 6)); });
  struct Case {
    std::string name;
    Bytes jpeg;
    std::string error;  // empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"without_exif", without_exif.serialize(), ""},
      {"s444", reencoded(jpeg, encoding(ChromaSubsampling::s444)), ""},
      {"s422", reencoded(jpeg, encoding(ChromaSubsampling::s422)), ""},
      {"s440", reencoded(jpeg, encoding(ChromaSubsampling::s440)), ""},
      {"progressive", reencoded(jpeg, progressive), ""},
      {"restart_markers", reencoded(jpeg, restarts), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.name, read_all(pair_.dng_path), c.jpeg);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The camera's scan is kept byte for byte and the gain map is indexed after it.
    EXPECT_EQ(extract_primary_scan_and_markers(outcome.output).scan,
              extract_primary_scan_and_markers(outcome.jpeg).scan);
    EXPECT_EQ(read_mpf_index(outcome.output).entries.size(), 2u);
  }
}

// A CMYK primary image cannot carry a gain map: the flavors that keep the camera JPEG as it is refuse it
// before the RAW file is read (an unreadable DNG beside it shows that), while "web-hdr" re-encodes it.
TEST_F(HostileFiles, ACmykCameraJpegIsRefusedUpFrontByTheFlavorsThatKeepIt) {
  imaging::JpegEncodeOptions options = encoding(imaging::ChromaSubsampling::s444);
  options.cmyk = true;
  const Bytes cmyk = reencoded(read_all(pair_.jpeg_path), options);
  ASSERT_EQ(imaging::read_jpeg_header(cmyk).components, 4);
  struct Case {
    std::string flavor;
    Bytes dng;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"ultrahdr", {}, true},
      {"apple-friendly", {}, true},
      {"web-hdr", read_all(pair_.dng_path), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flavor);
    const std::string name = "cmyk_" + c.flavor;
    const Outcome outcome = run(name, c.dng, cmyk, {}, c.flavor);
    if (!c.refused) {
      ASSERT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(imaging::read_jpeg_header(read_all(outcome.output)).components, 3);
      EXPECT_EQ(read_mpf_index(outcome.output).entries.size(), 2u);
      continue;
    }
    EXPECT_EQ(outcome.status, 1);
    EXPECT_THAT(outcome.err,
                HasSubstr("\nerror: " + (dir_->path() / name / "IMG.jpg").native() +
                          ": the camera JPEG has 4 colour components (CMYK or YCCK); the \"" + c.flavor +
                          "\" flavor keeps it as the primary image, and only a grayscale or YCbCr/RGB primary image "
                          "can carry a gain map. The \"web-hdr\" flavor re-encodes it.\n"));
  }
}

TEST_F(HostileFiles, AFiftyMegabyteAppChainIsCarriedIntoAWholeOutput) {
  const Bytes jpeg = with_app_chain(read_all(pair_.jpeg_path), 800);  // 800 x 64 KB: 52 MB
  ASSERT_GT(jpeg.size(), 50u << 20);
  const Outcome outcome = run("app_chain", read_all(pair_.dng_path), jpeg);
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(extract_primary_scan_and_markers(outcome.output).scan, extract_primary_scan_and_markers(outcome.jpeg).scan);
  EXPECT_EQ(read_mpf_index(outcome.output).entries.size(), 2u);
  EXPECT_EQ(extract_mp_image_bytes(outcome.output, 2).at(1), 0xD8);
}

TEST_F(HostileFiles, ACameraJpegThatAlreadyCarriesAGainMapGetsOnlyTheNewOne) {
  // The output of a first run, given as the camera JPEG of a second.
  const Outcome first = run("first", read_all(pair_.dng_path), read_all(pair_.jpeg_path));
  ASSERT_EQ(first.status, 0) << first.err;
  const Bytes with_gain_map = read_all(first.output);
  const Outcome second = run("second", read_all(pair_.dng_path), with_gain_map);
  ASSERT_EQ(second.status, 0) << second.err;
  const Bytes output = read_all(second.output);
  EXPECT_EQ(read_mpf_index(second.output).entries.size(), 2u);
  EXPECT_EQ(extract_primary_scan_and_markers(second.output).scan, extract_primary_scan_and_markers(second.jpeg).scan);
  // One gain map: the camera JPEG's own one is not carried along behind the new one.
  EXPECT_LT(output.size(), with_gain_map.size() + with_gain_map.size() / 4);
}

// The output's name already taken by a link to a file elsewhere: the output replaces the link, and the
// file it pointed to keeps its bytes.
TEST_F(HostileFiles, AnOutputNameThatIsALinkIsReplacedNotWrittenThrough) {
  const fs::path precious = dir_->path() / "elsewhere" / "precious.jpg";
  fs::create_directories(precious.parent_path());
  fs::copy_file(pair_.jpeg_path, precious, fs::copy_options::overwrite_existing);
  const Bytes before = read_all(precious);
  const Outcome outcome = run("output_is_a_link", read_all(pair_.dng_path), read_all(pair_.jpeg_path),
                              [&](const fs::path& output) { fs::create_symlink(precious, output); });
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_FALSE(fs::is_symlink(outcome.output));
  EXPECT_EQ(read_mpf_index(outcome.output).entries.size(), 2u);
  EXPECT_EQ(read_all(precious), before);
}

// Inputs given as links to files elsewhere (a card mounted under another name, a folder of links made by
// a catalogue program): the files they point to are read and keep their bytes, the links stay links, and
// the report names the files themselves.
TEST_F(HostileFiles, InputsThatAreLinksAreReadThroughAndStayLinks) {
  const fs::path folder = dir_->path() / "linked_inputs";
  fs::remove_all(folder);
  fs::create_directories(folder / "card" / "DCIM");
  fs::create_directories(folder / "work");
  const fs::path dng = folder / "card" / "DCIM" / "IMG.dng";
  const fs::path jpeg = folder / "card" / "DCIM" / "IMG.jpg";
  fs::copy_file(pair_.dng_path, dng);
  fs::copy_file(pair_.jpeg_path, jpeg);
  const Bytes dng_before = read_all(dng);
  const Bytes jpeg_before = read_all(jpeg);
  fs::create_symlink(dng, folder / "linked.dng");
  fs::create_symlink(fs::path("card") / "DCIM" / "IMG.jpg", folder / "linked.jpg");  // a relative link
  const fs::path output = folder / "linked_ultraHDR.jpg";

  common::ProcessOptions options;
  options.timeout = std::chrono::minutes(3);
  const auto result = common::run_process(
      {PIPELINE_PATH, "--raw", (folder / "linked.dng").native(), "--jpg", (folder / "linked.jpg").native(), "--stage",
       "full", "--output-dir", (folder / "work").native(), "--raw-source", "libraw", "--output-jpg", output.native(),
       "--json"},
      options);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->exit_code, 0) << result->stderr_text;
  EXPECT_EQ(read_all(dng), dng_before);
  EXPECT_EQ(read_all(jpeg), jpeg_before);
  EXPECT_TRUE(fs::is_symlink(folder / "linked.dng"));
  EXPECT_TRUE(fs::is_symlink(folder / "linked.jpg"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
  EXPECT_EQ(extract_primary_scan_and_markers(output).scan, extract_primary_scan_and_markers(jpeg).scan);
  const json report = json::parse(result->stdout_text);
  EXPECT_EQ(fs::path(report.at("dng_path").get<std::string>()), fs::canonical(dng));
  EXPECT_EQ(fs::path(report.at("jpg_path").get<std::string>()), fs::canonical(jpeg));
}

}  // namespace
}  // namespace glintrove::pipeline
