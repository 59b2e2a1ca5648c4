// The cost of the DNG's lens corrections in the decode stage, on generated 6000 x 4000 pairs.
//
//   bench_lens_corrections [--dir DIR] [--runs N] [--width W --height H]
//
// Generates into DIR (default: a temporary directory; kept and reused) two pairs with the same raw data,
// vignetted by one stop and barrel-distorted: "lens" carries the GainMaps (OpcodeList2) and the
// WarpRectilinear (OpcodeList3) that undo it, "bare" carries no opcodes. Then:
//  - alternating child runs of the whole decode stage on each, with their wall and CPU times (medians), the
//    difference being what the corrections cost;
//  - the corrections alone, timed in this process on the bare pair's rendering and a raw buffer of its size;
//  - the opcode-list look-up on the bare DNG, the only work a DNG without opcodes adds.
// Target: the corrections cost at most 10 % of the decode stage, and nothing measurable without opcodes.
// The machine is shared: run it under `nice` and compare CPU time where wall time is noisy.

#include "glintrove/pipeline/lens_corrections.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/dng_opcodes.h"
#include "glintrove/imaging/sample_buffer.h"
#include "glintrove/pipeline/decode.h"
#include "glintrove/pipeline/driver.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

using namespace bench;

int child_stage(const fs::path& dng, const fs::path& jpg, const fs::path& out) {
  glintrove::pipeline::PipelineOptions options;
  options.raw = dng.string();
  options.jpg = jpg.string();
  options.output_dir = out.string();
  options.raw_source = glintrove::pipeline::RawSource::libraw;
  const auto start = Clock::now();
  const auto report = glintrove::pipeline::run_decode(options, {});
  ordered_json result;
  result["seconds"] = seconds_since(start);
  result["cpu_seconds"] = cpu_seconds();
  result["peak_rss_mib"] = peak_rss_mib();
  result["warnings"] = report.intent.warnings;
  std::puts(result.dump().c_str());
  return 0;
}

glintrove::fixturegen::FixtureTruth ensure_pair(const fs::path& dir, const std::string& stem, int width, int height,
                                                bool opcodes) {
  glintrove::fixturegen::FixturePlan fixture;
  fixture.raw_width = width;
  fixture.raw_height = height;
  fixture.margins = {30, 18, 18, 14};
  fixture.jpeg_quality = 95;
  fixture.vignette_stops = 1.0;
  fixture.distortion_kr1 = -0.05;
  fixture.write_lens_opcodes = opcodes;
  glintrove::fixturegen::FixtureTruth truth;
  truth.dng_path = dir / (stem + ".dng");
  truth.jpeg_path = dir / (stem + ".jpg");
  if (fs::exists(truth.dng_path) && fs::exists(truth.jpeg_path)) return truth;
  fmt::print("generating {} ({}x{}) in {} ...\n", stem, width, height, dir.string());
  std::fflush(stdout);
  const auto start = Clock::now();
  truth = glintrove::fixturegen::write_fixture_pair(dir, stem, fixture);
  fmt::print("  generated in {:.1f} s\n", seconds_since(start));
  return truth;
}

// The corrections alone: the lens pair's lists applied to a raw buffer of the image's size and to the bare
// pair's rendering, each timed once (wall and this process's CPU).
void time_corrections_alone(const fs::path& lens_dng, const fs::path& bare_dng) {
  using namespace glintrove;
  const std::vector<imaging::DngOpcodeList> lists = imaging::read_dng_opcode_lists(lens_dng);
  imaging::RasterU16 rendering = pipeline::decode_dng_to_linear_rgb16(bare_dng);
  const std::size_t width = rendering.width();
  const std::size_t height = rendering.height();
  std::vector<std::uint16_t> mosaic(width * height, 4000);
  pipeline::RawSamples samples;
  samples.data = mosaic.data();
  samples.width = width;
  samples.height = height;
  samples.row_stride = width;
  samples.black.assign(pipeline::RawSamples::BLACK_PERIOD * pipeline::RawSamples::BLACK_PERIOD, 512.0F);
  samples.white = 16383.0F;
  pipeline::LensCorrectionLog log;
  for (const auto& list : lists) {
    const auto start = Clock::now();
    const double cpu_start = cpu_seconds();
    if (list.stage == imaging::OpcodeStage::list3) {
      pipeline::apply_rendered_opcode_list(list, rendering, log);
    } else {
      pipeline::apply_raw_opcode_list(list, samples, log);
    }
    fmt::print("  {} alone: {:.3f} s wall, {:.3f} s CPU ({} opcodes, {}x{})\n", imaging::opcode_list_name(list.stage),
               seconds_since(start), cpu_seconds() - cpu_start, list.opcodes.size(), width, height);
  }
  for (const auto& warning : log.warnings()) fmt::print("  {}\n", warning);
}

