// Every output flavor on a real encoder output: the project's ultrahdr_app encodes a small HDR intent over
// the stripped camera JPEG, then the passthrough, the flavor and the validation run as the full stage runs
// them.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

#include "../crafted_jpegs.h"
#include "glintrove/common/process.h"
#include "glintrove/pipeline/apple_native.h"
#include "glintrove/pipeline/encode.h"
#include "glintrove/pipeline/flavors.h"
#include "glintrove/pipeline/passthrough.h"
#include "glintrove/pipeline/validate.h"

namespace glintrove::pipeline {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The camera pair's files and an encoded gain-map JPEG at `encoded`.
struct EncodedPair {
  // Declared first because members are initialised in declaration order, and the paths and
  // `locations` below are all built from it.
  TempDir dir;
  fs::path sooc = dir / "IMG_1.jpg";
  fs::path stripped = dir / "base_clean.jpg";
  fs::path hdr = dir / "hdr_intent_rgbahalffloat.raw";
  fs::path gainmap = dir / "gainmap.jpg";
  // Names the workspace folder in which the constructor links binaries/ultrahdr_app, so the link's
  // path and this root have to stay in step.
  ToolLocations locations{dir / "workspace", ""};

  // Prepares the inputs only. The encoder runs later in `encode`, so that each test can choose the
  // output's name.
  EncodedPair() {
    write_all(sooc, camera_jpeg().bytes);
    strip_jpeg_metadata(sooc, stripped);
    // Rasters take height before width and are read as (y, x, channel). The request in `encode`
    // must state the same 48 x 32, in its own width and height fields.
    imaging::RasterF32 intent(32, 48, 3);
    for (std::size_t y = 0; y < 32; ++y) {
      for (std::size_t x = 0; x < 48; ++x) {
        // Red climbs from 0.05 in column 0 to about 3.48 in column 47 and passes 1.0 at column 14,
        // so the intent holds values on both sides of 1.0. Green and blue follow at 0.8 and 0.6 of
        // it, which keeps the channels distinct.
        const float v = 0.05f + 3.5f * static_cast<float>(x) / 48.0f;
        intent.at(y, x, 0) = v;
        intent.at(y, x, 1) = v * 0.8f;
        intent.at(y, x, 2) = v * 0.6f;
      }
    }
    (void)write_raw_dump(hdr, pack_rgbahalffloat(intent));
    // The folder has to exist first, since create_symlink does not make parent folders.
    fs::create_directories(dir / "workspace/binaries");
    fs::create_symlink(ULTRAHDR_APP_PATH, dir / "workspace/binaries/ultrahdr_app");
  }

