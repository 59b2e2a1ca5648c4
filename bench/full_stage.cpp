// Full stage against LibRaw alone on a generated 6000 x 4000 pair, side by side in one run.
//
//   bench_full_stage [--dir DIR] [--runs N] [--width W --height H] [--flavor ultrahdr|web-hdr]...
//                    [--work-dir FOLDER]
//
// Generates the pair into DIR (default: a temporary directory; kept and reused when it already holds
// one), then alternates child runs of this program: "libraw" decodes the DNG through the pipeline's LibRaw
// adapter only, "stage FLAVOR" runs the whole full stage with the LibRaw source. Each child reports its wall
// and CPU time (its own and its children's: exiftool, ultrahdr_app), its step times and the peak RSS of
// itself and of its largest child. The parent prints medians, the ratios and the grouped step times.
// The stage's working files (the encoder's half-float input among them) go to DIR/out-FLAVOR, or to
// FOLDER/out-FLAVOR with --work-dir: the backend puts them into the user's runtime folder when that is a
// memory file system, so --work-dir "$XDG_RUNTIME_DIR" (or a folder in /dev/shm) measures what it does.
// Beside each LibRaw run, LibRaw's own sample renderer with its defaults renders the same DNG
// ("dcraw_emu -4 -w -o 1 -T", package libraw-bin): the time a photographer compares with.
// dcraw_emu runs from a small child of this program, so that its peak RSS is its own (a program started
// from a large process reports that process's size as its peak).
// Targets: "ultrahdr" <= 1.0 x dcraw_emu, "web-hdr" <= 0.95 x dcraw_emu; peak RSS of the pipeline < 500 MiB.
//
// Large sensors, whose master is above the encoder's 8192 px limit and is resized (each pair generated once
// into a folder of its own and reused; keep it outside the source tree):
//   bench_full_stage --dir DIR --width 9520 --height 6352 --flavor ultrahdr --work-dir /dev/shm/FOLDER   (61 MP)
//   bench_full_stage --dir DIR --width 11664 --height 8752 --flavor ultrahdr --work-dir /dev/shm/FOLDER  (102 MP)
// Targets there: "ultrahdr" <= 1.3 x dcraw_emu in time; every flavor <= 1.2 x dcraw_emu's peak RSS.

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
#include "glintrove/pipeline/encode.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

