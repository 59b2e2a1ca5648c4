/*
 * Fixes the exact output of the decode and full reports as JSON and as text, and of the progress
 * lines. The reports are filled by hand, so the tests concern only the formatting: key order,
 * number formats, escaping and what becomes of unset values. One sample decode report serves both
 * the JSON and the text test, which shows how the two forms treat the same values differently.
 */
#include "glintrove/pipeline/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace glintrove::pipeline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

DecodeReport sample_decode_report() {
  DecodeReport r;
  r.intent.profile_name = "custom";
  r.intent.strength = 0.25;
  r.intent.dng_path = "/shots/caf\xc3\xa9/IMG_1.dng";
  r.intent.jpg_path = "/shots/caf\xc3\xa9/IMG_1.jpg";
  r.output_raw_path = "/out/hdr_intent_rgba1010102.raw";
  r.intent.width = 300;
  r.intent.height = 200;
  r.intent.raw_decode_width = 320;
  r.intent.raw_decode_height = 240;
  r.intent.alignment_method = AlignMethod::content_aligned_crop;
  r.intent.alignment_crop_left = 6;
  r.intent.alignment_crop_top = 4;
  // JSON has no infinity, so the score must come out as null. The text form has no line for it.
  r.intent.alignment_score = -std::numeric_limits<double>::infinity();
  // Matches the dimensions: 300 x 200 pixels at 4 bytes for a packed rgba1010102 pixel.
  r.intent.output_size_bytes = 240000;
  // The exposure values agree with each other: 0.5 EV gives the scale 1.414214, the midtone offset
  // of 1 EV halves it to 0.707107, and the HDR offset of 0.25 EV raises it by 2^0.25 to 0.840896.
  // The report only prints them, so a change to one does not update the others.
  r.intent.baseline_exposure = 0.5;
  r.intent.baseline_exposure_offset = 0.0;
  r.intent.total_exposure_ev = 0.5;
  r.intent.baseline_exposure_scale = std::sqrt(2.0);
  r.intent.midtone_offset_ev = 1.0;
  r.intent.final_exposure_scale = std::sqrt(2.0) / 2.0;
  r.intent.hdr_ev_offset = 0.25;
  r.intent.effective_exposure_scale = 0.8408964152537145;
  r.intent.midtone_sample_count = 12345;
  r.intent.original_raw_file_name = std::nullopt;
  r.intent.unique_camera_model = "Glintrove One";
  r.intent.preclip_channel_min = {0.0, 1e-05, 0.0};
  r.intent.preclip_channel_max = {1.7, 2.0, 0.5};
  r.packed_channel_min = {0, 0, 0};
  r.packed_channel_max = {1023, 1023, 512};
  r.intent.clipped_sample_count = 42;
  r.intent.raw_source_requested = RawSource::libraw;
  r.intent.raw_source_used = RawSource::libraw;
  r.intent.warnings = {"BaselineExposure not available in source RAW metadata; using 0.0."};
  return r;
}

TEST(DecodeReport, JsonFormIsExact) {
  EXPECT_EQ(report_json(sample_decode_report().to_dict()),
            R"({
  "stage": "decode",
  "hdr_format": "rgba1010102",
  "profile_name": "custom",
  "strength": 0.25,
  "dng_path": "/shots/caf\u00e9/IMG_1.dng",
  "jpg_path": "/shots/caf\u00e9/IMG_1.jpg",
  "output_raw_path": "/out/hdr_intent_rgba1010102.raw",
  "width": 300,
  "height": 200,
  "raw_decode_width": 320,
  "raw_decode_height": 240,
  "alignment_method": "content_aligned_crop",
  "alignment_crop_left": 6,
  "alignment_crop_top": 4,
  "alignment_score": null,
  "output_size_bytes": 240000,
  "baseline_exposure": 0.5,
  "baseline_exposure_offset": 0.0,
  "total_exposure_ev": 0.5,
  "baseline_exposure_scale": 1.4142135623730951,
  "midtone_offset_ev": 1.0,
  "final_exposure_scale": 0.7071067811865476,
  "hdr_ev_offset": 0.25,
  "effective_exposure_scale": 0.8408964152537145,
  "midtone_sample_count": 12345,
  "original_raw_file_name": null,
  "unique_camera_model": "Glintrove One",
  "preclip_channel_min": [
    0.0,
    1e-05,
    0.0
  ],
  "preclip_channel_max": [
    1.7,
    2.0,
    0.5
  ],
  "packed_channel_min": [
    0,
    0,
    0
  ],
  "packed_channel_max": [
    1023,
    1023,
    512
  ],
  "clipped_sample_count": 42,
  "raw_source_requested": "libraw",
  "raw_source_used": "libraw",
  "apple_raw_helper_version": null,
  "warnings": [
    "BaselineExposure not available in source RAW metadata; using 0.0."
  ]
}
)");
}