  // Runs the encoder on the prepared files. It returns void because the ASSERT macros leave the
  // enclosing function with a plain return; such a failure ends this function, not the test that
  // called it.
  void encode(const fs::path& output) {
    UltraHdrEncodeRequest request;
    request.hdr_intent = hdr;
    request.base_jpeg = stripped;
    request.output = output;
    request.width = 48;
    request.height = 32;
    request.gainmap_scale = 2;
    request.gainmap_quality = 85;
    request.min_content_boost = 1.0;
    request.max_content_boost = 8.0;
    request.target_display_nits = 1000.0;
    const auto argv = ultrahdr_encode_arguments(ULTRAHDR_APP_PATH, request);
    const auto run = common::run_process(argv);
    // A process that gave no result explains itself through error(); one that ran and failed does
    // so through its stderr.
    ASSERT_TRUE(run.has_value()) << run.error();
    ASSERT_TRUE(run->succeeded()) << run->stderr_text;
  }
};

// The MPF entry of the gain map starts with FF D8 and is the image the container directory announces
// (when the flavor keeps the container).
void expect_index_points_at_gainmap(const fs::path& output, int entry, bool container = true) {
  // Entries are counted from 1: in a two-image file the gain map is number 2.
  const Bytes image = extract_mp_image_bytes(output, entry);
  // Fatal, because the next lines index the first two bytes.
  ASSERT_GE(image.size(), 2u);
  EXPECT_EQ(image[0], 0xFF);
  EXPECT_EQ(image[1], 0xD8);
  EXPECT_TRUE(imaging::contains_bytes(image, imaging::HDRGM_MARKER_BYTES));
  const Bytes file = read_all(output);
  const std::string text(file.begin(), file.end());
  std::smatch match;
  // `match` keeps iterators into `text`, so `text` must live until the length is read below. The
  // [^>]* keeps both attributes inside one XML element, with Semantic ahead of Length.
  const bool announced =
      std::regex_search(text, match, std::regex("Item:Semantic=\"GainMap\"[^>]*Item:Length=\"([0-9]+)\""));
  // Works in both directions: a flavor that strips the container must announce nothing, and one
  // that keeps it must match here before match[1] may be read.
  ASSERT_EQ(announced, container);
  if (container) {
    EXPECT_EQ(std::stoul(match[1].str()), image.size());
  }
  // Nothing follows the gain map: it is the file's last image.
  EXPECT_TRUE(std::equal(image.rbegin(), image.rend(), file.rbegin()));
}

// exiftool's reading of the output's tags (-n: numbers as stored); exiftool is one of the pipeline's tools.
nlohmann::json exiftool_tags(const fs::path& file) {
  // A function that returns a value cannot use ASSERT, so a failure is recorded with ADD_FAILURE
  // and an empty object is returned. The callers' value(key, default) still works on an object,
  // whereas it would throw on a null.
  const auto exiftool = common::find_on_path("exiftool");
  if (!exiftool) {
    ADD_FAILURE() << "exiftool not found";
    return nlohmann::json::object();
  }
  // With -G1 each key carries its group, as in "IFD0:Make". With -j the answer is an array with
  // one object per file, hence at(0) below.
  const auto run = common::run_process({exiftool->string(), "-j", "-n", "-G1", file.string()});
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "exiftool failed on " << file;
    return nlohmann::json::object();
  }
  return nlohmann::json::parse(run->stdout_text).at(0);
}

// The encoder's output is changed in place: metadata first, then the flavor, then validation of
// the result. Validation also fills `pair.gainmap`, which is compared with the indexed image
// further down.
TEST(FlavorsOnEncoderOutput, UltraHdrMaster) {
  EncodedPair pair;
  const fs::path output = pair.dir / "output_ultrahdr.jpg";
  pair.encode(output);
  reinject_metadata(pair.sooc, output);
  apply_output_flavor(output, OutputFlavor::ultrahdr, std::nullopt);
  const auto report =
      validate_output(output, pair.gainmap, OutputFlavor::ultrahdr, std::nullopt, std::nullopt, pair.locations);
  EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::ultrahdr, std::nullopt))
      << report.decode_probe_output.value_or("");
  EXPECT_EQ(report.number_of_images, 2);
  // A missing probe value becomes 0 and fails the comparison instead of being passed over.
  EXPECT_GT(report.probe_max_content_boost.value_or(0), 1.0);
  expect_index_points_at_gainmap(output, 2);
  EXPECT_EQ(read_all(pair.gainmap), extract_mp_image_bytes(output, 2));
  // Compared with the stripped JPEG because that is the base the encoder was given.
  const auto verification = verify_primary_image_preservation(pair.stripped, output);
  EXPECT_NO_THROW(ensure_primary_image_preserved(verification));
  // The camera's JFIF, EXIF, ICC, APP13, maker APPn and COM are back; its MPF preview and its XMP (which is
  // no RDF, so has no properties to carry) are not.
  const Bytes bytes = read_all(output);
  // The camera file's own segments serve as the expected bytes. Segment 0 must again stand first;
  // the ones listed in the loop are searched for in the whole file, so they must be present
  // unchanged but may have moved.
  const auto sooc = imaging::parse_jpeg_structure(read_all(pair.sooc));
  EXPECT_EQ(imaging::parse_jpeg_structure(bytes).segments.front().bytes, sooc.segments[0].bytes);
  for (const std::size_t i : {1u, 2u, 3u, 5u, 6u, 7u}) {
    SCOPED_TRACE(i);
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), sooc.segments[i].bytes.begin(), sooc.segments[i].bytes.end()),
              bytes.end());
  }
  EXPECT_FALSE(imaging::contains_bytes(bytes, "<x:xmpmeta>camera</x:xmpmeta>"));
  // Two MPF segments would mean that the camera's index had come along beside the one that leads
  // to the gain map.
  int mpf_segments = 0;
  for (const auto& s : imaging::parse_jpeg_structure(bytes).segments) mpf_segments += is_mpf_segment(s) ? 1 : 0;
  EXPECT_EQ(mpf_segments, 1);
  const auto tags = exiftool_tags(output);
  {
    // The defaults differ from the expected values, so a tag that is absent fails just as a wrong
    // one does.
    EXPECT_EQ(tags.value("IFD0:Make", ""), "Glintrove");
    EXPECT_EQ(tags.value("IFD0:Orientation", 0), 6);  // the master keeps the camera's EXIF as it was
    EXPECT_EQ(tags.value("MPF0:NumberOfImages", 0), 2);
    EXPECT_EQ(tags.value("GPS:GPSLatitudeRef", ""), "N");
  }
}

