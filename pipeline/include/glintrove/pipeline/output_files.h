#pragma once
// How the final HDR JPEG reaches its path: it is written under a temporary name in the same folder and
// renamed into place only once it has been validated, so that a failed run neither leaves a file that
// looks finished nor destroys a good output that was there before. And the output may never be one of the
// inputs.

#include <filesystem>

namespace glintrove::pipeline {

// A name in the same folder as `final_output` (so that the rename stays on one file system), hidden and
// unique to this process, keeping the extension: "/dir/.IMG_1_ultraHDR.glintrove-partial-1234.jpg".
[[nodiscard]] std::filesystem::path temporary_output_path(const std::filesystem::path& final_output);

// Renames the validated temporary file onto the final path, replacing what was there. Throws
// std::runtime_error when the rename fails (the temporary file is then left in place).
void commit_output(const std::filesystem::path& temporary_output, const std::filesystem::path& final_output);

// Removes the temporary file of a failed run, if it exists; never throws.
void discard_temporary_output(const std::filesystem::path& temporary_output) noexcept;

// Keeps a temporary output from outliving a run that is stopped: while a guard lives, SIGTERM, SIGINT and
// SIGHUP (how a run is cancelled) first remove its file, then end the process as the signal would have.
// The handlers are installed only where the signal still has its default action, so a host program's
// own handling is left alone. One guard at a time.
class PartialOutputGuard {
 public:
  explicit PartialOutputGuard(const std::filesystem::path& temporary_output);
  PartialOutputGuard(const PartialOutputGuard&) = delete;
  PartialOutputGuard& operator=(const PartialOutputGuard&) = delete;
  ~PartialOutputGuard();
};

// PipelineError naming the path when `output_jpeg` is the same file as `jpg` or `raw` (after resolving
// "~", relative parts and links; hard links and other aliases of an existing file count too):
// "Refusing to write the output JPEG over the input JPEG: {path}" / "... over the input RAW file: {path}".
void refuse_output_over_inputs(const std::filesystem::path& output_jpeg, const std::filesystem::path& jpg,
                               const std::filesystem::path& raw);

}  // namespace glintrove::pipeline