TEST(DecodeReport, TextFormShowsSixDecimalsAndOptionalLines) {
  DecodeReport r = sample_decode_report();
  r.intent.original_raw_file_name = "";  // present but empty: no line
  // Unlike in JSON, unset values get no line at all. Strength is printed with three decimals and
  // the other real numbers with six, so 1e-05 becomes 0.000010.
  EXPECT_EQ(r.to_text(),
            "Decode complete\n"
            "  HDR format: rgba1010102\n"
            "  Profile: custom\n"
            "  Strength: 0.250\n"
            "  RAW: /shots/caf\xc3\xa9/IMG_1.dng\n"
            "  JPG: /shots/caf\xc3\xa9/IMG_1.jpg\n"
            "  Output: /out/hdr_intent_rgba1010102.raw\n"
            "  Dimensions: 300x200\n"
            "  RAW decode dimensions: 320x240\n"
            "  Alignment: content_aligned_crop (crop left=6, top=4)\n"
            "  Output size (bytes): 240000\n"
            "  Baseline exposure: 0.500000 EV + 0.000000 EV = 0.500000 EV\n"
            "  Baseline exposure scale: 1.414214\n"
            "  Midtone offset EV: 1.000000\n"
            "  Final exposure scale: 0.707107\n"
            "  HDR EV offset: 0.250000\n"
            "  Effective exposure scale: 0.840896\n"
            "  Midtone sample count: 12345\n"
            "  Pre-clip channel min: [0.000000, 0.000010, 0.000000]\n"
            "  Pre-clip channel max: [1.700000, 2.000000, 0.500000]\n"
            "  Packed channel min: [0, 0, 0]\n"
            "  Packed channel max: [1023, 1023, 512]\n"
            "  Clipped sample count: 42\n"
            "  UniqueCameraModel: Glintrove One\n"
            "  Warnings:\n"
            "    - BaselineExposure not available in source RAW metadata; using 0.0.\n");
}

