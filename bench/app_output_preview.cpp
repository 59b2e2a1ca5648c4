// output_preview on a 6000 x 4000 gain-map JPEG (a 1500 x 1000 grayscale gain map, the layout our encoder
// writes). Each run happens in a fresh child process, so that its peak resident size is the command's
// alone; for comparison a child decodes the same primary image at full size.
//
// Usage: bench_app_output_preview [RUNS]   (default 5; the file lives in a temporary folder)

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_main.h"
#include "gainmap/container.h"
#include "glintrove/app/commands/preview.h"
#include "glintrove/common/files.h"
#include "glintrove/common/process.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/jpeg_segments.h"

namespace {

namespace fs = std::filesystem;
namespace im = glintrove::imaging;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// The high-water mark of this process image's resident size. Not getrusage's ru_maxrss: that survives
// execve, so a child would report the larger parent it was forked from.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmHWM:"; stod passes over the blanks and stops before the unit.
    // A line with 204800 kB gives 200 MiB. Without such a line the result is 0.
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // kB
  }
  return 0.0;
}

// A picture with smooth gradients and fine texture, so that it compresses like a photograph.
im::RasterU8 picture(std::size_t width, std::size_t height, std::size_t channels) {
  // The raster takes its height first, the reverse of this function's own parameters.
  im::RasterU8 image(height, width, channels);
  unsigned state = 12345;
  for (std::size_t y = 0; y < height; ++y) {
    auto row = image.row(y);
    for (std::size_t x = 0; x < width; ++x) {
      // The fixed seed and the wrapping unsigned arithmetic give the same picture on every run, so
      // timings stay comparable.
      state = state * 1103515245u + 12345u;
      // The remainder is 0 to 8, so the noise runs from -4 to 4. It uses the upper bits, because
      // the low bits of such a generator repeat after short periods.
      const int noise = static_cast<int>((state >> 16) % 9) - 4;
      for (std::size_t c = 0; c < channels; ++c) {
        const double wave = 60.0 * std::sin(double(x) / (180.0 + 40.0 * double(c)) + double(y) / 260.0);
        const double ramp = 100.0 * double(x + y) / double(width + height);
        // The sum stays between about 6 (70 - 60 - 4) and 234 (70 + 100 + 60 + 4), so the
        // gradients are not flattened at black or white.
        row[x * channels + c] = static_cast<std::uint8_t>(std::clamp(70.0 + ramp + wave + noise, 0.0, 255.0));
      }
    }
  }
  return image;
}

fs::path write_output(const fs::path& dir) {
  const auto primary = im::encode_jpeg(picture(6000, 4000, 3), {.quality = 92});
  // A quarter of the primary in both directions, with a single channel.
  const auto map = im::encode_jpeg(picture(1500, 1000, 1), {.quality = 85});
  gainmap::GainMapMetadata metadata;
  metadata.gain_map_max = {3.0f, 3.0f, 3.0f};
  metadata.hdr_capacity_max = 2.3f;
  const auto file = gainmap::assemble_gain_map_jpeg(im::parse_jpeg_structure(primary), map, metadata);
  fs::path path = dir / "output_6000x4000.jpg";
  if (auto written = glintrove::common::write_file_bytes(path, file); !written)
    throw std::runtime_error(written.error());
  std::printf("file: %s, %.1f MiB\n", path.c_str(), static_cast<double>(file.size()) / (1024.0 * 1024.0));
  return path;
}

// Counts the time of all threads in the process, so it can exceed the wall time when work runs in
// parallel.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Does one measured task and prints a single line of JSON, which run_child parses; nothing else
// may go to standard output. Errors go to standard error with exit code 1, and the parent puts
// that text in its exception.
int child(const std::string& mode, const std::string& path) {
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  Json result;
  if (mode == "--preview") {
    const auto preview = glintrove::app::output_preview(path);
    if (!preview) {
      std::fprintf(stderr, "%s\n", preview.error().c_str());
      return 1;
    }
    result["answer_bytes"] = preview->primary.size() + preview->gain_map.size();
  } else {
    const auto decoded = im::decode_jpeg_file(path);
    result["width"] = decoded.rgb.width();
  }
  result["seconds"] = std::chrono::duration<double>(Clock::now() - start).count();
  result["cpu_seconds"] = cpu_seconds() - cpu_start;
  // Read after the work is done, so the high-water mark includes it.
  result["peak_rss_mib"] = peak_rss_mib();
  std::puts(result.dump().c_str());
  return 0;
}

// Takes a copy because it sorts. Five values give the third; four give the mean of the second and
// third. The list must not be empty, or n / 2 - 1 would wrap around; run_bench makes at least one
// run.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

Json run_child(const std::string& self, const std::string& mode, const fs::path& path) {
  const auto result = glintrove::common::run_process({self, mode, path.string()});
  if (!result || !result->succeeded()) {
    // Without a result the program could not be run and the error tells why; otherwise it ran and
    // failed, and its own standard error is quoted.
    throw std::runtime_error(fmt::format("child failed: {}", result ? result->stderr_text : result.error()));
  }
  return Json::parse(result->stdout_text);
}

int run_bench(int argc, char** argv) {
  // Exactly two arguments, a mode and a path, mean that this process is one of the children. An
  // exception there is thrown outside the try block below and leaves this function.
  if (argc == 3) return child(argv[1], argv[2]);
  // Text that is not a number reads as 0 and is raised to 1, so the medians have a value to work
  // on.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The resolved path of the running program, so starting children depends neither on argv[0] nor
  // on the search path.
  const std::string self = fs::canonical("/proc/self/exe").string();
  // The process number keeps benches running at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / fmt::format("glintrove-bench-preview-{}", ::getpid());
  fs::create_directories(dir);
  try {
    const fs::path path = write_output(dir);
    for (const std::string mode : {"--preview", "--full-decode"}) {
      std::vector<double> seconds;
      std::vector<double> cpu;
      std::vector<double> rss;
      for (int i = 0; i < runs; ++i) {
        // One process per run: a high-water mark never falls, so a shared process would carry its
        // earlier peak into later figures.
        const Json figures = run_child(self, mode, path);
        seconds.push_back(figures["seconds"].get<double>());
        cpu.push_back(figures["cpu_seconds"].get<double>());
        rss.push_back(figures["peak_rss_mib"].get<double>());
      }
      std::printf(
          "%-14s wall median %.3f s (min %.3f, max %.3f), CPU median %.3f s, peak RSS median %.1f MiB, %d runs\n",
          mode == "--preview" ? "output_preview" : "full decode", median(seconds),
          *std::min_element(seconds.begin(), seconds.end()), *std::max_element(seconds.begin(), seconds.end()),
          median(cpu), median(rss), runs);
    }
  } catch (const std::exception& error) {
    // Caught here rather than further out, so that the folder with the large file is removed on
    // failure too.
    std::fprintf(stderr, "bench failed: %s\n", error.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::run_reporting_failure(run_bench, argc, argv); }
