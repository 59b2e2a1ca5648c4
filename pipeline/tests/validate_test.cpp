/*
 * Checks the validation of a finished gain-map JPEG, from reading it to the error that ends a run.
 * validate_output collects findings in a ValidationReport, extracts the gain map and runs the
 * decode probe; ensure_validation_passes then turns the report, the flavor and the Apple variant
 * into either silence or one message listing each failed check. Tests that need files use a
 * Workspace with a crafted output and a shell script in place of ultrahdr_app, while others fill a
 * report by hand. The last tests cover the marker walk and the comparison of primary scans, which
 * shows whether the base image was left untouched.
 */
#include "glintrove/pipeline/validate.h"

#include <gtest/gtest.h>

#include "crafted_jpegs.h"
#include "glintrove/pipeline/errors.h"
#include "glintrove/pipeline/passthrough.h"

namespace glintrove::pipeline {
namespace {

using namespace testing;

// A shell command that becomes the body of the fake ultrahdr_app. The doubled backslashes leave
// `\n` for the shell's printf to expand. Its numbers satisfy the metric checks: minimum 1, maximum
// 8.10776 above 1, capacity 3.44828 below 10.
constexpr const char* GOOD_PROBE =
    "printf 'Ultra HDR Image: Yes \\nGainMap Metadata: \\n--maxContentBoost 8.10776\\n--minContentBoost 1\\n"
    "--gamma 1\\n--offsetSdr 1e-07\\n--offsetHdr 1e-07\\n--hdrCapacityMin 1\\n--hdrCapacityMax 3.44828\\n"
    "--useBaseColorSpace 1\\n'";

// An output file, a workspace whose binaries/ holds a fake ultrahdr_app, and the gain-map artifact path.
struct Workspace {
  // Must stay the first member: the paths and the locations below are initialised from it, and it
  // is destroyed after them.
  TempDir dir;
  std::filesystem::path output = dir / "output_ultrahdr.jpg";
  std::filesystem::path gainmap_path = dir / "gainmap.jpg";
  Bytes base = gradient_jpeg(40, 30, 4);
  Bytes gainmap = gainmap_image();
  ToolLocations locations{dir.path(), ""};

  // The probe body is written into the script here, so a test that wants another probe result
  // needs a new Workspace.
  explicit Workspace(const std::string& probe_body = GOOD_PROBE) {
    write_all(output, gainmap_jpeg(base, gainmap));
    // The script first checks how it was called and exits with 9 on a mismatch, so wrong arguments
    // show up as a failed probe. The fourth argument is left out of the comparison because it is
    // not one of the fixed options.
    write_script(dir / "binaries/ultrahdr_app",
                 "[ \"$1 $2 $3 $5\" = \"-m 1 -j -P\" ] || { echo \"bad arguments: $*\" >&2; exit 9; }\n" + probe_body);
  }
  ValidationReport validate(OutputFlavor flavor, const std::optional<AppleMpfVariant>& variant = std::nullopt,
                            const std::optional<std::filesystem::path>& helper = std::nullopt) {
    return validate_output(output, gainmap_path, flavor, variant, helper, locations);
  }
};

TEST(ValidateOutput, FillsTheReportOfAGoodUltraHdrOutput) {
  Workspace ws;
  const ValidationReport report = ws.validate(OutputFlavor::ultrahdr);
  EXPECT_EQ(report.iso_urn, "urn:iso:std:iso:ts:21496:-1");
  EXPECT_EQ(report.hdrgm_version, "present");
  EXPECT_EQ(report.gcontainer_directory_item_semantic, (std::vector<std::string>{"Primary", "GainMap"}));
  EXPECT_EQ(report.gcontainer_directory_item_mime, (std::vector<std::string>{"image/jpeg", "image/jpeg"}));
  EXPECT_EQ(report.mpf_version, "MPF");
  EXPECT_EQ(report.number_of_images, 2);
  EXPECT_EQ(report.preview_mp_image_type, std::nullopt);  // the encoder's gain map has no labelled type
  EXPECT_TRUE(report.gainmap_jpeg_magic_ok);
  // The extracted file must match the embedded gain map byte for byte, not merely start like a
  // JPEG.
  EXPECT_EQ(read_all(ws.gainmap_path), ws.gainmap);
  EXPECT_TRUE(report.decode_probe_ok);
  ASSERT_TRUE(report.decode_probe_output.has_value());
  EXPECT_EQ(report.decode_probe_output->substr(0, 20), "Ultra HDR Image: Yes");
  EXPECT_EQ(report.decode_probe_output->back(), '1');  // trimmed
  EXPECT_EQ(report.probe_min_content_boost, 1.0);
  EXPECT_EQ(report.probe_max_content_boost, 8.10776);
  EXPECT_EQ(report.probe_hdr_capacity_max, 3.44828);
  // Unset rather than false: the Apple check was not run for this flavor.
  EXPECT_FALSE(report.apple_aux_type_present.has_value());
  EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::ultrahdr, std::nullopt));
  EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::web_hdr, std::nullopt));
}

