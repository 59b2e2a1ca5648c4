#pragma once
// The per-pair progress emitter: every "pipeline-progress" event of a pair is built here from the pair's
// fixed members and the call's values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "glintrove/app/lib/app_handle.h"
#include "glintrove/app/models/process.h"

namespace glintrove::app {

inline constexpr std::string_view PROGRESS_EVENT_NAME = "pipeline-progress";

class ProgressEmitter {
 public:
  ProgressEmitter(AppHandle& handle, std::string job_id, const ProcessPairInput& pair, std::uint64_t index,
                  std::uint64_t total);

  // Emits one event; a failure to emit is swallowed (emitting never fails the caller).
  void emit(std::string stage, PairStatus status, std::string message, std::optional<std::string> result_jpg_path,
            std::vector<std::string> warnings, std::optional<std::string> error, std::optional<Json> report) const;

  void emit_queued() const;
  // A pipeline progress line relayed while the run goes on.
  void emit_relayed(const std::string& stage, const std::string& message) const;
  void emit_skipped(const std::string& output_jpg_path) const;
  // "Warning" when report_has_warnings, else "Done"; the event lists the report's string warnings, and
  // the report travels in the payload.
  void emit_completed(const Json& report) const;
  void emit_failed(const std::string& error) const;
  void emit_canceled() const;

  [[nodiscard]] std::uint64_t index() const { return index_; }
  [[nodiscard]] const std::string& stem() const { return stem_; }

 private:
  AppHandle* handle_;
  std::string job_id_;
  std::string stem_;
  std::string dng_path_;
  std::string jpeg_path_;
  std::uint64_t index_;
  std::uint64_t total_;
};

// Whether the report's `warnings` member is an array with at least one element, of whatever type: the one
// rule for "Warning", in the batch result and in the completed event alike.
[[nodiscard]] bool report_has_warnings(const Json& report);

// The string elements of the report's `warnings` array, in order (empty when it is missing or no array).
[[nodiscard]] std::vector<std::string> report_warnings(const Json& report);

}  // namespace glintrove::app
