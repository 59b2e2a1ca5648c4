#pragma once
// The terminal front end's AppHandle: the platform's directories, and progress events drawn as one live
// line per pair on a terminal, or as plain lines otherwise.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "glintrove/app/lib/app_handle.h"

namespace glintrove::app::cli {

class TerminalHandle : public AppHandle {
 public:
  // Progress goes to `out`; `live` redraws the current pair's line in place (for terminals).
  TerminalHandle(std::FILE* out, bool live);
  ~TerminalHandle() override;
  TerminalHandle(const TerminalHandle&) = delete;
  TerminalHandle& operator=(const TerminalHandle&) = delete;

  [[nodiscard]] std::filesystem::path resource_dir() const override { return resource_dir_; }
  [[nodiscard]] std::filesystem::path app_data_dir() const override { return app_data_dir_; }
  [[nodiscard]] std::string app_data_dir_error() const override { return app_data_dir_error_; }
  [[nodiscard]] std::string version() const override;
  void emit(const std::string& event_name, const nlohmann::ordered_json& payload) override;

  // Writes a line of its own, first ending a live line that is being redrawn.
  void print_line(const std::string& line);

  // From now on the live line also shows the whole run of `total` pairs: pairs done, time elapsed and,
  // once two pairs have run, an estimate of the time left; it is redrawn every second so that the clock
  // moves while a pair runs. Does nothing without a live line (not a terminal).
  void start_run_progress(std::uint64_t total);

 private:
  struct RunProgress {
    std::uint64_t total = 0;
    std::uint64_t done = 0;  // pairs that ended in any way
    std::uint64_t ran = 0;   // of those, pairs the pipeline ran to its end (not skipped or cancelled)
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_ended;
  };

  void end_live_line();
  void draw_live_line();  // with mutex_ held
  [[nodiscard]] std::string run_progress_text() const;
  void tick();

  std::filesystem::path resource_dir_;
  std::filesystem::path app_data_dir_;
  std::string app_data_dir_error_;
  std::FILE* out_;
  bool live_;
  bool live_line_open_ = false;
  std::string live_text_;  // the running pair's part of the live line
  std::optional<RunProgress> run_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace glintrove::app::cli