// An index whose first entry kept the size from before metadata was added (16138 declared against a real
// primary of 16448 bytes was seen) fails every flavor that reads an MPF index, naming both lengths.
TEST(ValidateOutput, StalePrimaryImageSizeFailsEveryFlavorWithAnIndex) {
  Workspace ws;
  Bytes file = read_all(ws.output);
  // The true length comes from walking the JPEG structure, independent of what the index declares.
  const std::size_t primary = imaging::parse_jpeg_structure(file).primary_size();
  const auto location = locate_mpf_segment(file, ws.output);
  // Address of the size in the first MPF entry. The first 4 skips the "MPF" identifier with its
  // zero byte, since offsets in the index count from the byte order mark behind it; the last 4
  // skips the entry's attribute field, which precedes the size.
  const std::size_t size_field = location.payload_start + 4 + read_mpf_index(ws.output).positions.entry_list_offset + 4;
  // Subtracting 310 repeats the case described above: 16448 - 310 = 16138.
  const std::uint32_t stale = static_cast<std::uint32_t>(primary - 310);
  // The most significant byte goes first, as the index in this file is big-endian: 16138 is 0x3F0A
  // and is stored as 00 00 3F 0A.
  for (int i = 0; i < 4; ++i)
    file[size_field + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(stale >> (24 - 8 * i));
  write_all(ws.output, file);

  const std::string text = "MPF MPImage1 size = primary image length (the index declares " + std::to_string(stale) +
                           " bytes, the primary image has " + std::to_string(primary) + ")";
  for (const OutputFlavor flavor : {OutputFlavor::ultrahdr, OutputFlavor::web_hdr}) {
    SCOPED_TRACE(choice_name(flavor));
    const ValidationReport report = ws.validate(flavor);
    EXPECT_EQ(report.mpf_primary_image_size, stale);
    EXPECT_EQ(report.primary_image_length, primary);
    expect_pipeline_error([&] { ensure_validation_passes(report, flavor, std::nullopt); },
                          "Validation failed: " + text);
  }
  // The crafted file holds a primary and a gain map only, so the two-image layout is the one whose
  // image count fits.
  const AppleMpfVariant two_image{AppleMpfLayout::two_image, GContainerMode::keep};
  ValidationReport friendly = ws.validate(OutputFlavor::apple_friendly, two_image);
  // The crafted gain map carries no type label. Without this line the type check would fail too,
  // and the message would no longer be about the size alone.
  friendly.gainmap_mp_image_type = "Gain Map Image";
  expect_pipeline_error([&] { ensure_validation_passes(friendly, OutputFlavor::apple_friendly, two_image); },
                        "Validation failed: " + text);
  // With the real length written back, the same file passes.
  const ValidationReport report = Workspace().validate(OutputFlavor::ultrahdr);
  // This report comes from a newly built Workspace whose index was not patched, so the declared
  // and the measured length agree.
  EXPECT_EQ(report.mpf_primary_image_size, report.primary_image_length);
  EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::ultrahdr, std::nullopt));
}