// Here reinject_web_metadata takes the place of both reinject_metadata and apply_output_flavor.
// The tags at the end show which camera metadata this flavor carries over and which it drops.
TEST(FlavorsOnEncoderOutput, WebHdr) {
  EncodedPair pair;
  const fs::path output = pair.dir / "output_web.jpg";
  pair.encode(output);
  reinject_web_metadata(pair.sooc, output);
  const auto report =
      validate_output(output, pair.gainmap, OutputFlavor::web_hdr, std::nullopt, std::nullopt, pair.locations);
  EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::web_hdr, std::nullopt));
  // Validated like the master's: the index is read and leads to the gain map.
  EXPECT_EQ(report.number_of_images, 2);
  EXPECT_TRUE(report.gainmap_jpeg_magic_ok);
  expect_index_points_at_gainmap(output, 2);
  const Bytes bytes = read_all(output);
  // Each search starts one byte after the previous hit; without the ++it the same marker would be
  // found for ever. The loop ends as soon as the search returns end(), before it is advanced
  // again.
  std::size_t markers = 0;
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), imaging::WEB_OUTPUT_MARKER.begin(),
                                                  imaging::WEB_OUTPUT_MARKER.end())) != bytes.end();
       ++it) {
    ++markers;
  }
  EXPECT_EQ(markers, 1u);
  const auto tags = exiftool_tags(output);
  {
    EXPECT_EQ(tags.value("IFD0:Make", ""), "Glintrove");
    EXPECT_EQ(tags.value("IFD0:Model", ""), "Synthetic One");
    // The camera's EXIF says 6, as the master's test shows, while the web output must say 1.
    EXPECT_EQ(tags.value("IFD0:Orientation", 0), 1);
    EXPECT_EQ(tags.value("ExifIFD:DateTimeOriginal", ""), "2024:05:17 18:42:07");
    // An exposure of 1/250 s.
    EXPECT_DOUBLE_EQ(tags.value("ExifIFD:ExposureTime", 0.0), 0.004);
    EXPECT_EQ(tags.value("ExifIFD:ISO", 0), 200);
    // Absence needs contains(), as a default from value() could not be told from a stored value.
    // The master's test finds the GPS tag in its output, so the camera file does have one to drop.
    EXPECT_FALSE(tags.contains("IFD0:Software"));
    EXPECT_FALSE(tags.contains("GPS:GPSLatitudeRef"));
    EXPECT_FALSE(tags.contains("ExifIFD:MakerNoteUnknownText"));
    EXPECT_EQ(tags.value("File:Comment", ""), "camera comment");
    EXPECT_EQ(tags.value("MPF0:NumberOfImages", 0), 2);
  }
}