TEST(FullReport, JsonNestsRecordsAndTextShowsThemOnOneLine) {
  FullReport r;
  r.output_flavor = OutputFlavor::web_hdr;
  r.web_long_edge = 2048;
  r.web_jpeg_quality = 84;
  r.intent.profile_name = "balanced";
  r.intent.alignment_method = AlignMethod::none;
  r.max_content_boost = 6.0;
  r.target_display_nits = 1200.0;
  r.ultrahdr_command = {"/bin/ultrahdr_app", "-m", "0"};
  r.validation.iso_urn = "urn:iso:std:iso:ts:21496:-1";
  r.validation.gcontainer_directory_item_semantic = {"Primary", "GainMap"};
  r.validation.probe_max_content_boost = 6.0;
  r.validation.number_of_images = 2;
  r.validation.decode_probe_ok = true;
  // The newline and the apostrophe test the quoting in the text form: the newline is written as
  // \n, and the apostrophe makes the value switch from single to double quotes.
  r.validation.decode_probe_output = "--maxContentBoost 6.0\nit's";
  r.primary_image_verification.base_scan_length = 1000;
  r.primary_image_verification.output_scan_length = 1000;
  r.primary_image_verification.scan_data_equal = true;
  r.primary_image_verification.base_marker_sequence = {"0xe0", "0xdb", "0xc0", "0xc4", "0xda"};
  r.intent.warnings = {"one", "two"};

  // Const on purpose for the lookups below: on a mutable object, [] would insert an absent key as
  // null, and the is_null checks would pass for a misspelled or dropped field.
  const nlohmann::ordered_json dict = r.to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  EXPECT_EQ(keys.front(), "stage");
  // Adding or removing a top-level field changes this count, so it has to be updated together with
  // the report.
  EXPECT_EQ(keys.size(), 50U);
  EXPECT_EQ(dict["web_long_edge"], 2048);
  EXPECT_TRUE(dict["apple_mpf_layout"].is_null());
  EXPECT_EQ(dict["validation"]["number_of_images"], 2);
  EXPECT_TRUE(dict["validation"]["hdrgm_gain_map_min"].is_null());
  EXPECT_EQ(dict["primary_image_verification"]["base_marker_sequence"][4], "0xda");
  const std::string json = report_json(dict);
  EXPECT_THAT(json, HasSubstr("  \"validation\": {\n    \"iso_urn\": \"urn:iso:std:iso:ts:21496:-1\",\n"));

  const std::string text = r.to_text();
  // The strength was not set above, so its default appears as 0.000.
  EXPECT_THAT(
      text,
      StartsWith("Full pipeline complete\n  Output flavor: web-hdr\n  Web long edge: 2048\n  Web JPEG quality: 84\n"
                 "  Profile: balanced\n  Strength: 0.000\n"));
  EXPECT_THAT(text, Not(HasSubstr("Apple MPF layout")));
  EXPECT_THAT(text, HasSubstr("  Max content boost: 6.000000\n  Target display nits: 1200.000000\n"
                              "  Multi-channel gain map: False\n"));
  // Nested records are printed on one line in the style of a Python dict, with None, True and
  // False. Unlike at the top level, unset fields stay visible as None.
  EXPECT_THAT(text,
              HasSubstr("  Validation: {'iso_urn': 'urn:iso:std:iso:ts:21496:-1', 'hdrgm_version': None, "
                        "'hdrgm_gain_map_min': None, 'hdrgm_gain_map_max': None, 'hdrgm_hdr_capacity_max': None, "
                        "'gcontainer_directory_item_semantic': ['Primary', 'GainMap'], "
                        "'gcontainer_directory_item_mime': [], 'probe_min_content_boost': None, "
                        "'probe_max_content_boost': 6.0, 'probe_hdr_capacity_max': None, 'mpf_version': None, "
                        "'number_of_images': 2, 'preview_mp_image_type': None, 'gainmap_mp_image_type': None, "
                        "'gainmap_jpeg_magic_ok': False, 'decode_probe_ok': True, "
                        "'decode_probe_output': \"--maxContentBoost 6.0\\nit's\", 'apple_aux_type_present': None, "
                        "'apple_native_probe_ok': False, 'apple_native_probe_output': None}\n"));
  EXPECT_THAT(text,
              HasSubstr("  Primary image verification: {'base_scan_length': 1000, 'output_scan_length': 1000, "
                        "'scan_data_equal': True, 'base_marker_sequence': ['0xe0', '0xdb', '0xc0', '0xc4', '0xda'], "
                        "'output_marker_sequence': []}\n"));
  EXPECT_THAT(text, HasSubstr("  Warnings:\n    - one\n    - two\n"));
}

TEST(ProgressLine, CompactEscapedJsonAfterThePrefix) {
  // The prefix is followed by JSON without spaces or line breaks, so one event stays on one line;
  // non-ASCII text is escaped as in the reports.
  EXPECT_EQ(progress_line("failed", "error", "RAW file not found: /x/caf\xc3\xa9.dng"),
            R"(progress:{"stage":"failed","status":"error","message":"RAW file not found: /x/caf\u00e9.dng"})");
  // Turned off, the factory gives an empty reporter that tests as false.
  EXPECT_FALSE(make_progress_reporter(false));
  EXPECT_TRUE(make_progress_reporter(true));
  // An empty reporter must be accepted and skipped. There is nothing to compare, so the check is
  // that the call returns without throwing.
  report_progress({}, "decode_started", "running", "ignored without a reporter");
}

}  // namespace
}  // namespace glintrove::pipeline
