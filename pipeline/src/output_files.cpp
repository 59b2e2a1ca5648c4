// The final output's temporary name, its commit, and the refusal to overwrite an input.

#include "glintrove/pipeline/output_files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "glintrove/common/files.h"
#include "glintrove/pipeline/errors.h"

namespace glintrove::pipeline {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(common::expand_user_path(path.string()), error);
  if (error) return path;
  fs::path canonical = fs::weakly_canonical(absolute, error);
  return error ? absolute.lexically_normal() : canonical;
}

bool same_file(const fs::path& a, const fs::path& b) {
  const fs::path ra = resolved(a);
  const fs::path rb = resolved(b);
  if (ra == rb) return true;
  std::error_code error;
  // Two existing names of one file (a hard link, or letter case on a case-insensitive volume).
  return fs::exists(ra, error) && fs::exists(rb, error) && fs::equivalent(ra, rb, error) && !error;
}

}  // namespace

fs::path temporary_output_path(const fs::path& final_output) {
  const std::string name =
      fmt::format(".{}.glintrove-partial-{}{}", final_output.stem().string(), ::getpid(), final_output.extension().string());
  return final_output.parent_path() / name;
}

void commit_output(const fs::path& temporary_output, const fs::path& final_output) {
  std::error_code error;
  fs::rename(temporary_output, final_output, error);
  if (error) {
    throw std::runtime_error(fmt::format("cannot move {} to {}: {}", temporary_output.string(), final_output.string(),
                                         error.message()));
  }
}

void discard_temporary_output(const fs::path& temporary_output) noexcept {
  std::error_code error;
  fs::remove(temporary_output, error);
}

void refuse_output_over_inputs(const fs::path& output_jpeg, const fs::path& jpg, const fs::path& raw) {
  if (same_file(output_jpeg, jpg)) {
    throw PipelineError(fmt::format("Refusing to write the output JPEG over the input JPEG: {}", resolved(output_jpeg).string()));
  }
  if (same_file(output_jpeg, raw)) {
    throw PipelineError(
        fmt::format("Refusing to write the output JPEG over the input RAW file: {}", resolved(output_jpeg).string()));
  }
}

}  // namespace glintrove::pipeline
