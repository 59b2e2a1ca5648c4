#pragma once
// What the stage benchmarks share: resource figures of this process and its children, the LibRaw-alone
// child run the stages are compared against, child runs that answer JSON, and medians.

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "glintrove/common/process.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/sample_buffer.h"
#include "glintrove/pipeline/decode.h"

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

inline double peak_rss_mib(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux; RUSAGE_CHILDREN: the largest child
}

inline double current_rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0;
  long pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

inline double cpu_seconds(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline int child_libraw(const fs::path& dng) {
  const auto start = Clock::now();
  const auto rendering = glintrove::pipeline::decode_dng_to_linear_rgb16(dng);
  ordered_json result;
  result["seconds"] = seconds_since(start);
  result["peak_rss_mib"] = peak_rss_mib(RUSAGE_SELF);
  result["cpu_seconds"] = cpu_seconds(RUSAGE_SELF);
  result["width"] = rendering.width();
  std::puts(result.dump().c_str());
  return 0;
}

// Children start the way the backend starts the pipeline: with the allocator's huge-page tunable set where
// huge pages pay.
inline ordered_json run_child(const std::vector<std::string>& argv) {
  glintrove::common::ProcessOptions options;
  if (auto huge_pages = glintrove::imaging::memory::huge_page_environment_entry()) {
    options.extra_environment.push_back(std::move(*huge_pages));
  }
  const auto result = glintrove::common::run_process(argv, options);
  if (!result || !result->succeeded()) {
    throw std::runtime_error(fmt::format("child failed: {}", result ? result->stderr_text : result.error()));
  }
  return ordered_json::parse(result->stdout_text);
}

// LibRaw's own sample renderer with its defaults (AHD), writing a 16-bit TIFF: the anchor a photographer
// compares with ("dcraw_emu -4 -w -o 1 -T"; package libraw-bin). Started as a user would start it, with the
// environment this benchmark has. Wall and CPU seconds; none when dcraw_emu is not installed.
struct AnchorRun {
  double seconds = 0.0;
  double cpu_seconds = 0.0;
};
inline std::optional<AnchorRun> run_dcraw_emu(const fs::path& dng, const fs::path& tiff) {
  const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const auto result =
      glintrove::common::run_process({"dcraw_emu", "-4", "-w", "-o", "1", "-T", "-Z", tiff.string(), dng.string()});
  if (!result) return std::nullopt;
  if (!result->succeeded()) throw std::runtime_error(fmt::format("dcraw_emu failed: {}", result->stderr_text));
  AnchorRun run;
  run.seconds = seconds_since(start);
  run.cpu_seconds = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
  fs::remove(tiff);
  return run;
}

// The generated pair the stage benchmarks share: W x H, with the camera segments a real camera file has
// (ICC profile, IPTC, maker APP segment), kept in `dir` as bench_WxH.dng/.jpg and made when missing.
struct StageBenchPair {
  fs::path dng;
  fs::path jpg;
};
inline StageBenchPair stage_bench_pair(const fs::path& dir, int width, int height) {
  const std::string stem = fmt::format("bench_{}x{}", width, height);
  StageBenchPair pair{dir / (stem + ".dng"), dir / (stem + ".jpg")};
  if (!fs::exists(pair.dng) || !fs::exists(pair.jpg)) {
    fmt::print("generating {}x{} pair in {} ...\n", width, height, dir.string());
    std::fflush(stdout);
    glintrove::fixturegen::FixturePlan plan;
    plan.raw_width = width;
    plan.raw_height = height;
    plan.margins = {30, 18, 18, 14};
    plan.jpeg_quality = 95;
    plan.icc = true;
    plan.app13 = true;
    plan.maker_app = true;
    const auto start = Clock::now();
    (void)glintrove::fixturegen::write_fixture_pair(dir, stem, plan);
    fmt::print("  generated in {:.1f} s\n", seconds_since(start));
  }
  return pair;
}

// The options the stage benchmarks share: --dir DIR (where the generated pairs are kept), --runs N, --width W
// and --height H; every other "--name value" is kept, in order, for the benchmark itself.
struct StageBenchOptions {
  fs::path dir;
  int runs = 5;
  int width = 6000;
  int height = 4000;
  std::vector<std::pair<std::string, std::string>> other;
};

inline StageBenchOptions parse_stage_bench_options(const std::vector<std::string>& args,
                                                   const std::string& folder_name) {
  StageBenchOptions options;
  options.dir = fs::temp_directory_path() / folder_name;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--dir")
      options.dir = args[i + 1];
    else if (args[i] == "--runs")
      options.runs = std::stoi(args[i + 1]);
    else if (args[i] == "--width")
      options.width = std::stoi(args[i + 1]);
    else if (args[i] == "--height")
      options.height = std::stoi(args[i + 1]);
    else
      options.other.emplace_back(args[i], args[i + 1]);
  }
  return options;
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace bench
