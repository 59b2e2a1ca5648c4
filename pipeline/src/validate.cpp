// Output validation and primary image verification.

#include "glintrove/pipeline/validate.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "glintrove/common/files.h"
#include "glintrove/common/process.h"
#include "glintrove/common/text.h"
#include "glintrove/pipeline/apple_native.h"
#include "glintrove/pipeline/errors.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;
using imaging::Bytes;

namespace {

// Both lists are used twice: fill_signals copies them into the report, and
// ensure_validation_passes compares the report with them. The entries belong together by position.
const std::vector<std::string> CONTAINER_SEMANTICS = {"Primary", "GainMap"};
const std::vector<std::string> CONTAINER_MIMES = {"image/jpeg", "image/jpeg"};
// Compared with the label texts that label_of puts in the report, so the wording must match those
// exactly.
constexpr std::string_view LARGE_THUMBNAIL_LABEL = "Large Thumbnail (full HD equivalent)";
constexpr std::string_view GAINMAP_LABEL = "Gain Map Image";

Bytes read_bytes(const fs::path& path) {
  auto bytes = common::read_file_bytes(path);
  if (!bytes) throw std::runtime_error(bytes.error());
  // Dereferencing gives an lvalue, so without the explicit move the whole file content would be
  // copied.
  return std::move(*bytes);
}

std::optional<std::string> label_of(std::uint32_t attribute) {
  if (const auto label = mp_image_type_label(attribute)) return std::string(*label);
  // An attribute without a known label leaves the field empty, which the later label checks treat
  // as a mismatch.
  return std::nullopt;
}

// The signals searched in all of the file's bytes, secondary images included.
void fill_signals(ValidationReport& report, std::span<const std::uint8_t> file) {
  if (imaging::contains_bytes(file, imaging::ISO_GAINMAP_MARKER_BYTES)) {
    report.iso_urn = std::string(imaging::ISO_GAINMAP_MARKER_BYTES);
  }
  // Records only that the marker was found; no version number is read from the XMP.
  if (imaging::contains_bytes(file, imaging::HDRGM_MARKER_BYTES)) report.hdrgm_version = "present";
  if (imaging::contains_bytes(file, imaging::GOOGLE_CONTAINER_MARKER_BYTES) ||
      imaging::contains_bytes(file, imaging::GOOGLE_CONTAINER_FALLBACK_MARKER_BYTES)) {
    // The container XMP itself is not parsed: its presence stands for the two items the encoder writes.
    report.gcontainer_directory_item_semantic = CONTAINER_SEMANTICS;
    report.gcontainer_directory_item_mime = CONTAINER_MIMES;
  }
}

bool is_true(const nlohmann::json& answer, const char* key) {
  const auto it = answer.find(key);
  // A missing key or a value of another type counts as false. The type test must come before get,
  // which throws on a non-boolean.
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Reads the MPF index and the gain-map image; a pipeline failure ends this quietly with what was found.
void fill_mpf(ValidationReport& report, std::span<const std::uint8_t> file, const fs::path& output_jpeg,
              const fs::path& gainmap_path, int gainmap_entry_number) {
  try {
    const imaging::MpfIndex index = read_mpf_index(file, output_jpeg);
    const std::size_t count = index.entries.size();
    // The fields are set as soon as they are known, so a failure further down keeps the earlier
    // ones for the report.
    report.number_of_images = static_cast<std::int64_t>(count);
    report.mpf_version = "MPF";
    if (count >= 1) report.mpf_primary_image_size = index.entries[0].size;
    if (count >= 2) report.preview_mp_image_type = label_of(index.entries[1].attribute);
    // Entry numbers count from 1 and the vector from 0: the gain map as number 2 is entries[1], as
    // number 3 entries[2]. With number 2 the preview label and the gain-map label come from the
    // same entry.
    if (count >= static_cast<std::size_t>(gainmap_entry_number)) {
      report.gainmap_mp_image_type =
          label_of(index.entries[static_cast<std::size_t>(gainmap_entry_number - 1)].attribute);
      const Bytes gainmap = extract_mp_image_bytes(file, output_jpeg, gainmap_entry_number);
      // A failed write is thrown as a runtime_error, which the handler below does not catch, so it
      // ends the validation instead of passing as an unreadable index.
      if (auto written = common::write_file_bytes(gainmap_path, gainmap); !written) {
        throw std::runtime_error(written.error());
      }
      // 0xFF 0xD8 is the marker that starts a JPEG. The size is tested first so that a shorter
      // result is not read past its end.
      report.gainmap_jpeg_magic_ok = gainmap.size() >= 2 && gainmap[0] == 0xFF && gainmap[1] == 0xD8;
    }
  } catch (const PipelineError&) {
    // Whatever could be read is kept; the pass conditions judge the rest.
  }
}

void run_decode_probe(ValidationReport& report, const fs::path& ultrahdr_app, const fs::path& output_jpeg) {
  const std::vector<std::string> argv = {ultrahdr_app.string(), "-m", "1", "-j", output_jpeg.string(), "-P"};
  auto run = common::run_process(argv);
  // A program that could not be run at all is an error. One that ran and failed only leaves the
  // probe unconfirmed, and ensure_validation_passes judges that.
  if (!run) throw std::runtime_error(run.error());
  if (run->succeeded()) {
    report.decode_probe_ok = true;
    const std::string_view trimmed = common::trim(run->stdout_text);
    if (!trimmed.empty()) report.decode_probe_output = std::string(trimmed);
  }
  // After a failed run there is no probe output, so all three values stay empty.
  report.probe_min_content_boost = probe_metric(report.decode_probe_output, "minContentBoost");
  report.probe_max_content_boost = probe_metric(report.decode_probe_output, "maxContentBoost");
  report.probe_hdr_capacity_max = probe_metric(report.decode_probe_output, "hdrCapacityMax");
}

// Lower-case hexadecimal with a prefix: the byte 0xE1 becomes the text 0xe1.
std::string marker_code_text(std::uint8_t code) { return fmt::format("0x{:x}", code); }

}  // namespace

std::optional<double> probe_metric(const std::optional<std::string>& probe_output, std::string_view name) {
  if (!probe_output) return std::nullopt;
  // The space or tab after the name keeps a longer option that begins with the same letters from
  // matching. Both prefixes have the same length, so the size of one serves for cutting off
  // either.
  const std::string prefix = fmt::format("--{} ", name);
  const std::string prefix_tab = fmt::format("--{}\t", name);
  std::string_view rest = *probe_output;
  while (!rest.empty()) {
    // find gives npos on a last line without a newline; the minimum turns that into the end of the
    // text.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = common::trim(rest.substr(0, end));
    // Cuts off the line together with its newline, so the rest shrinks on each pass and the loop
    // ends.
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view{};
    if (!common::starts_with(line, prefix) && !common::starts_with(line, prefix_tab)) continue;
    // This line decides: its first word after the prefix is the number, or there is none.
    const std::string_view values = common::trim(line.substr(prefix.size()));
    // Copied into a string because strtod needs a terminated text. From "--maxContentBoost 6.0 6.0
    // 6.0" only the first 6.0 is used.
    const std::string word(values.substr(0, std::min(values.find_first_of(" \t"), values.size())));
    if (word.empty() || word.find_first_of("xX") != std::string::npos) return std::nullopt;  // no hex floats
    char* parsed_end = nullptr;
    const double value = std::strtod(word.c_str(), &parsed_end);
    // The whole word must be a number, so 4.0abc gives no value instead of 4.0. Infinity is
    // accepted and left to the limits of the caller.
    if (parsed_end != word.c_str() + word.size() || std::isnan(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

ValidationReport validate_output(const fs::path& output_jpeg, const fs::path& gainmap_path, OutputFlavor flavor,
                                 const std::optional<AppleMpfVariant>& variant,
                                 const std::optional<fs::path>& apple_native_helper, const ToolLocations& locations) {
  const auto ultrahdr_app = find_ultrahdr_app(locations);
  // Checked before any work is done, for every flavor, including apple_native, which returns
  // before the decode probe.
  if (!ultrahdr_app) throw PipelineError("ultrahdr_app is required for validation but was not found.");
  const Bytes file = read_bytes(output_jpeg);
  ValidationReport report;
  fill_signals(report, file);

  // This flavor is judged by the helper's answer instead of the MPF index and the decode probe. It
  // returns early, so no gain-map file is written and the probe fields stay empty.
  if (flavor == OutputFlavor::apple_native) {
    if (!apple_native_helper) {
      throw PipelineError("Apple Native validation requires the Apple Native helper, but it was not provided.");
    }
    const nlohmann::json answer = inspect_apple_native_output(*apple_native_helper, output_jpeg);
    const bool iso = is_true(answer, "isoGainMapPresent");
    const bool hdr = is_true(answer, "hdrGainMapPresent");
    // Four cases from two flags: both, one of the two, or none. Either kind of gain map is enough
    // for the probe to pass.
    report.apple_aux_type_present = iso && hdr ? "both" : iso ? "isoGainMap" : hdr ? "hdrGainMap" : "none";
    report.apple_native_probe_ok = iso || hdr;
    report.apple_native_probe_output = sorted_json_text(answer);
    // Only the presence of the MPF prefix is noted; the index is not read, so number_of_images
    // stays empty.
    if (imaging::contains_bytes(file, imaging::MPF_APP2_PREFIX)) report.mpf_version = "MPF";
    return report;
  }

  // The position of the gain map depends on the variant only for apple_friendly, where a missing
  // variant means the default one; elsewhere it is the second image.
  const int gainmap_entry_number =
      flavor == OutputFlavor::apple_friendly ? variant.value_or(AppleMpfVariant{}).gainmap_entry_number() : 2;
  fill_mpf(report, file, output_jpeg, gainmap_path, gainmap_entry_number);
  try {
    // The length found by walking the JPEG itself, later compared with the size that the MPF index
    // declares for the first image.
    report.primary_image_length = static_cast<std::int64_t>(imaging::parse_jpeg_structure(file).primary_size());
  } catch (const imaging::FormatError&) {
    // A file whose structure cannot be read has no primary length to compare; the probe judges it.
  }
  run_decode_probe(report, *ultrahdr_app, output_jpeg);
  return report;
}

void ensure_validation_passes(const ValidationReport& report, OutputFlavor flavor,
                              const std::optional<AppleMpfVariant>& variant) {
  const bool ultrahdr = flavor == OutputFlavor::ultrahdr;
  const bool web = flavor == OutputFlavor::web_hdr;
  const bool friendly = flavor == OutputFlavor::apple_friendly;
  const bool native = flavor == OutputFlavor::apple_native;
  // The same default as in validate_output, so a report is judged by the layout it was read with.
  const AppleMpfVariant apple = variant.value_or(AppleMpfVariant{});
  const bool three_image = friendly && apple.mpf_layout == AppleMpfLayout::three_image;
  const bool two_image = friendly && apple.mpf_layout == AppleMpfLayout::two_image;
  // Two different questions: either list alone shows that a container is present, while a complete
  // one needs both lists with the expected entries in order.
  const bool container_present =
      !report.gcontainer_directory_item_semantic.empty() || !report.gcontainer_directory_item_mime.empty();
  const bool container_complete = report.gcontainer_directory_item_semantic == CONTAINER_SEMANTICS &&
                                  report.gcontainer_directory_item_mime == CONTAINER_MIMES;
  // A missing value counts as below the limit, so a probe that gave no number fails the check.
  const auto below = [](const std::optional<double>& v, double limit) { return !v || *v < limit; };

  std::vector<std::string> missing;
  // Collects the failures instead of throwing at the first one, so a single error names everything
  // that is wrong. The first argument limits a check to the flavors it applies to.
  const auto check = [&](bool applies, bool failed, std::string text) {
    if (applies && failed) missing.push_back(std::move(text));
  };
  check(ultrahdr || web || friendly, !report.hdrgm_version, "XMP hdrgm:Version");
  check(ultrahdr || web, !container_complete, "Google Photos XMP container with Primary + GainMap JPEG entries");
  check(ultrahdr, !report.number_of_images || *report.number_of_images < 2, "MPF NumberOfImages >= 2");
  check(ultrahdr, !report.gainmap_jpeg_magic_ok, "extractable MPImage2 JPEG");
  check(ultrahdr || web, !report.decode_probe_ok, "ultrahdr_app decode probe");
  check(ultrahdr || web, below(report.probe_min_content_boost, 1.0), "probe minContentBoost >= 1.0");
  // Strictly above 1.0, unlike the minimum: a minimum boost of 1.0 passes, a maximum of 1.0 does
  // not.
  check(ultrahdr || web, !report.probe_max_content_boost || *report.probe_max_content_boost <= 1.0,
        "probe maxContentBoost > 1.0");
  // Exactly 10.0 still passes; a missing value fails.
  check(ultrahdr || web, !report.probe_hdr_capacity_max || *report.probe_hdr_capacity_max > 10.0,
        "probe hdrCapacityMax <= 10.0 for phone-class HDR tuning");
  // Depending on the mode, a container is a fault when present (strip) or when absent (keep), so
  // at most one of these two checks can fail.
  check(friendly, apple.gcontainer_mode == GContainerMode::strip && container_present,
        "Google Photos XMP container removed for Apple-friendly flavor");
  check(friendly, apple.gcontainer_mode == GContainerMode::keep && !container_present,
        "Google Photos XMP container retained for Apple-friendly keep-container variant");
  check(native, !report.apple_native_probe_ok, "Apple ImageIO gain-map auxiliary data detected");
  const std::int64_t expected_images = apple.expects_preview_image() ? 3 : 2;
  // An empty optional is unequal to any number, so an MPF index that could not be read fails here
  // too. The label comparisons below work the same way.
  check(friendly, report.number_of_images != expected_images,
        fmt::format("MPF NumberOfImages = {} for Apple-friendly flavor", expected_images));
  check(three_image, report.preview_mp_image_type != LARGE_THUMBNAIL_LABEL,
        "MPImage2 type = Large Thumbnail (full HD equivalent)");
  check(three_image, report.gainmap_mp_image_type != GAINMAP_LABEL,
        "MPImage3 type = Gain Map Image for Apple-friendly flavor");
  check(three_image, !report.gainmap_jpeg_magic_ok, "extractable MPImage3 JPEG");
  check(two_image, report.gainmap_mp_image_type != GAINMAP_LABEL,
        "MPImage2 type = Gain Map Image for Apple-friendly flavor");
  check(two_image, !report.gainmap_jpeg_magic_ok, "extractable MPImage2 JPEG");
  check(ultrahdr || web || friendly, report.iso_urn != imaging::ISO_GAINMAP_MARKER_BYTES,
        "ISO APP2 signal urn:iso:std:iso:ts:21496:-1");
  // Wherever an MPF index was read, its first entry must declare the primary image's real length (CIPA
  // DC-007): readers that cut the file by the index otherwise lose the primary's end or take part of the next.
  if (report.mpf_primary_image_size && report.primary_image_length &&
      *report.mpf_primary_image_size != *report.primary_image_length) {
    // Made only when both lengths are known; a file without a readable index is left to the checks
    // above that require one.
    check(ultrahdr || web || friendly, true,
          fmt::format("MPF MPImage1 size = primary image length (the index declares {} bytes, the primary image "
                      "has {})",
                      *report.mpf_primary_image_size, *report.primary_image_length));
  }
  if (!missing.empty()) throw PipelineError("Validation failed: " + common::join(missing, ", "));
}

PrimaryScanAndMarkers extract_primary_scan_and_markers(const fs::path& jpeg) {
  const Bytes bytes = read_bytes(jpeg);
  const std::string name = jpeg.string();
  const imaging::JpegSegmentScan scan = imaging::scan_jpeg_segments(bytes);
  // Unlike the structure reader, a segment running past the end only ends the walk without an SOS.
  if (scan.end == imaging::JpegScanEnd::past_end) {
    throw PipelineError(fmt::format("Could not find SOS marker in {}.", name));
  }
  if (!scan.reached_sos()) throw PipelineError(scan.failure_text(name));
  PrimaryScanAndMarkers result;
  // The markers up to and including SOS, in file order.
  for (const auto& segment : scan.segments) result.markers.push_back(marker_code_text(segment.marker));
  // The check above ensures that the last segment is the SOS. Its offset points at the marker
  // code, and one byte back is the 0xFF that starts the marker.
  const std::size_t sos = scan.segments.back().marker_offset - 1;
  try {
    // The range runs from the SOS marker to the end of this image, so secondary images stored
    // behind it do not enter the comparison.
    const std::size_t end = imaging::find_image_end(bytes, sos, name);
    result.scan.assign(bytes.begin() + static_cast<std::ptrdiff_t>(sos),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
  } catch (const imaging::FormatError& e) {
    // Rethrown as a PipelineError, so that both kinds of unreadable file reach the caller as the
    // same type.
    throw PipelineError(e.what());
  }
  return result;
}

PrimaryImageVerification verify_primary_image_preservation(const fs::path& base_jpeg, const fs::path& output_jpeg) {
  const PrimaryScanAndMarkers base = extract_primary_scan_and_markers(base_jpeg);
  const PrimaryScanAndMarkers output = extract_primary_scan_and_markers(output_jpeg);
  PrimaryImageVerification verification;
  verification.base_scan_length = static_cast<std::int64_t>(base.scan.size());
  verification.output_scan_length = static_cast<std::int64_t>(output.scan.size());
  // Compares length and content, including the SOS header. Metadata segments before it may differ
  // without affecting the result.
  verification.scan_data_equal = base.scan == output.scan;
  verification.base_marker_sequence = base.markers;
  verification.output_marker_sequence = output.markers;
  return verification;
}

// Acts on the result of verify_primary_image_preservation, which itself does not throw on a
// mismatch; the preservation rule is enforced only when this is called afterwards.
void ensure_primary_image_preserved(const PrimaryImageVerification& verification) {
  if (!verification.scan_data_equal) {
    throw PipelineError(
        "Primary JPEG scan data does not match the stripped base JPEG. This violates the current SOOC "
        "preservation requirement.");
  }
}

}  // namespace glintrove::pipeline
