// The final output's temporary name, its commit, and the refusal to overwrite an input.

#include "glintrove/pipeline/output_files.h"

#include <fmt/format.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "glintrove/common/files.h"
#include "glintrove/common/process.h"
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
  const std::string tail = fmt::format(".glintrove-partial-{}{}", ::getpid(), final_output.extension().string());
  std::string stem = final_output.stem().string();
  // A final name near the longest a folder allows would make a longer temporary name fail to open: the stem
  // is shortened (at a character boundary, so the name stays UTF-8) until the whole name fits.
  const std::size_t room = NAME_MAX > 1 + tail.size() ? NAME_MAX - 1 - tail.size() : 0;
  if (stem.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return final_output.parent_path() / ("." + stem + tail);
}

void commit_output(const fs::path& temporary_output, const fs::path& final_output) {
  std::error_code error;
  fs::rename(temporary_output, final_output, error);
  if (error) {
    throw std::runtime_error(
        fmt::format("cannot move {} to {}: {}", temporary_output.string(), final_output.string(), error.message()));
  }
}

void discard_temporary_output(const fs::path& temporary_output) noexcept {
  std::error_code error;
  fs::remove(temporary_output, error);
}

namespace {

// The path the signal handler removes: written before `guarded` is set and read only while it is set, so
// the handler sees a complete string (unlink and raise are async-signal-safe).
std::array<char, PATH_MAX> guarded_path{};
std::atomic<bool> guarded{false};

void remove_partial_and_end(int signal_number) {
  // The encoder runs in a process group of its own, which the signal did not reach: it is ended first, so
  // that it cannot write the file again after it is removed.
  common::kill_running_children();
  if (guarded.load()) ::unlink(guarded_path.data());
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_stop_handlers() {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_partial_and_end;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal_number, &handler, nullptr);
  }
}

}  // namespace

PartialOutputGuard::PartialOutputGuard(const fs::path& temporary_output) {
  const std::string& path = temporary_output.native();
  if (path.size() >= guarded_path.size()) return;  // longer than any path the system accepts
  guarded.store(false);
  std::memcpy(guarded_path.data(), path.c_str(), path.size() + 1);
  install_stop_handlers();
  guarded.store(true);
}

PartialOutputGuard::~PartialOutputGuard() { guarded.store(false); }

void refuse_output_over_inputs(const fs::path& output_jpeg, const fs::path& jpg, const fs::path& raw) {
  if (same_file(output_jpeg, jpg)) {
    throw PipelineError(
        fmt::format("Refusing to write the output JPEG over the input JPEG: {}", resolved(output_jpeg).string()));
  }
  if (same_file(output_jpeg, raw)) {
    throw PipelineError(
        fmt::format("Refusing to write the output JPEG over the input RAW file: {}", resolved(output_jpeg).string()));
  }
}

}  // namespace glintrove::pipeline