int run_bench(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "stage") glintrove::imaging::memory::keep_freed_memory_for_reuse();
  if (args.size() >= 4 && args[0] == "stage") return child_stage(args[1], args[2], args[3]);

  const auto [dir, runs, width, height, other] =
      bench::parse_stage_bench_options(args, "glintrove_bench_lens_corrections");
  const auto lens = ensure_pair(dir, fmt::format("lens_{}x{}", width, height), width, height, true);
  const auto bare = ensure_pair(dir, fmt::format("bare_{}x{}", width, height), width, height, false);

  const std::string self = fs::canonical("/proc/self/exe").string();
  std::vector<double> lens_wall, lens_cpu, bare_wall, bare_cpu;
  double lens_peak = 0.0;
  double bare_peak = 0.0;
  ordered_json lens_warnings;
  for (int run = 0; run < runs; ++run) {  // --runs 0: the corrections alone and the look-up only
    // Alternating order, so that neither side always runs on a machine the other just warmed up.
    const bool lens_first = run % 2 == 0;
    // The output folder is captured as a copy: clang 14 cannot capture a structured binding.
    const auto stage = [&, out = (dir / "out").string()](const glintrove::fixturegen::FixtureTruth& pair) {
      return run_child({self, "stage", pair.dng_path.string(), pair.jpeg_path.string(), out});
    };
    ordered_json with;
    ordered_json without;
    if (lens_first) with = stage(lens);
    without = stage(bare);
    if (!lens_first) with = stage(lens);
    lens_wall.push_back(with["seconds"].get<double>());
    lens_cpu.push_back(with["cpu_seconds"].get<double>());
    bare_wall.push_back(without["seconds"].get<double>());
    bare_cpu.push_back(without["cpu_seconds"].get<double>());
    lens_peak = std::max(lens_peak, with["peak_rss_mib"].get<double>());
    bare_peak = std::max(bare_peak, without["peak_rss_mib"].get<double>());
    lens_warnings = with["warnings"];
    fmt::print("run {}: with opcodes {:.3f} s ({:.3f} s CPU), without {:.3f} s ({:.3f} s CPU)\n", run + 1,
               lens_wall.back(), lens_cpu.back(), bare_wall.back(), bare_cpu.back());
    std::fflush(stdout);
  }
  if (runs > 0) {
    const double wall_with = median(lens_wall);
    const double wall_without = median(bare_wall);
    const double cpu_with = median(lens_cpu);
    const double cpu_without = median(bare_cpu);
    fmt::print("\n{}x{} decode stage (median of {} runs):\n", width, height, runs);
    fmt::print("  without opcodes {:.3f} s wall, {:.3f} s CPU, peak RSS {:.1f} MiB\n", wall_without, cpu_without,
               bare_peak);
    fmt::print("  with GainMap x4 + WarpRectilinear {:.3f} s wall, {:.3f} s CPU, peak RSS {:.1f} MiB\n", wall_with,
               cpu_with, lens_peak);
    fmt::print("  corrections: {:+.3f} s wall ({:+.1f} %), {:+.3f} s CPU ({:+.1f} %) (target <= 10 %)\n",
               wall_with - wall_without, 100.0 * (wall_with / wall_without - 1.0), cpu_with - cpu_without,
               100.0 * (cpu_with / cpu_without - 1.0));
    fmt::print("  report warnings with opcodes: {}\n", lens_warnings.dump());
  }

  fmt::print("\ncorrections alone, in this process:\n");
  time_corrections_alone(lens.dng_path, bare.dng_path);

  constexpr int LOOKUPS = 200;
  const auto start = Clock::now();
  std::size_t found = 0;
  for (int i = 0; i < LOOKUPS; ++i) found += glintrove::imaging::read_dng_opcode_lists(bare.dng_path).size();
  fmt::print("\nopcode-list look-up on a DNG without opcodes: {:.1f} us per file ({} lists found)\n",
             seconds_since(start) / LOOKUPS * 1e6, found);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::run_reporting_failure(run_bench, argc, argv); }
