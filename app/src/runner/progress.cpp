/*
 * Turns the stages of one pair's processing into progress events for the app's listeners. A
 * ProgressEmitter holds the job, pair and position data that its events share, and each emit_
 * helper adds its own stage, status and message before passing through emit. The report helpers
 * read warnings out of a JSON report and treat a missing or oddly shaped field as no warnings.
 */
#include "glintrove/app/runner/progress.h"

#include <utility>

namespace glintrove::app {

// The handle is kept as a pointer and must outlive the emitter; the pair's texts are copied, so
// the pair need not.
ProgressEmitter::ProgressEmitter(AppHandle& handle, std::string job_id, const ProcessPairInput& pair,
                                 std::uint64_t index, std::uint64_t total)
    : handle_(&handle),
      job_id_(std::move(job_id)),
      stem_(pair.stem),
      dng_path_(pair.dng),
      jpeg_path_(pair.jpeg),
      index_(index),
      total_(total) {}

void ProgressEmitter::emit(std::string stage, PairStatus status, std::string message,
                           std::optional<std::string> result_jpg_path, std::vector<std::string> warnings,
                           std::optional<std::string> error, std::optional<Json> report) const {
  ProcessProgressEvent event;
  event.job_id = job_id_;
  event.stem = stem_;
  event.dng_path = dng_path_;
  event.jpeg_path = jpeg_path_;
  event.index = index_;
  event.total = total_;
  event.stage = std::move(stage);
  event.status = status;
  event.message = std::move(message);
  event.result_jpg_path = std::move(result_jpg_path);
  event.warnings = std::move(warnings);
  event.error = std::move(error);
  event.report = std::move(report);
  try {
    handle_->emit(std::string(PROGRESS_EVENT_NAME), to_json(event));
  } catch (...) {
    // A listener that cannot take the event must not stop the run.
  }
}

void ProgressEmitter::emit_queued() const {
  emit("queued", PairStatus::pending, "Queued for processing.", std::nullopt, {}, std::nullopt, std::nullopt);
}

void ProgressEmitter::emit_relayed(const std::string& stage, const std::string& message) const {
  emit(stage, PairStatus::processing, message, std::nullopt, {}, std::nullopt, std::nullopt);
}

void ProgressEmitter::emit_skipped(const std::string& output_jpg_path) const {
  emit("skipped_existing", PairStatus::info,
       "Skipped because the existing output already matches the selected HDR flavor.", output_jpg_path, {},
       std::nullopt, std::nullopt);
}

// A report that is not an object, or has no text under "result_jpg_path", still gives a
// "completed" event, just without a path.
void ProgressEmitter::emit_completed(const Json& report) const {
  std::vector<std::string> warnings = report_warnings(report);
  std::optional<std::string> result_path;
  if (report.is_object()) {
    const auto it = report.find("result_jpg_path");
    if (it != report.end() && it->is_string()) result_path = it->get<std::string>();
  }
  // Status and texts are judged apart: "warnings": [5] gives the warning status with an empty
  // list, because report_warnings keeps strings alone while report_has_warnings counts entries of
  // whatever type.
  const bool warned = report_has_warnings(report);
  emit("completed", warned ? PairStatus::warning : PairStatus::done,
       warned ? "Completed with warnings." : "HDR JPEG written.", std::move(result_path), std::move(warnings),
       std::nullopt, report);
}

void ProgressEmitter::emit_failed(const std::string& error) const {
  emit("failed", PairStatus::error, "Pipeline failed.", std::nullopt, {}, error, std::nullopt);
}

void ProgressEmitter::emit_canceled() const {
  emit("canceled", PairStatus::canceled, "Processing canceled.", std::nullopt, {}, std::nullopt, std::nullopt);
}

bool report_has_warnings(const Json& report) {
  if (!report.is_object()) return false;
  const auto it = report.find("warnings");
  return it != report.end() && it->is_array() && !it->empty();
}

// The Json type checks come before each access, so a report with another shape gives an empty list
// instead of an exception.
std::vector<std::string> report_warnings(const Json& report) {
  std::vector<std::string> warnings;
  if (!report.is_object()) return warnings;
  const auto it = report.find("warnings");
  if (it == report.end() || !it->is_array()) return warnings;
  for (const auto& item : *it) {
    if (item.is_string()) warnings.push_back(item.get<std::string>());
  }
  return warnings;
}

}  // namespace glintrove::app
