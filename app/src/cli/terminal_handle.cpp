/*
 * Turns pipeline progress events into terminal output, either as one line redrawn in place or as
 * plain lines. Events enter through emit, which keeps the newest text of a running pair and paints
 * it, while the ticker thread repaints that same line about once a second so its clock moves. One
 * mutex guards the live line, the run's counts and the stop flag, and the private drawing helpers
 * rely on their caller holding it. Text that is to stay erases an open live line first and ends in
 * a newline.
 */
#include "cli/terminal_handle.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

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
  // Continuation bytes (10xxxxxx) are passed over, so the cut falls at the start of a character:
  // "abcdef" at width 5 gives "abcd…".
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++columns == width) return text.substr(0, i) + "…";
  }
  return text;
}

// "0:42", "12:05", "1:02:03".
std::string clock_text(std::chrono::steady_clock::duration duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  const auto total = seconds < 0 ? 0 : seconds;
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

// Counts as fit does. The byte length would be too large: " │ " is five bytes but three columns.
std::size_t columns_of(const std::string& text) {
  std::size_t columns = 0;
  for (const char c : text) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return columns;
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
    // The failure is kept, not thrown, and app_data_dir() then returns an empty path.
    app_data_dir_error_ = dir.error();
  }
}

TerminalHandle::~TerminalHandle() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The ticker uses the mutex and the live line, so it must end before they are destroyed. It
  // exists only if start_run_progress started it.
  if (ticker_.joinable()) ticker_.join();
}

void TerminalHandle::start_run_progress(std::uint64_t total) {
  std::lock_guard lock(mutex_);
  if (!live_) return;
  const auto now = std::chrono::steady_clock::now();
  run_ = RunProgress{.total = total, .done = 0, .ran = 0, .started = now, .last_ended = now};
  // A second call resets the counts but keeps the one ticker.
  if (!ticker_.joinable()) ticker_ = std::thread([this] { tick(); });
}

void TerminalHandle::tick() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::seconds(1));
    // With no line open, such as after a pair's final line, there is nothing to repaint.
    if (!stopping_ && live_line_open_) draw_live_line();
  }
}

std::string TerminalHandle::run_progress_text() const {
  if (!run_) return {};
  const auto now = std::chrono::steady_clock::now();
  std::string text = fmt::format("{} of {} done · {}", run_->done, run_->total, clock_text(now - run_->started));
  // Two runs are needed for an average. With 4 of 10 pairs done, all run, the last ending at 0:40
  // and the clock at 0:43, a pair takes 10 s and 6 × 10 − 3 gives "about 0:57 left".
  if (run_->ran >= 2 && run_->done < run_->total) {
    // The average time of the pairs that ran so far, for each pair still to come, less the time the
    // running pair has already taken.
    const auto per_pair = (run_->last_ended - run_->started) / static_cast<std::int64_t>(run_->ran);
    const auto left = per_pair * static_cast<std::int64_t>(run_->total - run_->done) - (now - run_->last_ended);
    // Whole seconds up, and never "0:00" while pairs are still to come.
    const auto shown = std::max(std::chrono::ceil<std::chrono::seconds>(left), std::chrono::seconds(1));
    text += " · about " + clock_text(shown) + " left";
  }
  return text;
}

void TerminalHandle::draw_live_line() {
  const std::string progress = run_progress_text();
  // One column stays free so that the line does not wrap; the erase sequence clears a single row
  // only.
  const std::size_t width = terminal_width(out_) - 1;
  std::string line;
  if (progress.empty()) {
    line = fit(live_text_, width);
  } else {
    // The run's part stays whole; the pair's part gives way when the terminal is narrow.
    const std::string tail = " │ " + progress;
    const std::size_t tail_columns = columns_of(tail);
    line = (tail_columns + 10 < width ? fit(live_text_, width - tail_columns) : std::string()) + tail;
    line = fit(line, width);
  }
  std::fputs(("\r\033[K" + line).c_str(), out_);
  std::fflush(out_);
  live_line_open_ = true;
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

  // Runs may report from several threads, so each event is written whole under the lock.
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
    if (run_) {
      ++run_->done;
      // Skipped and canceled pairs raise only done; counting their short times would pull the
      // average down.
      if (stage == "completed" || stage == "failed") {
        ++run_->ran;
        run_->last_ended = std::chrono::steady_clock::now();
      }
    }
    std::fflush(out_);
  } else {
    // With several pairs running, the line shows whichever reported last.
    live_text_ = prefix + " · " + stage + " · " + text("message");
    draw_live_line();
  }
}

}  // namespace glintrove::app::cli
