// How far each of LibRaw's demosaic methods moves the pipeline's results away from those of LibRaw's default
// (AHD), and what each costs: the figures the pipeline's choice of method rests on (see decode.cpp).
//
//   bench_demosaic_fidelity [--dir DIR] [--width W --height H] [--method NAME]... [--reference NAME]
//                           [--gainmap-quality Q] [--dng PATH]...
//
// Pairs: the generated W x H pair of the stage benchmarks (default 6000 x 4000; kept in DIR and reused),
// smaller generated pairs with other scenes (a bright sky with a clipped sun, tone-clipped highlights, a
// RAW stored turned), and the real camera DNG of the shared sample files with a camera JPEG made from its
// rendering. For every pair and method the full "ultrahdr" stage runs; printed per method against the
// reference: whether the alignment is the same (method, crop, score), the midtone offset's change in EV, and
// the gain-map image's change in codes (50th/99th percentile and largest) over the whole image and along sharp
// edges (the 5 % of gain-map pixels where the reference map changes most between neighbours), with the
// time of the RAW decode step. Fidelity goals: same alignment, midtone offset within 0.01 EV, gain map
// within 2 codes at the 99th percentile.
// With --dng, only the given camera RAW files are measured: each with the camera JPEG of the same name beside
// it (.jpg or .JPG) when there is one, otherwise with one made from its rendering like the shared sample's.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_support.h"
#include "gainmap/container.h"
#include "glintrove/common/files.h"
#include "glintrove/fixturegen/fixture.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/sample_buffer.h"
#include "glintrove/imaging/srgb.h"
#include "glintrove/pipeline/decode.h"
#include "glintrove/pipeline/driver.h"

namespace fs = std::filesystem;
using glintrove::pipeline::Demosaic;