namespace {

using namespace bench;

int child_stage(const std::string& flavor, const fs::path& dng, const fs::path& jpg, const fs::path& out) {
  glintrove::pipeline::PipelineOptions options;
  options.raw = dng.string();
  options.jpg = jpg.string();
  options.stage = glintrove::pipeline::Stage::full;
  options.output_flavor = glintrove::pipeline::parse_choice<glintrove::pipeline::OutputFlavor>(flavor).value();
  options.output_dir = out.string();
  options.raw_source = glintrove::pipeline::RawSource::libraw;

  ordered_json steps = ordered_json::array();
  auto step_start = Clock::now();
  double step_cpu_start = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
  std::string step_name = "resolve";
  const auto observer = [&](std::string_view next) {
    const double cpu_now = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    ordered_json step;
    step["step"] = step_name;
    step["seconds"] = seconds_since(step_start);
    step["cpu_seconds"] = cpu_now - step_cpu_start;
    step["rss_after_mib"] = current_rss_mib();
    step["peak_rss_mib"] = peak_rss_mib(RUSAGE_SELF);
    steps.push_back(step);
    step_name = std::string(next);
    step_start = Clock::now();
    step_cpu_start = cpu_now;
  };
  const auto start = Clock::now();
  const auto report = glintrove::pipeline::run_full(options, {}, observer);
  observer("end");
  ordered_json result;
  result["seconds"] = seconds_since(start);
  result["peak_rss_mib"] = peak_rss_mib(RUSAGE_SELF);
  result["children_peak_rss_mib"] = peak_rss_mib(RUSAGE_CHILDREN);
  result["cpu_seconds"] = cpu_seconds(RUSAGE_SELF);
  result["children_cpu_seconds"] = cpu_seconds(RUSAGE_CHILDREN);
  result["steps"] = steps;
  result["width"] = report.intent.width;
  result["height"] = report.intent.height;
  result["output_size_bytes"] = report.intent.output_size_bytes;
  std::puts(result.dump().c_str());
  return 0;
}

// dcraw_emu on the DNG, from this small process: wall and CPU seconds and dcraw_emu's peak RSS.
int child_anchor(const fs::path& dng, const fs::path& tiff) {
  ordered_json result;
  if (const auto anchor = run_dcraw_emu(dng, tiff)) {
    result["seconds"] = anchor->seconds;
    result["cpu_seconds"] = anchor->cpu_seconds;
    result["peak_rss_mib"] = peak_rss_mib(RUSAGE_CHILDREN);
  }
  std::puts(result.dump().c_str());
  return 0;
}

// The driver's observer steps gathered under the names the targets speak of.
std::string step_group(const std::string& step) {
  static const std::map<std::string, std::string> groups = {{"resolve", "decode"},
                                                            {"read_exposure_metadata", "decode"},
                                                            {"decode_raw", "decode"},
                                                            {"align", "align"},
                                                            {"normalize", "normalize"},
                                                            {"build_artifacts", "normalize"},
                                                            {"shadow_shaping", "normalize"},
                                                            {"prepare_base", "intent write"},
                                                            {"write_hdr_intent", "intent write"},
                                                            {"shape_and_write_hdr_intent", "intent write"},
                                                            {"strip_base", "intent write"},
                                                            {"encode", "encode"},
                                                            {"passthrough", "passthrough"},
                                                            {"flavor", "flavor"},
                                                            {"validate", "validate"},
                                                            {"verify_primary", "validate"},
                                                            {"commit", "validate"},
                                                            {"report", "report"}};
  const auto it = groups.find(step);
  return it == groups.end() ? step : it->second;
}

int run_bench(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Both children set up their memory as the pipeline program does at start-up, so that the LibRaw run and
  // the stage run differ only in the work they do.
  if (!args.empty() && (args[0] == "libraw" || args[0] == "stage")) {
    glintrove::imaging::memory::keep_freed_memory_for_reuse();
  }
  if (args.size() >= 2 && args[0] == "libraw") return child_libraw(args[1]);
  if (args.size() >= 5 && args[0] == "stage") return child_stage(args[1], args[2], args[3], args[4]);
  if (args.size() >= 3 && args[0] == "anchor") return child_anchor(args[1], args[2]);

  const auto [dir, runs, width, height, other] = bench::parse_stage_bench_options(args, "glintrove_bench_full_stage");
  std::vector<std::string> flavors;
  fs::path work_dir = dir;
  for (const auto& [name, value] : other) {
    if (name == "--flavor") flavors.push_back(value);
    if (name == "--work-dir") work_dir = value;
  }
  if (flavors.empty()) flavors = {"ultrahdr", "web-hdr"};

  const auto [dng, jpg] = stage_bench_pair(dir, width, height);

  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<double> libraw_seconds;
  std::vector<double> libraw_cpu;
  double libraw_peak = 0.0;
  std::vector<double> anchor_seconds;
  std::vector<double> anchor_cpu;
  double anchor_peak = 0.0;
  // Its json member's destructor throws only when memory runs out.
  struct FlavorFigures {  // NOLINT(bugprone-exception-escape)
    std::vector<double> seconds;
    std::vector<double> cpu;
    double own_peak = 0.0;
    double child_peak = 0.0;
    std::map<std::string, std::vector<double>> group_seconds;
    std::map<std::string, std::vector<double>> group_cpu;
    std::vector<std::string> group_order;
    std::map<std::string, std::vector<double>> step_seconds;
    std::vector<std::string> step_order;
    ordered_json last;
  };
  std::map<std::string, FlavorFigures> figures;
  // Each flavor is measured in a block of its own, so that one flavor's large intent file (its write-back
  // still going on) does not land in the other flavor's runs.
  for (const auto& flavor : flavors) {
    for (int run = 0; run < runs; ++run) {
      fmt::print("run {}:", run + 1);
      FlavorFigures& f = figures[flavor];
      // Each stage run has a LibRaw run beside it; the order alternates between runs, so that neither side
      // always runs on a machine the other just warmed up (or left busy).
      const bool libraw_first = run % 2 == 0;
      // The pair's paths are captured as copies: clang 14 cannot capture a structured binding.
      auto libraw_run = [&, dng_file = dng.string(), dcraw_tiff = (dir / "dcraw_emu.tiff").string()] {
        const ordered_json lib = run_child({self, "libraw", dng_file});
        libraw_seconds.push_back(lib["seconds"].get<double>());
        libraw_cpu.push_back(lib["cpu_seconds"].get<double>());
        libraw_peak = std::max(libraw_peak, lib["peak_rss_mib"].get<double>());
        fmt::print(" libraw {:.3f} s ({:.3f} s CPU);", libraw_seconds.back(), libraw_cpu.back());
        // Started without the children's allocator setting: as a user would start it.
        const auto anchor_child = glintrove::common::run_process({self, "anchor", dng_file, dcraw_tiff});
        if (!anchor_child || !anchor_child->succeeded()) {
          throw std::runtime_error(
              fmt::format("child failed: {}", anchor_child ? anchor_child->stderr_text : anchor_child.error()));
        }
        if (const ordered_json anchor = ordered_json::parse(anchor_child->stdout_text); anchor.contains("seconds")) {
          anchor_seconds.push_back(anchor["seconds"].get<double>());
          anchor_cpu.push_back(anchor["cpu_seconds"].get<double>());
          anchor_peak = std::max(anchor_peak, anchor["peak_rss_mib"].get<double>());
          fmt::print(" dcraw_emu {:.3f} s ({:.3f} s CPU);", anchor_seconds.back(), anchor_cpu.back());
        }
      };
      if (libraw_first) libraw_run();
      f.last = run_child({self, "stage", flavor, dng.string(), jpg.string(), (work_dir / ("out-" + flavor)).string()});
      f.seconds.push_back(f.last["seconds"].get<double>());
      f.cpu.push_back(f.last["cpu_seconds"].get<double>() + f.last["children_cpu_seconds"].get<double>());
      f.own_peak = std::max(f.own_peak, f.last["peak_rss_mib"].get<double>());
      f.child_peak = std::max(f.child_peak, f.last["children_peak_rss_mib"].get<double>());
      std::map<std::string, double> seconds_by_group;
      std::map<std::string, double> cpu_by_group;
      for (const auto& step : f.last["steps"]) {
        const std::string name = step["step"].get<std::string>();
        if (!f.step_seconds.contains(name)) f.step_order.push_back(name);
        f.step_seconds[name].push_back(step["seconds"].get<double>());
        const std::string group = step_group(name);
        if (!f.group_seconds.contains(group) && !seconds_by_group.contains(group)) f.group_order.push_back(group);
        seconds_by_group[group] += step["seconds"].get<double>();
        cpu_by_group[group] += step["cpu_seconds"].get<double>();
      }
      for (const auto& [group, seconds] : seconds_by_group) {
        f.group_seconds[group].push_back(seconds);
        f.group_cpu[group].push_back(cpu_by_group[group]);
      }
      fmt::print(" {} {:.3f} s ({:.3f} s CPU incl. children);", flavor, f.seconds.back(), f.cpu.back());
      if (!libraw_first) libraw_run();
      fmt::print("\n");
      std::fflush(stdout);
    }
  }

  const double lib_median = median(libraw_seconds);
  fmt::print("\n{}x{}: LibRaw alone {:.3f} s wall, {:.3f} s CPU (peak RSS {:.1f} MiB)\n", width, height, lib_median,
             median(libraw_cpu), libraw_peak);
  const double anchor_median = anchor_seconds.empty() ? 0.0 : median(anchor_seconds);
  if (anchor_seconds.empty()) {
    fmt::print("dcraw_emu is not installed (package libraw-bin): no comparison with LibRaw's own renderer\n");
  } else {
    fmt::print(
        "{}x{}: dcraw_emu -4 -w -o 1 -T (LibRaw's defaults, AHD) {:.3f} s wall, {:.3f} s CPU (peak RSS {:.1f} MiB)\n",
        width, height, anchor_median, median(anchor_cpu), anchor_peak);
  }
  for (const auto& flavor : flavors) {
    FlavorFigures& f = figures[flavor];
    // A master above the encoder's limit is resized: the large-sensor targets.
    const bool large_sensor = std::max(width, height) > glintrove::pipeline::ULTRAHDR_MAX_DIMENSION;
    const bool resized_master = flavor == "ultrahdr" && large_sensor;
    const double target = resized_master ? 1.3 : flavor == "web-hdr" ? 0.95 : 1.0;
    fmt::print("\nfull stage, {} ({}x{} encoded, {} bytes), median of {} runs:\n", flavor, f.last["width"].get<int>(),
               f.last["height"].get<int>(), f.last["output_size_bytes"].get<std::int64_t>(), runs);
    for (const auto& group : f.group_order) {
      fmt::print("  {:<14} {:8.3f} s wall  {:8.3f} s CPU\n", group, median(f.group_seconds[group]),
                 median(f.group_cpu[group]));
    }
    fmt::print("  (driver steps:");
    for (const auto& name : f.step_order) fmt::print(" {} {:.3f}", name, median(f.step_seconds[name]));
    fmt::print(")\n");
    const double stage_median = median(f.seconds);
    fmt::print("  total          {:8.3f} s wall  {:8.3f} s CPU (pipeline and children)\n", stage_median, median(f.cpu));
    if (anchor_median > 0.0) {
      fmt::print("  against dcraw_emu {:.2f} (target <= {:.2f}); ", stage_median / anchor_median, target);
    }
    fmt::print("against the LibRaw decode alone {:.2f}\n", stage_median / lib_median);
    // A large sensor's memory is held against dcraw_emu's on the same file, whatever the flavor.
    if (large_sensor && anchor_peak > 0.0) {
      fmt::print("  peak RSS pipeline {:.1f} MiB, {:.2f} x dcraw_emu's (target <= 1.20), largest child {:.1f} MiB\n",
                 f.own_peak, f.own_peak / anchor_peak, f.child_peak);
    } else {
      fmt::print("  peak RSS pipeline {:.1f} MiB (target < 500), largest child {:.1f} MiB\n", f.own_peak, f.child_peak);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::run_reporting_failure(run_bench, argc, argv); }