TEST(ValidateOutput, ProbeOutcomesDecideTheMetricChecks) {
  struct Case {
    const char* name;
    std::string probe;
    std::string message;  // empty: passes
  };
  // The cases separate the probe's exit status from its numbers. A metric that was not printed
  // fails its check, so an empty output with exit 0 passes the probe check and fails all three
  // metrics. After a non-zero exit the printed minimum of 1 is not used either. The last case
  // shows the limits: with three channel values the first one counts (0.5, below 1), a maximum of
  // 1 is not above 1, and a capacity of exactly 10 still passes.
  const Case cases[] = {
      {"capacity above phone class",
       "echo '--minContentBoost 1'; echo '--maxContentBoost 4'; echo '--hdrCapacityMax 12.5'",
       "Validation failed: probe hdrCapacityMax <= 10.0 for phone-class HDR tuning"},
      {"empty output passes the probe but not the metrics", "exit 0",
       "Validation failed: probe minContentBoost >= 1.0, probe maxContentBoost > 1.0, probe hdrCapacityMax <= 10.0 "
       "for phone-class HDR tuning"},
      {"failing probe", "echo '--minContentBoost 1'; echo 'not a gain-map JPEG' >&2; exit 255",
       "Validation failed: ultrahdr_app decode probe, probe minContentBoost >= 1.0, probe maxContentBoost > 1.0, "
       "probe hdrCapacityMax <= 10.0 for phone-class HDR tuning"},
      {"boost at most one",
       "echo '--minContentBoost 0.5 0.6 0.7'; echo '--maxContentBoost 1'; echo '--hdrCapacityMax 10'",
       "Validation failed: probe minContentBoost >= 1.0, probe maxContentBoost > 1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop because the script is fixed at construction.
    Workspace ws(c.probe);
    const ValidationReport report = ws.validate(OutputFlavor::ultrahdr);
    expect_pipeline_error([&] { ensure_validation_passes(report, OutputFlavor::ultrahdr, std::nullopt); }, c.message);
  }
}

TEST(ValidateOutput, MissingEncoderOrHelperEndsTheRun) {
  Workspace ws;
  std::filesystem::remove(ws.dir / "binaries/ultrahdr_app");
  // Apple Native is included without a helper on purpose: the missing encoder must be reported
  // before the missing helper.
  for (const OutputFlavor flavor : {OutputFlavor::ultrahdr, OutputFlavor::apple_native}) {
    expect_pipeline_error([&] { (void)ws.validate(flavor); },
                          "ultrahdr_app is required for validation but was not found.");
  }
  // Here the encoder is present, so the run gets as far as the helper check.
  Workspace ws2;
  expect_pipeline_error([&] { (void)ws2.validate(OutputFlavor::apple_native); },
                        "Apple Native validation requires the Apple Native helper, but it was not provided.");
}

TEST(ValidateOutput, WebOutputPassesWithoutReadableMpf) {
  Workspace ws;
  Bytes bytes = read_all(ws.output);
  // This overload returns an optional, unlike the one that takes a path as well, so the result is
  // asserted before it is used.
  const auto location = imaging::locate_mpf_segment(bytes);
  ASSERT_TRUE(location.has_value());
  // The byte after the four-byte MPF identifier starts the byte order mark; without a valid mark
  // no number in the index can be read.
  bytes[location->payload_start + 4] = 'X';  // unreadable byte order
  write_all(ws.output, bytes);
  const ValidationReport report = ws.validate(OutputFlavor::web_hdr);
  EXPECT_FALSE(report.mpf_version.has_value());
  EXPECT_FALSE(report.number_of_images.has_value());
  EXPECT_FALSE(report.gainmap_jpeg_magic_ok);
  // With no index there is no gain-map position, so no artifact may be left behind.
  EXPECT_FALSE(std::filesystem::exists(ws.gainmap_path));
  EXPECT_NO_THROW(ensure_validation_passes(report, OutputFlavor::web_hdr, std::nullopt));
  // The same report fails for ultrahdr, which needs both the image count and an extractable second
  // image.
  expect_pipeline_error([&] { ensure_validation_passes(report, OutputFlavor::ultrahdr, std::nullopt); },
                        "Validation failed: MPF NumberOfImages >= 2, extractable MPImage2 JPEG");
}

TEST(ValidateOutput, GainMapOffsetBeyondTheFileKeepsWhatWasRead) {
  Workspace ws;
  Bytes bytes = read_all(ws.output);
  // The index sits in the primary image and stays intact, so the count is still read and the
  // primary's length still agrees. Only the extraction of the second image can fail.
  bytes.resize(bytes.size() - 10);  // the gain map now runs past the end of the file
  write_all(ws.output, bytes);
  const ValidationReport report = ws.validate(OutputFlavor::ultrahdr);
  EXPECT_EQ(report.number_of_images, 2);
  EXPECT_EQ(report.mpf_version, "MPF");
  EXPECT_FALSE(report.gainmap_jpeg_magic_ok);
  expect_pipeline_error([&] { ensure_validation_passes(report, OutputFlavor::ultrahdr, std::nullopt); },
                        "Validation failed: extractable MPImage2 JPEG");
}

TEST(EnsureValidationPasses, AppleFriendlyChecksFollowTheVariant) {
  // Filled by hand to match a three-image file that still has its container; no file is read in
  // this test.
  ValidationReport three;
  three.hdrgm_version = "present";
  three.iso_urn = "urn:iso:std:iso:ts:21496:-1";
  three.gcontainer_directory_item_semantic = {"Primary", "GainMap"};
  three.gcontainer_directory_item_mime = {"image/jpeg", "image/jpeg"};
  three.number_of_images = 3;
  three.preview_mp_image_type = "Large Thumbnail (full HD equivalent)";
  three.gainmap_mp_image_type = "Gain Map Image";
  three.gainmap_jpeg_magic_ok = true;
  // No decode probe is required for this flavor.
  EXPECT_NO_THROW(ensure_validation_passes(three, OutputFlavor::apple_friendly,
                                           AppleMpfVariant{AppleMpfLayout::three_image, GContainerMode::keep}));
  // Without a variant the rules are those of three images with the container stripped, so the
  // container that was fine under `keep` is now the one failure.
  expect_pipeline_error([&] { ensure_validation_passes(three, OutputFlavor::apple_friendly, std::nullopt); },
                        "Validation failed: Google Photos XMP container removed for Apple-friendly flavor");

  ValidationReport two = three;
  // Emptying both lists stands for a removed container. Under `keep` that is an error, and the
  // count of 3 inherited from the copy breaks the two-image layout as well.
  two.gcontainer_directory_item_semantic.clear();
  two.gcontainer_directory_item_mime.clear();
  expect_pipeline_error(
      [&] {
        ensure_validation_passes(two, OutputFlavor::apple_friendly,
                                 AppleMpfVariant{AppleMpfLayout::two_image, GContainerMode::keep});
      },
      "Validation failed: Google Photos XMP container retained for Apple-friendly keep-container "
      "variant, MPF NumberOfImages = 2 for Apple-friendly flavor");
  // With the count corrected and the variant changed to `strip`, the empty container lists are
  // right. What fails now is the gain map itself, named MPImage2 here because the two-image layout
  // has no preview before it.
  two.number_of_images = 2;
  two.gainmap_mp_image_type = std::nullopt;
  two.gainmap_jpeg_magic_ok = false;
  expect_pipeline_error(
      [&] {
        ensure_validation_passes(two, OutputFlavor::apple_friendly,
                                 AppleMpfVariant{AppleMpfLayout::two_image, GContainerMode::strip});
      },
      "Validation failed: MPImage2 type = Gain Map Image for Apple-friendly flavor, extractable "
      "MPImage2 JPEG");
  // Nearly everything is left at its default, so the message shows the full order of the checks.
  // The container check is not listed because an empty report already looks stripped, and the gain
  // map is now MPImage3, behind the preview.
  ValidationReport bare;
  bare.number_of_images = 2;
  expect_pipeline_error(
      [&] { ensure_validation_passes(bare, OutputFlavor::apple_friendly, std::nullopt); },
      "Validation failed: XMP hdrgm:Version, MPF NumberOfImages = 3 for Apple-friendly flavor, "
      "MPImage2 type = Large Thumbnail (full HD equivalent), MPImage3 type = Gain Map Image for "
      "Apple-friendly flavor, extractable MPImage3 JPEG, ISO APP2 signal urn:iso:std:iso:ts:21496:-1");
}

TEST(EnsureValidationPasses, MissingItemsComeInTableOrder) {
  // The image count stays unset, and web_hdr does not complain about it; only the two missing
  // signals are listed, XMP before ISO.
  ValidationReport report;
  report.gcontainer_directory_item_semantic = {"Primary", "GainMap"};
  report.gcontainer_directory_item_mime = {"image/jpeg", "image/jpeg"};
  report.decode_probe_ok = true;
  report.probe_min_content_boost = 1.0;
  report.probe_max_content_boost = 4.0;
  report.probe_hdr_capacity_max = 4.0;
  expect_pipeline_error([&] { ensure_validation_passes(report, OutputFlavor::web_hdr, std::nullopt); },
                        "Validation failed: XMP hdrgm:Version, ISO APP2 signal urn:iso:std:iso:ts:21496:-1");
  // For Apple Native the helper's result decides alone: an otherwise empty report fails with one
  // item and passes once that flag is set.
  ValidationReport native;
  expect_pipeline_error([&] { ensure_validation_passes(native, OutputFlavor::apple_native, std::nullopt); },
                        "Validation failed: Apple ImageIO gain-map auxiliary data detected");
  native.apple_native_probe_ok = true;
  EXPECT_NO_THROW(ensure_validation_passes(native, OutputFlavor::apple_native, std::nullopt));
}

TEST(ProbeMetric, ReadsTheFirstLineThatNamesTheMetric) {
  struct Case {
    std::optional<std::string> output;
    std::optional<double> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The name must be a whole word with its two dashes, and leading blanks are allowed. Of several
  // values on a line the first is taken, so "2 3 4" gives 2. Infinity is kept, but NaN and
  // hexadecimal text count as no value.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"--maxContentBoost 8.10776", 8.10776},
      {"  --maxContentBoost 2 3 4  \n--maxContentBoost 9", 2.0},
      {"--maxContentBoost 1e1", 10.0},
      {"--maxContentBoost inf", inf},
      {"--maxContentBoost nan", std::nullopt},
      {"--maxContentBoost abc\n--maxContentBoost 3", std::nullopt},  // the first such line decides
      {"--maxContentBoostX 3", std::nullopt},
      {"--maxContentBoost", std::nullopt},
      {"maxContentBoost 3", std::nullopt},
      {"--maxContentBoost 0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.value_or("<none>"));
    // Both sides are optionals, so an absent metric matches only an expected nullopt and cannot
    // pass as 0.
    EXPECT_EQ(probe_metric(c.output, "maxContentBoost"), c.expected);
  }
}

TEST(PrimaryScanAndMarkers, ListsMarkersUpToSosAndTheScanThroughEoi) {
  TempDir dir;
  // A scan with the byte pairs that must not end it: the header has length 3, the length bytes
  // plus one payload byte, then come a stuffed FF 00 and a restart marker FF D1. Only FF D9 closes
  // the scan, and it belongs to the result.
  const Bytes scan = {0xFF, 0xDA, 0x00, 0x03, 0x01, 0x12, 0xFF, 0x00, 0xFF, 0xD1, 0x34, 0xFF, 0xD9};
  // The walk meets an empty segment (length 2 counts only itself), a fill byte FF before DB, and
  // marker 01, which has no length field. The second small JPEG after the scan must not be picked
  // up.
  const Bytes file = concat({Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x02, 0xFF, 0xFF, 0xDB, 0x00, 0x03,
                                   0x00, 0xFF, 0x01, 0xFF, 0xC0, 0x00, 0x02, 0xFF, 0xC4, 0x00, 0x02},
                             scan, Bytes{0xFF, 0xD8, 0xFF, 0xD9}});
  write_all(dir / "a.jpg", file);
  const auto result = extract_primary_scan_and_markers(dir / "a.jpg");
  // The markers are lowercase hex without padding, so 01 appears as "0x1"; SOI is left out and SOS
  // ends the list.
  EXPECT_EQ(result.markers, (std::vector<std::string>{"0xe1", "0xdb", "0x1", "0xc0", "0xc4", "0xda"}));
  EXPECT_EQ(result.scan, scan);
}

TEST(PrimaryScanAndMarkers, FailuresUseTheStructureReadersTexts) {
  TempDir dir;
  const auto path = dir / "bad.jpg";
  // Each message contains the path, so all cases are written to this one file in turn.
  const std::string p = path.string();
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // Each input stops at a different step of the walk. Byte positions count from 0, so the 00 after
  // SOI is byte 2. The two "cut" cases have one of the two length bytes. In the last case the
  // length 0x40 asks for 64 bytes that are not there, which is reported as a missing SOS and not
  // as a truncated marker.
  const Case cases[] = {
      {"not a jpeg", text_bytes("BM"), "Not a JPEG file: " + p},
      {"junk", Bytes{0xFF, 0xD8, 0x00}, "Invalid JPEG marker structure in " + p + " at byte 2."},
      {"EOI first", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, "Reached EOI before SOS in " + p + "."},
      {"SOS cut", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00}, "SOS marker in " + p + " is truncated."},
      {"marker cut", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "JPEG marker 0xE0 in " + p + " is truncated."},
      {"no EOI", Bytes{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11},
       "Primary JPEG scan in " + p + " does not terminate with EOI."},
      // A segment that runs past the end ends the walk without an SOS.
      {"segment past the end", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 0x00},
       "Could not find SOS marker in " + p + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_all(path, c.bytes);
    expect_pipeline_error([&] { (void)extract_primary_scan_and_markers(path); }, c.message);
  }
}