namespace {

using namespace bench;

struct Pair {
  std::string name;
  fs::path raw;
  fs::path jpg;
};

struct Result {
  std::string alignment;  // method and crop
  double alignment_score = 0.0;
  double midtone_offset_ev = 0.0;
  glintrove::imaging::RasterU8 gainmap;
  gainmap::GainMapMetadata metadata;
  double decode_seconds = 0.0;
};

Result run_pair(const Pair& pair, Demosaic demosaic, int gainmap_quality, const fs::path& out) {
  glintrove::pipeline::PipelineOptions options;
  options.raw = pair.raw.string();
  options.jpg = pair.jpg.string();
  options.stage = glintrove::pipeline::Stage::full;
  options.output_flavor = glintrove::pipeline::OutputFlavor::ultrahdr;
  options.output_dir = out.string();
  options.raw_source = glintrove::pipeline::RawSource::libraw;
  options.demosaic = demosaic;
  options.gainmap_quality = gainmap_quality;
  Result result;
  auto step_start = Clock::now();
  std::string step;
  const auto observer = [&](std::string_view next) {
    if (step == "decode_raw") result.decode_seconds = seconds_since(step_start);
    step = std::string(next);
    step_start = Clock::now();
  };
  const auto report = glintrove::pipeline::run_full(options, {}, observer);
  const auto& intent = report.intent;
  result.alignment = fmt::format("{} at ({}, {})", choice_name(intent.alignment_method), intent.alignment_crop_left,
                                 intent.alignment_crop_top);
  result.alignment_score = intent.alignment_score.value_or(0.0);
  result.midtone_offset_ev = intent.midtone_offset_ev;
  const auto file = glintrove::common::read_file_bytes(report.output_jpg_path).value();
  const gainmap::GainMapJpeg found = gainmap::read_gain_map_jpeg(file);
  result.gainmap = glintrove::imaging::decode_jpeg(found.gain_map).rgb;
  result.metadata = found.metadata;
  return result;
}

double percentile(std::vector<int> values, double p) {
  if (values.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

struct MapChange {
  double p50 = 0, p99 = 0, max = 0;
  double edge_p50 = 0, edge_p99 = 0, edge_max = 0;
};

struct MapComparison {
  MapChange codes;  // the stored codes
  MapChange gains;  // the decoded gains, in code steps of the reference map
};

// The log2 gain a code stands for.
double gain_of_code(const gainmap::GainMapMetadata& m, std::size_t channel, int code) {
  const int c = static_cast<int>(channel);
  const double unit = std::pow(code / 255.0, 1.0 / m.gamma_of(c));
  return m.min_of(c) + unit * (m.max_of(c) - m.min_of(c));
}

MapChange summarize(const std::vector<int>& change, const std::vector<int>& step, double edge_threshold) {
  std::vector<int> edge_change;
  for (std::size_t i = 0; i < change.size(); ++i) {
    if (step[i] >= edge_threshold && step[i] > 0) edge_change.push_back(change[i]);
  }
  MapChange m;
  m.p50 = percentile(change, 0.5);
  m.p99 = percentile(change, 0.99);
  m.max = *std::ranges::max_element(change);
  m.edge_p50 = percentile(edge_change, 0.5);
  m.edge_p99 = percentile(edge_change, 0.99);
  m.edge_max = edge_change.empty() ? 0 : *std::ranges::max_element(edge_change);
  return m;
}

// Per pixel, the largest change of any channel, as stored codes and as decoded gains (the candidate's map
// may span another range of gains, which moves every code a little); edges: where the reference's largest
// step to the right or downward neighbour is in its top 5 %.
MapComparison compare_maps(const Result& reference, const Result& other) {
  const auto& ref = reference.gainmap;
  const auto& got = other.gainmap;
  if (ref.width() != got.width() || ref.height() != got.height() || ref.channels() != got.channels()) {
    throw std::runtime_error("the gain maps differ in size");
  }
  const std::size_t w = ref.width();
  const std::size_t h = ref.height();
  const std::size_t c = ref.channels();
  std::vector<int> code_change(w * h);
  std::vector<int> gain_change(w * h);
  std::vector<int> step(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      int most = 0;
      double most_gain = 0.0;
      int largest_step = 0;
      for (std::size_t ch = 0; ch < c; ++ch) {
        const int r = ref.at(y, x, ch);
        const int g = got.at(y, x, ch);
        most = std::max(most, std::abs(r - g));
        const double ref_step =
            (reference.metadata.max_of(static_cast<int>(ch)) - reference.metadata.min_of(static_cast<int>(ch))) / 255.0;
        most_gain = std::max(
            most_gain,
            std::fabs(gain_of_code(other.metadata, ch, g) - gain_of_code(reference.metadata, ch, r)) / ref_step);
        if (x + 1 < w) largest_step = std::max(largest_step, std::abs(r - ref.at(y, x + 1, ch)));
        if (y + 1 < h) largest_step = std::max(largest_step, std::abs(r - ref.at(y + 1, x, ch)));
      }
      code_change[y * w + x] = most;
      gain_change[y * w + x] = static_cast<int>(std::lround(most_gain));
      step[y * w + x] = largest_step;
    }
  }
  const double edge_threshold = percentile(step, 0.95);
  return {summarize(code_change, step, edge_threshold), summarize(gain_change, step, edge_threshold)};
}

// A camera RAW file without its camera JPEG gets one made from its rendering (two stops brighter, clipped,
// cut by a margin), as a camera would make it from the same sensor data; `jpg` is where it is written.
Pair real_camera_pair(const fs::path& raw, const fs::path& jpg, const std::string& name) {
  if (!fs::exists(jpg)) {
    const auto rendering = glintrove::pipeline::decode_dng_rendering(raw, Demosaic::ahd).rendering;
    const std::size_t width = rendering.width() - 40;
    const std::size_t height = rendering.height() - 30;
    glintrove::imaging::RasterU8 camera(height, width, 3);
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        for (std::size_t ch = 0; ch < 3; ++ch) {
          const float linear = std::min(1.0F, 4.0F * rendering.at(y + 12, x + 20, ch) / 65535.0F);
          camera.at(y, x, ch) =
              static_cast<std::uint8_t>(std::lround(glintrove::imaging::linear_to_srgb(linear) * 255.0F));
        }
      }
    }
    glintrove::imaging::JpegEncodeOptions options;
    options.quality = 95;
    const auto bytes = glintrove::imaging::encode_jpeg(camera, options);
    std::ofstream(jpg, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  return {name, raw, jpg};
}

// The shared sample DNG, which has no camera JPEG.
Pair shared_sample_pair(const fs::path& dir) {
  return real_camera_pair(fs::path(GLINTROVE_FIXTURES_DIR) / "raw" / "canon550d_magiclantern_colorchart.dng",
                          dir / "colorchart.jpg", "real Canon 550D DNG (1734x1156)");
}

// A camera RAW file named with --dng: its own camera JPEG when one lies beside it, or one made in DIR.
Pair given_camera_pair(const fs::path& dir, const fs::path& raw) {
  for (const char* extension : {".jpg", ".JPG"}) {
    fs::path partner = raw;
    partner.replace_extension(extension);
    if (fs::exists(partner)) return {raw.filename().string() + " with its camera JPEG", raw, partner};
  }
  return real_camera_pair(raw, dir / (raw.stem().string() + ".made-camera.jpg"),
                          raw.filename().string() + " with a JPEG made from its rendering");
}

Pair generated_pair(const fs::path& dir, const std::string& stem, const std::string& name,
                    const glintrove::fixturegen::FixturePlan& plan) {
  const fs::path raw = dir / (stem + ".dng");
  const fs::path jpg = dir / (stem + ".jpg");
  if (!fs::exists(raw) || !fs::exists(jpg)) (void)glintrove::fixturegen::write_fixture_pair(dir, stem, plan);
  return {name, raw, jpg};
}

int run_bench(int argc, char** argv) {
  glintrove::imaging::memory::keep_freed_memory_for_reuse();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto [dir, runs, width, height, other] =
      bench::parse_stage_bench_options(args, "glintrove_bench_demosaic_fidelity");
  (void)runs;
  std::vector<Demosaic> methods;
  Demosaic reference = Demosaic::ahd;
  // The member has a default initializer, which cppcheck does not see through the temporary.
  // cppcheck-suppress legacyUninitvar
  int gainmap_quality = glintrove::pipeline::PipelineOptions{}.gainmap_quality;
  std::vector<fs::path> given_raws;
  for (const auto& [name, value] : other) {
    if (name == "--gainmap-quality") {
      gainmap_quality = std::stoi(value);
      continue;
    }
    if (name == "--dng") {
      given_raws.emplace_back(value);
      continue;
    }
    const auto method = glintrove::pipeline::parse_choice<Demosaic>(value);
    if (!method) {
      fmt::print(stderr, "unknown demosaic method {}\n", value);
      return 2;
    }
    if (name == "--method") methods.push_back(*method);
    if (name == "--reference") reference = *method;
  }
  if (methods.empty()) methods = {Demosaic::ppg, Demosaic::linear, Demosaic::vng};
  fs::create_directories(dir);

  std::vector<Pair> pairs;
  pairs.reserve(given_raws.size());
  for (const fs::path& raw : given_raws) pairs.push_back(given_camera_pair(dir, raw));
  if (given_raws.empty()) {  // the generated pairs and the shared sample
    {
      const auto [dng, jpg] = stage_bench_pair(dir, width, height);
      pairs.push_back({fmt::format("generated {}x{}", width, height), dng, jpg});
    }
    {
      glintrove::fixturegen::FixturePlan plan;
      plan.raw_width = 1800;
      plan.raw_height = 1200;
      plan.scene.seed = 7;
      plan.scene.sky_stops = 4.0;
      plan.scene.sun = true;
      pairs.push_back(generated_pair(dir, "fidelity_sun", "generated 1800x1200, bright sky and sun", plan));
    }
    {
      glintrove::fixturegen::FixturePlan plan;
      plan.raw_width = 1800;
      plan.raw_height = 1200;
      plan.scene.seed = 11;
      plan.jpeg_tone = glintrove::fixturegen::JpegTone::clipped;
      plan.raw_orientation = 6;
      pairs.push_back(
          generated_pair(dir, "fidelity_clipped_turned", "generated 1800x1200, clipped JPEG, turned RAW", plan));
    }
    pairs.push_back(shared_sample_pair(dir));
  }

  bool all_within = true;
  for (const Pair& pair : pairs) {
    fmt::print("\n{}\n", pair.name);
    std::fflush(stdout);
    const Result ref = run_pair(pair, reference, gainmap_quality, dir / "fidelity-out");
    fmt::print(
        "  {:<7} decode {:6.3f} s  alignment {} (score {:.4f})  midtone offset {:+.4f} EV  gain map {}x{}x{}, "
        "one code = {:.4f} EV\n",
        choice_name(reference), ref.decode_seconds, ref.alignment, ref.alignment_score, ref.midtone_offset_ev,
        ref.gainmap.width(), ref.gainmap.height(), ref.gainmap.channels(),
        (ref.metadata.max_of(0) - ref.metadata.min_of(0)) / 255.0);
    for (const Demosaic method : methods) {
      const Result got = run_pair(pair, method, gainmap_quality, dir / "fidelity-out");
      const MapComparison change = compare_maps(ref, got);
      const double offset_change = got.midtone_offset_ev - ref.midtone_offset_ev;
      const bool same_alignment = got.alignment == ref.alignment;
      const bool within = same_alignment && std::fabs(offset_change) <= 0.01 && change.codes.p99 <= 2.0;
      all_within = all_within && (within || method != glintrove::pipeline::DEFAULT_DEMOSAIC);
      fmt::print("  {:<7} decode {:6.3f} s  alignment {} (score {:+.4f})  midtone offset {:+.4f} EV  {}\n",
                 choice_name(method), got.decode_seconds, same_alignment ? "same" : "DIFFERENT (" + got.alignment + ")",
                 got.alignment_score - ref.alignment_score, offset_change,
                 within ? "within the goals" : "OUTSIDE the goals");
      const auto print_change = [](std::string_view what, const MapChange& m) {
        fmt::print(
            "          gain map change in {}: p50/p99/max {:.0f}/{:.0f}/{:.0f}, along edges {:.0f}/{:.0f}/{:.0f}\n",
            what, m.p50, m.p99, m.max, m.edge_p50, m.edge_p99, m.edge_max);
      };
      print_change("stored codes", change.codes);
      print_change("decoded gains (reference code steps)", change.gains);
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir / "fidelity-out");
  fmt::print("\nthe pipeline's method ({}) {} the fidelity goals on every pair\n",
             choice_name(glintrove::pipeline::DEFAULT_DEMOSAIC), all_within ? "meets" : "does NOT meet");
  return all_within ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return bench::run_reporting_failure(run_bench, argc, argv); }
