#pragma once
// The terminal front end's AppHandle: the platform's directories, and progress events drawn as one live
// line per pair on a terminal, or as plain lines otherwise.

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "glintrove/app/lib/app_handle.h"

namespace glintrove::app::cli {

class TerminalHandle : public AppHandle {
 public:
  // Progress goes to `out`; `live` redraws the current pair's line in place (for terminals).
  TerminalHandle(std::FILE* out, bool live);

  [[nodiscard]] std::filesystem::path resource_dir() const override { return resource_dir_; }
  [[nodiscard]] std::filesystem::path app_data_dir() const override { return app_data_dir_; }
  [[nodiscard]] std::string app_data_dir_error() const override { return app_data_dir_error_; }
  [[nodiscard]] std::string version() const override;
  void emit(const std::string& event_name, const nlohmann::ordered_json& payload) override;

  // Writes a line of its own, first ending a live line that is being redrawn.
  void print_line(const std::string& line);

 private:
  void end_live_line();

  std::filesystem::path resource_dir_;
  std::filesystem::path app_data_dir_;
  std::string app_data_dir_error_;
  std::FILE* out_;
  bool live_;
  bool live_line_open_ = false;
  std::mutex mutex_;
};

}  // namespace glintrove::app::cli