TEST(PrimaryImageVerification, ComparesTheScansOfBaseAndOutput) {
  Workspace ws;
  write_all(ws.dir / "base_clean.jpg", ws.base);
  // The base is compared with the output made from the same bytes: the added metadata segments
  // lengthen the marker list but must leave the scan alone.
  const auto same = verify_primary_image_preservation(ws.dir / "base_clean.jpg", ws.output);
  EXPECT_TRUE(same.scan_data_equal);
  EXPECT_EQ(same.base_scan_length, same.output_scan_length);
  // The list starts at the first marker after SOI, here APP0, and ends with SOS.
  EXPECT_EQ(same.base_marker_sequence.front(), "0xe0");
  EXPECT_EQ(same.base_marker_sequence.back(), "0xda");
  EXPECT_EQ(same.output_marker_sequence.size(), same.base_marker_sequence.size() + 3);  // XMP, ISO, MPF
  EXPECT_NO_THROW(ensure_primary_image_preserved(same));

  // Differs from the base only in the last argument, so its scan must not match the output's.
  write_all(ws.dir / "other.jpg", gradient_jpeg(40, 30, 5));
  const auto different = verify_primary_image_preservation(ws.dir / "other.jpg", ws.output);
  EXPECT_FALSE(different.scan_data_equal);
  // The comparison itself does not throw; it only fills the result, and this separate call turns a
  // mismatch into the error.
  expect_pipeline_error([&] { ensure_primary_image_preserved(different); },
                        "Primary JPEG scan data does not match the stripped base JPEG. This violates the current SOOC "
                        "preservation requirement.");
}

}  // namespace
}  // namespace glintrove::pipeline
