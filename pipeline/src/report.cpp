// Report records, their JSON and text forms, and progress lines.

#include "glintrove/pipeline/report.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <span>
#include <stdexcept>
#include <string_view>

#include "glintrove/common/json_writer.h"

namespace glintrove::pipeline {

using nlohmann::ordered_json;

namespace {

// An empty optional becomes JSON null instead of a missing key, so the set of keys does not depend
// on what was found. in_key_order needs this, because every key it lists must exist in one of its
// two objects.
template <typename T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// The word of a choice; null for none.
template <typename E>
ordered_json choice_value(E value) {
  return std::string(choice_name(value));
}
// For an optional argument both templates match, and overload resolution takes this one as the
// more specialized. The inner call passes the plain enum and so reaches the overload above; an
// empty optional gives null.
template <typename E>
ordered_json choice_value(const std::optional<E>& value) {
  return value ? choice_value(*value) : ordered_json(nullptr);
}

ordered_json number_array(const std::array<double, 3>& values) {
  return ordered_json::array({values[0], values[1], values[2]});
}

// Kept apart from number_array so that the elements are stored as JSON integers and not as
// floating-point numbers.
ordered_json integer_array(const std::array<int, 3>& values) {
  return ordered_json::array({values[0], values[1], values[2]});
}

ordered_json text_array(const std::vector<std::string>& values) {
  // Starting from an explicit array makes an empty list come out as an empty array; a
  // default-constructed value would be null.
  ordered_json array = ordered_json::array();
  for (const auto& value : values) array.push_back(value);
  return array;
}

// Fixed notation with six decimals, whatever the size of the value: 0.5 gives 0.500000 and 1200
// gives 1200.000000.
std::string six(double value) { return fmt::format("{:.6f}", value); }

std::string six_list(const std::array<double, 3>& values) {
  return fmt::format("[{}, {}, {}]", six(values[0]), six(values[1]), six(values[2]));
}

// A text in single quotes (double quotes when it holds a single quote and no double quote), with
// backslash, the quote and control characters escaped; other characters as they are.
std::string quoted_text(const std::string& text) {
  // A text such as it's is written in double quotes and needs no escape. A text holding both kinds
  // of quote falls back to single quotes, and the loop below then escapes each single quote in it.
  const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  for (const char ch : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would pass
    // the test for values below 0x20. As unsigned they are 0x80 or more and are copied unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    // The order of the tests matters: newline, carriage return and tab are also below 0x20, so
    // they must be matched before the general control-character case or they would come out in the
    // \x form.
    if (ch == '\\')
      out += "\\\\";
    else if (ch == quote)
      out += std::string("\\") + quote;
    else if (ch == '\n')
      out += "\\n";
    else if (ch == '\r')
      out += "\\r";
    else if (ch == '\t')
      out += "\\t";
    else if (byte < 0x20 || byte == 0x7f)
      out += fmt::format("\\x{:02x}", byte);
    else
      out += ch;
  }
  out += quote;
  return out;
}

// JSON has no literal for NaN or the infinities, so these are spelled here and only finite values
// go on to json_number_literal.
std::string plain_number(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return common::json_number_literal(value);
}

// One record on one line: {'key': value, ...}, texts quoted, absent values None, booleans True/False.
std::string record_line(const ordered_json& value) {
  // Works on the stored type and calls itself for the elements of arrays and objects, so nested
  // records stay on the same line. Signed and unsigned integers are distinct types in the JSON
  // library and each needs its own case; reading a large unsigned value as signed would change it.
  switch (value.type()) {
    case ordered_json::value_t::null:
      return "None";
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case ordered_json::value_t::number_integer:
      return fmt::format("{}", value.get<std::int64_t>());
    case ordered_json::value_t::number_unsigned:
      return fmt::format("{}", value.get<std::uint64_t>());
    case ordered_json::value_t::number_float:
      return plain_number(value.get<double>());
    case ordered_json::value_t::string:
      return quoted_text(value.get<std::string>());
    case ordered_json::value_t::array: {
      // The elements are rendered first and joined afterwards, which leaves no trailing comma and
      // gives [] for an empty array.
      std::vector<std::string> items;
      for (const auto& item : value) items.push_back(record_line(item));
      return fmt::format("[{}]", fmt::join(items, ", "));
    }
    case ordered_json::value_t::object: {
      std::vector<std::string> items;
      // ordered_json iterates in insertion order, so the members appear in the order in which
      // to_dict assigned them.
      for (const auto& [key, member] : value.items()) {
        items.push_back(fmt::format("{}: {}", quoted_text(key), record_line(member)));
      }
      // Doubled braces are fmt's escape for literal ones: the outer pairs print { and }, and the
      // middle pair is the placeholder for the joined members.
      return fmt::format("{{{}}}", fmt::join(items, ", "));
    }
    // Binary and discarded values would end here; the records that to_text passes in hold neither.
    default:
      return "None";
  }
}

// Uses the default format of the element type, so the integer channel values print without
// decimals, unlike six_list.
template <typename T>
std::string list_text(const std::array<T, 3>& values) {
  return fmt::format("[{}, {}, {}]", values[0], values[1], values[2]);
}

void append_warnings(std::string& out, const std::vector<std::string>& warnings) {
  // Without warnings the heading is left out too. The items are indented by four spaces to sit
  // below the heading, which has the two spaces of an ordinary report line.
  if (warnings.empty()) return;
  out += "  Warnings:\n";
  for (const auto& warning : warnings) out += fmt::format("    - {}\n", warning);
}

// The keys of each report in the order they are written: the report's own members and those of its
// intent record, interleaved.
constexpr std::array<std::string_view, 36> DECODE_REPORT_KEYS{
    "stage",
    "hdr_format",
    "profile_name",
    "strength",
    "dng_path",
    "jpg_path",
    "output_raw_path",
    "width",
    "height",
    "raw_decode_width",
    "raw_decode_height",
    "alignment_method",
    "alignment_crop_left",
    "alignment_crop_top",
    "alignment_score",
    "output_size_bytes",
    "baseline_exposure",
    "baseline_exposure_offset",
    "total_exposure_ev",
    "baseline_exposure_scale",
    "midtone_offset_ev",
    "final_exposure_scale",
    "hdr_ev_offset",
    "effective_exposure_scale",
    "midtone_sample_count",
    "original_raw_file_name",
    "unique_camera_model",
    "preclip_channel_min",
    "preclip_channel_max",
    "packed_channel_min",
    "packed_channel_max",
    "clipped_sample_count",
    "raw_source_requested",
    "raw_source_used",
    "apple_raw_helper_version",
    "warnings",
};

// The size is part of the type: one name too many does not compile, while one too few leaves an
// empty name at the end, which in_key_order then fails to find. The 50 names are the 19 members
// FullReport adds and the 31 of its intent record.
constexpr std::array<std::string_view, 50> FULL_REPORT_KEYS{
    "stage",
    "output_flavor",
    "web_long_edge",
    "web_jpeg_quality",
    "apple_mpf_layout",
    "apple_gcontainer_mode",
    "profile_name",
    "strength",
    "dng_path",
    "jpg_path",
    "hdr_raw_path",
    "stripped_jpg_path",
    "output_jpg_path",
    "result_jpg_path",
    "gainmap_path",
    "width",
    "height",
    "raw_decode_width",
    "raw_decode_height",
    "alignment_method",
    "alignment_crop_left",
    "alignment_crop_top",
    "alignment_score",
    "output_size_bytes",
    "baseline_exposure",
    "baseline_exposure_offset",
    "total_exposure_ev",
    "baseline_exposure_scale",
    "midtone_offset_ev",
    "final_exposure_scale",
    "hdr_ev_offset",
    "apple_gain_boost_ev",
    "effective_exposure_scale",
    "midtone_sample_count",
    "original_raw_file_name",
    "unique_camera_model",
    "preclip_channel_min",
    "preclip_channel_max",
    "clipped_sample_count",
    "min_content_boost",
    "max_content_boost",
    "target_display_nits",
    "use_multi_channel_gainmap",
    "ultrahdr_command",
    "validation",
    "primary_image_verification",
    "raw_source_requested",
    "raw_source_used",
    "apple_raw_helper_version",
    "warnings",
};

// The members of `own` and `shared` in the order of `keys`. Every member must be listed exactly once.
ordered_json in_key_order(std::span<const std::string_view> keys, const ordered_json& own, const ordered_json& shared) {
  // ordered_json keeps insertion order, so the order of the key table alone decides the order of
  // the output; the order of assignment inside `own` and `shared` has no effect.
  ordered_json d = ordered_json::object();
  for (const std::string_view key : keys) {
    const std::string name(key);
    const ordered_json& from = own.contains(name) ? own : shared;
    // Reads through at() because the source is const: a name found in neither object throws here,
    // where operator[] on a const object would have undefined behavior.
    d[name] = from.at(name);
  }
  // Catches a member that no key names, and also a name held by both objects, which is counted
  // twice in the sum but stored once in d. For a decode report the numbers are 5 own members plus
  // 31 shared ones against 36 keys.
  if (d.size() != own.size() + shared.size()) throw std::logic_error("a report member has no place in its key order");
  return d;
}

void write_stdout(const std::string& text) {
  // Writing by length keeps the text exactly as built: a % is not read as a format and an embedded
  // zero byte does not cut it short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing hands the text on at once, so it does not wait in the buffer while unbuffered or
  // separately flushed stderr output overtakes it.
  std::fflush(stdout);
}

}  // namespace

// Builds the part that the decode and the full report share. A member added here must also be
// added to both key tables, or both reports throw in in_key_order.
ordered_json IntentReport::to_dict() const {
  ordered_json d = ordered_json::object();
  d["profile_name"] = profile_name;
  d["strength"] = strength;
  d["dng_path"] = dng_path;
  d["jpg_path"] = jpg_path;
  d["width"] = width;
  d["height"] = height;
  d["raw_decode_width"] = raw_decode_width;
  d["raw_decode_height"] = raw_decode_height;
  d["alignment_method"] = choice_value(alignment_method);
  d["alignment_crop_left"] = alignment_crop_left;
  d["alignment_crop_top"] = alignment_crop_top;
  // The score appears in the JSON only, as null when there is none; the text forms show the method
  // and the crop without it.
  d["alignment_score"] = optional_value(alignment_score);
  d["output_size_bytes"] = output_size_bytes;
  d["baseline_exposure"] = baseline_exposure;
  d["baseline_exposure_offset"] = baseline_exposure_offset;
  d["total_exposure_ev"] = total_exposure_ev;
  d["baseline_exposure_scale"] = baseline_exposure_scale;
  d["midtone_offset_ev"] = midtone_offset_ev;
  d["final_exposure_scale"] = final_exposure_scale;
  d["hdr_ev_offset"] = hdr_ev_offset;
  d["effective_exposure_scale"] = effective_exposure_scale;
  d["midtone_sample_count"] = midtone_sample_count;
  // A present but empty name stays an empty string here, while DecodeReport::to_text drops the
  // line for it.
  d["original_raw_file_name"] = optional_value(original_raw_file_name);
  d["unique_camera_model"] = optional_value(unique_camera_model);
  d["preclip_channel_min"] = number_array(preclip_channel_min);
  d["preclip_channel_max"] = number_array(preclip_channel_max);
  d["clipped_sample_count"] = clipped_sample_count;
  d["raw_source_requested"] = choice_value(raw_source_requested);
  d["raw_source_used"] = choice_value(raw_source_used);
  d["apple_raw_helper_version"] = apple_raw_helper_version;
  d["warnings"] = text_array(warnings);
  return d;
}

// The intent members are merged to the same level as the report's own, not nested under a key of
// their own.
ordered_json DecodeReport::to_dict() const {
  ordered_json own = ordered_json::object();
  // The stage is a fixed word and tells a reader of the JSON which of the two report shapes
  // follows; FullReport writes "full".
  own["stage"] = "decode";
  own["hdr_format"] = hdr_format;
  own["output_raw_path"] = output_raw_path;
  own["packed_channel_min"] = integer_array(packed_channel_min);
  own["packed_channel_max"] = integer_array(packed_channel_max);
  return in_key_order(DECODE_REPORT_KEYS, own, intent.to_dict());
}

// Builds the whole text in memory, one labeled line per value, so emit_report can hand it over in
// a single write.
std::string DecodeReport::to_text() const {
  std::string out = "Decode complete\n";
  // Captures `out` by reference and adds the two-space indent and the newline, so the texts passed
  // in carry neither.
  const auto line = [&](const std::string& text) { out += "  " + text + "\n"; };
  line(fmt::format("HDR format: {}", hdr_format));
  line(fmt::format("Profile: {}", intent.profile_name));
  line(fmt::format("Strength: {:.3f}", intent.strength));
  line(fmt::format("RAW: {}", intent.dng_path));
  line(fmt::format("JPG: {}", intent.jpg_path));
  line(fmt::format("Output: {}", output_raw_path));
  line(fmt::format("Dimensions: {}x{}", intent.width, intent.height));
  line(fmt::format("RAW decode dimensions: {}x{}", intent.raw_decode_width, intent.raw_decode_height));
  line(fmt::format("Alignment: {} (crop left={}, top={})", choice_name(intent.alignment_method),
                   intent.alignment_crop_left, intent.alignment_crop_top));
  line(fmt::format("Output size (bytes): {}", intent.output_size_bytes));
  // The sum is printed as stored in the record and is not added up again here. Each figure is
  // rounded to six decimals on its own, so the last digit of the printed terms may not add up
  // exactly.
  line(fmt::format("Baseline exposure: {} EV + {} EV = {} EV", six(intent.baseline_exposure),
                   six(intent.baseline_exposure_offset), six(intent.total_exposure_ev)));
  line(fmt::format("Baseline exposure scale: {}", six(intent.baseline_exposure_scale)));
  line(fmt::format("Midtone offset EV: {}", six(intent.midtone_offset_ev)));
  line(fmt::format("Final exposure scale: {}", six(intent.final_exposure_scale)));
  line(fmt::format("HDR EV offset: {}", six(intent.hdr_ev_offset)));
  line(fmt::format("Effective exposure scale: {}", six(intent.effective_exposure_scale)));
  line(fmt::format("Midtone sample count: {}", intent.midtone_sample_count));
  line(fmt::format("Pre-clip channel min: {}", six_list(intent.preclip_channel_min)));
  line(fmt::format("Pre-clip channel max: {}", six_list(intent.preclip_channel_max)));
  line(fmt::format("Packed channel min: {}", list_text(packed_channel_min)));
  line(fmt::format("Packed channel max: {}", list_text(packed_channel_max)));
  line(fmt::format("Clipped sample count: {}", intent.clipped_sample_count));
  // The first test guards the dereference; the second also leaves out a name that is present but
  // empty.
  if (intent.original_raw_file_name && !intent.original_raw_file_name->empty()) {
    line(fmt::format("OriginalRawFileName: {}", *intent.original_raw_file_name));
  }
  if (intent.unique_camera_model && !intent.unique_camera_model->empty()) {
    line(fmt::format("UniqueCameraModel: {}", *intent.unique_camera_model));
  }
  // Appended last because the warnings form an open-ended block that closes the text.
  append_warnings(out, intent.warnings);
  return out;
}

// Serves two outputs: nested in the JSON report, and as one line of the text report through
// record_line. No key table reorders this record, so the order of the assignments is the order the
// reader sees.
ordered_json ValidationReport::to_dict() const {
  ordered_json d = ordered_json::object();
  d["iso_urn"] = optional_value(iso_urn);
  d["hdrgm_version"] = optional_value(hdrgm_version);
  // These three keys are written as null in each report; the values measured by the decode probe
  // are under the probe_ keys below.
  d["hdrgm_gain_map_min"] = nullptr;
  d["hdrgm_gain_map_max"] = nullptr;
  d["hdrgm_hdr_capacity_max"] = nullptr;
  d["gcontainer_directory_item_semantic"] = text_array(gcontainer_directory_item_semantic);
  d["gcontainer_directory_item_mime"] = text_array(gcontainer_directory_item_mime);
  d["probe_min_content_boost"] = optional_value(probe_min_content_boost);
  d["probe_max_content_boost"] = optional_value(probe_max_content_boost);
  d["probe_hdr_capacity_max"] = optional_value(probe_hdr_capacity_max);
  // The two lengths that ensure_validation_passes compares, mpf_primary_image_size and
  // primary_image_length, are used for that check only and are not written out.
  d["mpf_version"] = optional_value(mpf_version);
  d["number_of_images"] = optional_value(number_of_images);
  d["preview_mp_image_type"] = optional_value(preview_mp_image_type);
  d["gainmap_mp_image_type"] = optional_value(gainmap_mp_image_type);
  d["gainmap_jpeg_magic_ok"] = gainmap_jpeg_magic_ok;
  d["decode_probe_ok"] = decode_probe_ok;
  d["decode_probe_output"] = optional_value(decode_probe_output);
  // validate_output fills this only for the apple_native flavor, so for the other flavors it is
  // null.
  d["apple_aux_type_present"] = optional_value(apple_aux_type_present);
  d["apple_native_probe_ok"] = apple_native_probe_ok;
  d["apple_native_probe_output"] = optional_value(apple_native_probe_output);
  return d;
}

// Carries the lengths and the result of the comparison, not the scan bytes. Differing marker
// sequences are shown for information; ensure_primary_image_preserved looks only at
// scan_data_equal.
ordered_json PrimaryImageVerification::to_dict() const {
  ordered_json d = ordered_json::object();
  d["base_scan_length"] = base_scan_length;
  d["output_scan_length"] = output_scan_length;
  d["scan_data_equal"] = scan_data_equal;
  d["base_marker_sequence"] = text_array(base_marker_sequence);
  d["output_marker_sequence"] = text_array(output_marker_sequence);
  return d;
}

ordered_json FullReport::to_dict() const {
  ordered_json own = ordered_json::object();
  own["stage"] = "full";
  own["output_flavor"] = choice_value(output_flavor);
  // Null means that the setting was not given for this run; the text form leaves the whole line
  // out in that case.
  own["web_long_edge"] = optional_value(web_long_edge);
  own["web_jpeg_quality"] = optional_value(web_jpeg_quality);
  own["apple_mpf_layout"] = choice_value(apple_mpf_layout);
  own["apple_gcontainer_mode"] = choice_value(apple_gcontainer_mode);
  own["hdr_raw_path"] = hdr_raw_path;
  own["stripped_jpg_path"] = stripped_jpg_path;
  own["output_jpg_path"] = output_jpg_path;
  own["result_jpg_path"] = result_jpg_path;
  own["gainmap_path"] = gainmap_path;
  own["apple_gain_boost_ev"] = apple_gain_boost_ev;
  own["min_content_boost"] = min_content_boost;
  own["max_content_boost"] = max_content_boost;
  own["target_display_nits"] = target_display_nits;
  own["use_multi_channel_gainmap"] = use_multi_channel_gainmap;
  own["ultrahdr_command"] = text_array(ultrahdr_command);
  // The two nested records count as one member each in the size check of in_key_order, so their
  // inner keys need no place in the key table.
  own["validation"] = validation.to_dict();
  own["primary_image_verification"] = primary_image_verification.to_dict();
  return in_key_order(FULL_REPORT_KEYS, own, intent.to_dict());
}

// Gives less detail than the decode text: the exposure sum, the channel ranges and the clipped
// count are left to the JSON form, while the paths, gain-map settings and check results are added.
std::string FullReport::to_text() const {
  std::string out = "Full pipeline complete\n";
  const auto line = [&](const std::string& text) { out += "  " + text + "\n"; };
  line(fmt::format("Output flavor: {}", choice_name(output_flavor)));
  // Each optional setting is tested before it is dereferenced, and the line is skipped when there
  // is no value.
  if (web_long_edge) line(fmt::format("Web long edge: {}", *web_long_edge));
  if (web_jpeg_quality) line(fmt::format("Web JPEG quality: {}", *web_jpeg_quality));
  if (apple_mpf_layout) line(fmt::format("Apple MPF layout: {}", choice_name(*apple_mpf_layout)));
  if (apple_gcontainer_mode) line(fmt::format("Apple GContainer mode: {}", choice_name(*apple_gcontainer_mode)));
  line(fmt::format("Profile: {}", intent.profile_name));
  line(fmt::format("Strength: {:.3f}", intent.strength));
  line(fmt::format("RAW: {}", intent.dng_path));
  line(fmt::format("JPG: {}", intent.jpg_path));
  line(fmt::format("HDR raw: {}", hdr_raw_path));
  line(fmt::format("Stripped JPEG: {}", stripped_jpg_path));
  line(fmt::format("Output JPEG: {}", output_jpg_path));
  line(fmt::format("Result JPEG: {}", result_jpg_path));
  line(fmt::format("Gain map JPEG: {}", gainmap_path));
  line(fmt::format("Dimensions: {}x{}", intent.width, intent.height));
  line(fmt::format("RAW decode dimensions: {}x{}", intent.raw_decode_width, intent.raw_decode_height));
  line(fmt::format("Alignment: {} (crop left={}, top={})", choice_name(intent.alignment_method),
                   intent.alignment_crop_left, intent.alignment_crop_top));
  line(fmt::format("Output size (bytes): {}", intent.output_size_bytes));
  line(fmt::format("Baseline exposure scale: {}", six(intent.baseline_exposure_scale)));
  line(fmt::format("Midtone offset EV: {}", six(intent.midtone_offset_ev)));
  line(fmt::format("Final exposure scale: {}", six(intent.final_exposure_scale)));
  line(fmt::format("HDR EV offset: {}", six(intent.hdr_ev_offset)));
  line(fmt::format("Effective exposure scale: {}", six(intent.effective_exposure_scale)));
  line(fmt::format("Min content boost: {}", six(min_content_boost)));
  line(fmt::format("Max content boost: {}", six(max_content_boost)));
  line(fmt::format("Target display nits: {}", six(target_display_nits)));
  // Spelled as record_line spells booleans, so the text report uses one form throughout.
  line(fmt::format("Multi-channel gain map: {}", use_multi_channel_gainmap ? "True" : "False"));
  line(fmt::format("Midtone sample count: {}", intent.midtone_sample_count));
  // record_line escapes newlines inside texts, so even a probe output of several lines stays on
  // this one line and keeps the indented layout intact.
  line(fmt::format("Validation: {}", record_line(validation.to_dict())));
  line(fmt::format("Primary image verification: {}", record_line(primary_image_verification.to_dict())));
  append_warnings(out, intent.warnings);
  return out;
}

// The added newline ends the output as the text form ends, so both can go through write_stdout
// unchanged.
std::string report_json(const ordered_json& dict) { return common::write_json_pretty(dict) + "\n"; }

// The report goes to stdout while progress lines go to stderr, so a caller can capture one without
// the other.
void emit_report(const DecodeReport& report, bool as_json) {
  write_stdout(as_json ? report_json(report.to_dict()) : report.to_text());
}

void emit_report(const FullReport& report, bool as_json) {
  write_stdout(as_json ? report_json(report.to_dict()) : report.to_text());
}

// The fixed prefix lets a reader pick these lines out of other stderr output. JSON escapes a
// newline inside a string, so a message of several lines still gives a single line.
std::string progress_line(std::string_view stage, std::string_view status, std::string_view message) {
  ordered_json object = ordered_json::object();
  object["stage"] = std::string(stage);
  object["status"] = std::string(status);
  object["message"] = std::string(message);
  return "progress:" + common::write_json_compact(object);
}

ProgressReporter make_progress_reporter(bool enabled) {
  // An empty reporter tests as false, which is how report_progress knows to do nothing. Callers
  // should go through that function instead of calling the reporter directly.
  if (!enabled) return {};
  return [](std::string_view stage, std::string_view status, std::string_view message) {
    // One write per line, so that a line never spans two writes.
    const std::string line = progress_line(stage, status, message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed per line so that a reader on the other end of a pipe sees each step when it happens.
    std::fflush(stderr);
  };
}

void report_progress(const ProgressReporter& reporter, std::string_view stage, std::string_view status,
                     std::string_view message) {
  if (reporter) reporter(stage, status, message);
}

}  // namespace glintrove::pipeline