// Crosses both MPF layouts with both container modes. A new pair is made for each variant because
// the flavor rewrites the output in place, and the same variant must go to the flavor, the
// validation and the final check.
TEST(FlavorsOnEncoderOutput, AppleFriendlyVariants) {
  for (const auto& variant : {AppleMpfVariant{AppleMpfLayout::three_image, GContainerMode::strip},
                              AppleMpfVariant{AppleMpfLayout::two_image, GContainerMode::strip},
                              AppleMpfVariant{AppleMpfLayout::three_image, GContainerMode::keep},
                              AppleMpfVariant{AppleMpfLayout::two_image, GContainerMode::keep}}) {
    SCOPED_TRACE(fmt::format("{} {}", choice_name(variant.mpf_layout), choice_name(variant.gcontainer_mode)));
    EncodedPair pair;
    const fs::path output = pair.dir / "output_applefriendly.jpg";
    pair.encode(output);
    reinject_metadata(pair.sooc, output);
    apply_output_flavor(output, OutputFlavor::apple_friendly, variant);
    const auto report =
        validate_output(output, pair.gainmap, OutputFlavor::apple_friendly, variant, std::nullopt, pair.locations);
    EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::apple_friendly, variant));
    // The layout decides which entry is the gain map, and the container mode decides whether a
    // GainMap item must be found or must be absent.
    expect_index_points_at_gainmap(output, variant.gainmap_entry_number(),
                                   variant.gcontainer_mode == GContainerMode::keep);
    EXPECT_NO_THROW(ensure_primary_image_preserved(verify_primary_image_preservation(pair.stripped, output)));
  }
}

// A shell script stands in for the Apple helper, once as a writer that copies its input and once
// as one that delivers other image data.
TEST(FlavorsOnEncoderOutput, AppleNativeWithKeepingAndReencodingWriters) {
  for (const bool reencode : {false, true}) {
    SCOPED_TRACE(reencode ? "re-encoding writer" : "keeping writer");
    EncodedPair pair;
    const fs::path source = pair.dir / "apple_native_source_ultrahdr.jpg";
    const fs::path output = pair.dir / "output_applenative.jpg";
    pair.encode(source);
    reinject_metadata(pair.sooc, source);
    write_all(pair.dir / "reencoded.jpg", gradient_jpeg(48, 32, 7));
    // The script relies on argument positions: $3 is the file it copies and $7 the file it must
    // write. A change to the order in which the helper's arguments are passed has to be repeated
    // here.
    const std::string write_step =
        reencode ? "cp '" + (pair.dir / "reencoded.jpg").string() + "' \"$7\"" : "cp \"$3\" \"$7\"";
    // Answers in JSON as the pipeline expects it. Any command other than write and inspect exits
    // with 64, so an unplanned call shows up as a failure.
    write_script(pair.dir / "helper",
                 "case \"$1\" in\n"
                 "  write) " +
                     write_step +
                     " && echo '{\"ok\": true}' ;;\n"
                     "  inspect) echo '{\"ok\": true, \"isoGainMapPresent\": true, \"hdrGainMapPresent\": false}' ;;\n"
                     "  *) exit 64 ;;\n"
                     "esac");
    (void)write_apple_native_output(pair.dir / "helper", pair.sooc, source, output);
    // Unlike the other flavors, this one hands the helper to the validation, which gets the gain
    // map's type from it.
    const auto report = validate_output(output, pair.gainmap, OutputFlavor::apple_native, std::nullopt,
                                        pair.dir / "helper", pair.locations);
    EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::apple_native, std::nullopt));
    // Follows from the script's inspect answer, where isoGainMapPresent is true and
    // hdrGainMapPresent is false.
    EXPECT_EQ(report.apple_aux_type_present, "isoGainMap");
    // The primary check is made but not enforced: a re-encoded base only warns.
    EXPECT_EQ(verify_primary_image_preservation(pair.stripped, output).scan_data_equal, !reencode);
  }
}

}  // namespace
}  // namespace glintrove::pipeline
