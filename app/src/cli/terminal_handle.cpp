#include "cli/terminal_handle.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "glintrove/app/lib/config.h"
#include "glintrove/app/lib/platform.h"

namespace glintrove::app::cli {

namespace {

std::size_t terminal_width(std::FILE* out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 10) return size.ws_col;
  return 100;
}

// Shortens `text` to `width` columns, counting UTF-8 code points (close enough for these lines).
std::string fit(const std::string& text, std::size_t width) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++columns == width) return text.substr(0, i) + "…";
  }
  return text;
}

std::string final_word(const std::string& stage, const std::string& status) {
  if (stage == "completed") return status == "Warning" ? "done with warnings" : "done";
  if (stage == "failed") return "failed";
  if (stage == "canceled") return "canceled";
  if (stage == "skipped_existing") return "skipped (output exists)";
  return stage;
}

}  // namespace

TerminalHandle::TerminalHandle(std::FILE* out, bool live) : out_(out), live_(live) {
  if (auto dir = platform_resource_dir()) resource_dir_ = *dir;
  if (auto dir = platform_app_data_dir()) {
    app_data_dir_ = *dir;
  } else {
    app_data_dir_error_ = dir.error();
  }
}

std::string TerminalHandle::version() const { return std::string(config::VERSION); }

void TerminalHandle::end_live_line() {
  if (live_line_open_) {
    std::fputs("\r\033[K", out_);
    live_line_open_ = false;
  }
}

void TerminalHandle::print_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  end_live_line();
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void TerminalHandle::emit(const std::string& event_name, const nlohmann::ordered_json& payload) {
  if (event_name != "pipeline-progress") return;
  const auto text = [&](const char* key) {
    const auto it = payload.find(key);
    return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string prefix =
      fmt::format("[{}/{}] {}", payload.value("index", 0), payload.value("total", 0), text("stem"));
  const std::string stage = text("stage");
  const bool final_event =
      stage == "completed" || stage == "failed" || stage == "canceled" || stage == "skipped_existing";

  std::lock_guard lock(mutex_);
  if (!live_) {
    std::string line = prefix + ": " + stage + " · " + text("message");
    if (final_event && !text("resultJpgPath").empty()) line += " → " + text("resultJpgPath");
    std::fputs((line + "\n").c_str(), out_);
    std::fflush(out_);
    return;
  }
  if (final_event) {
    end_live_line();
    std::string line = prefix + " · " + final_word(stage, text("status"));
    if (!text("resultJpgPath").empty()) line += " → " + text("resultJpgPath");
    std::fputs((line + "\n").c_str(), out_);
  } else {
    const std::string line = fit(prefix + " · " + stage + " · " + text("message"), terminal_width(out_) - 1);
    std::fputs(("\r\033[K" + line).c_str(), out_);
    live_line_open_ = true;
  }
  std::fflush(out_);
}

}  // namespace glintrove::app::cli
