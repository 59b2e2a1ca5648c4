#pragma once
// Fake pipeline programs for the processing tests: small shell scripts that read the options the backend
// passes and then do what the test asks (print progress, crash, sleep, write a report).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace glintrove::app::testing {

// The script reads --raw, --jpg, --output-dir and --output-jpg into $raw, $jpg, $dir and $out, appends
// its whole argument list (one per line, then "--end--") to `args_log` when given, then runs `body`.
inline void write_fake_pipeline(const std::filesystem::path& path, const std::string& body,
                                const std::optional<std::filesystem::path>& args_log = std::nullopt) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream script(path, std::ios::binary | std::ios::trunc);
  script << "#!/bin/sh\n";
  if (args_log) script << "printf '%s\\n' \"$@\" --end-- >> '" << args_log->string() << "'\n";
  script << "while [ $# -gt 0 ]; do\n"
            "  case \"$1\" in\n"
            "    --raw) raw=\"$2\"; shift ;;\n"
            "    --jpg) jpg=\"$2\"; shift ;;\n"
            "    --output-dir) dir=\"$2\"; shift ;;\n"
            "    --output-jpg) out=\"$2\"; shift ;;\n"
            "  esac\n"
            "  shift\n"
            "done\n"
         << body << "\n";
  script.close();
  ::chmod(path.c_str(), 0755);
}

// A run that succeeds: two relayed stages, the pipeline's own "completed" line, a working file in the
// artifacts folder, the output JPEG, and a report naming another output path.
inline constexpr const char* SUCCEEDING_BODY = R"(
echo 'progress:{"stage":"decode_started","status":"running","message":"Decoding RAW and JPEG."}' >&2
echo 'progress: {"stage":"encode_started","status":"running","message":"HDR gain-map encoding started."}' >&2
echo 'progress:{"stage":"completed","status":"done","message":"Pipeline completed."}' >&2
touch "$dir/hdr_intent_rgba1010102.raw"
printf 'hdr' > "$out"
printf '{"stage":"full","result_jpg_path":"/resolved/elsewhere.jpg","warnings":[]}\n'
)";

// Whether a process is gone (or only a zombie waiting for its parent).
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits up to two seconds for the process to go.
inline bool wait_process_gone(int pid) {
  for (int i = 0; i < 100; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace glintrove::app::testing
