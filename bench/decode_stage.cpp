// Decode stage against LibRaw alone on a generated 6000 x 4000 pair, side by side in one run.
//
//   bench_decode_stage [--dir DIR] [--runs N] [--width W --height H] [--work-dir FOLDER]
//
// Generates the pair into DIR (default: a temporary directory; kept and reused when it already holds
// one), then alternates child runs of this program: "libraw" decodes the DNG through the pipeline's LibRaw
// adapter only, "stage" runs the whole decode stage. Each child reports its wall time, its step times and
// its peak RSS; the parent prints medians and the ratios. Beside them LibRaw's own sample renderer with its
// defaults renders the same DNG ("dcraw_emu -4 -w -o 1 -T", package libraw-bin), the time a photographer
// compares with. Targets: stage <= 0.8 x dcraw_emu, peak RSS < 500 MiB.

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "glintrove/common/process.h"
#include "glintrove/imaging/sample_buffer.h"
#include "glintrove/pipeline/decode.h"
#include "glintrove/pipeline/driver.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

namespace {

using namespace bench;

int child_stage(const fs::path& dng, const fs::path& jpg, const fs::path& out) {
  glintrove::pipeline::PipelineOptions options;
  options.raw = dng.string();
  options.jpg = jpg.string();
  options.output_dir = out.string();
  options.raw_source = glintrove::pipeline::RawSource::libraw;

  ordered_json steps = ordered_json::array();
  auto step_start = Clock::now();
  std::string step_name = "resolve";
  const auto observer = [&](std::string_view next) {
    ordered_json step;
    step["step"] = step_name;
    step["seconds"] = seconds_since(step_start);
    step["rss_after_mib"] = current_rss_mib();
    step["peak_rss_mib"] = peak_rss_mib();
    steps.push_back(step);
    step_name = std::string(next);
    step_start = Clock::now();
  };
  const auto start = Clock::now();
  const auto report = glintrove::pipeline::run_decode(options, {}, observer);
  observer("end");
  ordered_json result;
  result["seconds"] = seconds_since(start);
  result["peak_rss_mib"] = peak_rss_mib();
  result["cpu_seconds"] = cpu_seconds();
  result["steps"] = steps;
  result["alignment_method"] = std::string(glintrove::pipeline::choice_name(report.intent.alignment_method));
  result["crop"] = {report.intent.alignment_crop_left, report.intent.alignment_crop_top};
  result["midtone_offset_ev"] = report.intent.midtone_offset_ev;
  std::puts(result.dump().c_str());
  return 0;
}

int run_bench(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Both children set up their memory as the pipeline program does at start-up, so that the LibRaw run and
  // the stage run differ only in the work they do.
  if (!args.empty() && (args[0] == "libraw" || args[0] == "stage")) {
    glintrove::imaging::memory::keep_freed_memory_for_reuse();
  }
  if (args.size() >= 2 && args[0] == "libraw") return child_libraw(args[1]);
  if (args.size() >= 4 && args[0] == "stage") return child_stage(args[1], args[2], args[3]);

  const auto [dir, runs, width, height, other] = bench::parse_stage_bench_options(args, "glintrove_bench_decode_stage");
  fs::path work_dir = dir;  // --work-dir FOLDER: where the stage writes its dump (as bench_full_stage)
  for (const auto& [name, value] : other) {
    if (name == "--work-dir") work_dir = value;
  }

  const auto [dng, jpg] = stage_bench_pair(dir, width, height);

  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<double> libraw_seconds;
  std::vector<double> stage_seconds;
  std::vector<double> anchor_seconds;
  double libraw_peak = 0.0;
  double stage_peak = 0.0;
  std::map<std::string, std::vector<double>> step_seconds;
  std::vector<std::string> step_order;
  std::map<std::string, double> step_peak;
  ordered_json last_stage;
  for (int run = 0; run < runs; ++run) {
    // The order alternates between runs, so that neither side always runs on a machine the other just
    // warmed up (or left busy).
    const bool libraw_first = run % 2 == 0;
    ordered_json lib;
    if (libraw_first) lib = run_child({self, "libraw", dng.string()});
    last_stage = run_child({self, "stage", dng.string(), jpg.string(), (work_dir / "out").string()});
    if (!libraw_first) lib = run_child({self, "libraw", dng.string()});
    if (const auto anchor = run_dcraw_emu(dng, dir / "dcraw_emu.tiff")) anchor_seconds.push_back(anchor->seconds);
    libraw_seconds.push_back(lib["seconds"].get<double>());
    libraw_peak = std::max(libraw_peak, lib["peak_rss_mib"].get<double>());
    stage_seconds.push_back(last_stage["seconds"].get<double>());
    stage_peak = std::max(stage_peak, last_stage["peak_rss_mib"].get<double>());
    for (const auto& step : last_stage["steps"]) {
      const std::string name = step["step"].get<std::string>();
      if (!step_seconds.contains(name)) step_order.push_back(name);
      step_seconds[name].push_back(step["seconds"].get<double>());
      step_peak[name] = std::max(step_peak[name], step["peak_rss_mib"].get<double>());
    }
    fmt::print(
        "run {}: libraw {:.3f} s ({:.3f} s CPU), decode stage {:.3f} s ({:.3f} s CPU, of which exiftool "
        "runs in a child)\n",
        run + 1, libraw_seconds.back(), lib["cpu_seconds"].get<double>(), stage_seconds.back(),
        last_stage["cpu_seconds"].get<double>());
    std::fflush(stdout);
  }

  fmt::print("\ndecode stage steps (median of {} runs):\n", runs);
  for (const auto& name : step_order) {
    fmt::print("  {:<24} {:8.3f} s   peak RSS so far {:7.1f} MiB\n", name, median(step_seconds[name]), step_peak[name]);
  }
  const double lib_median = median(libraw_seconds);
  const double stage_median = median(stage_seconds);
  fmt::print("\n{}x{}: LibRaw alone {:.3f} s (peak RSS {:.1f} MiB); decode stage {:.3f} s (peak RSS {:.1f} MiB)\n",
             width, height, lib_median, libraw_peak, stage_median, stage_peak);
  if (anchor_seconds.empty()) {
    fmt::print("dcraw_emu is not installed (package libraw-bin): no comparison with LibRaw's own renderer\n");
  } else {
    const double anchor_median = median(anchor_seconds);
    fmt::print(
        "dcraw_emu -4 -w -o 1 -T (LibRaw's defaults, AHD) {:.3f} s; decode stage against it {:.2f} (target "
        "<= 0.80)\n",
        anchor_median, stage_median / anchor_median);
  }
  fmt::print("against the LibRaw decode alone {:.2f}, peak RSS {:.1f} MiB (target < 500 for 24 MP)\n",
             stage_median / lib_median, stage_peak);
  fmt::print("alignment {} at ({}, {}), midtone offset {:.4f} EV\n", last_stage["alignment_method"].get<std::string>(),
             last_stage["crop"][0].get<int>(), last_stage["crop"][1].get<int>(),
             last_stage["midtone_offset_ev"].get<double>());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::run_reporting_failure(run_bench, argc, argv); }
