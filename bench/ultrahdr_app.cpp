// Times the gain-map encoder and the probe on a camera-sized image, the way the pipeline runs them.
// Usage: bench_ultrahdr_app [PATH_TO_ULTRAHDR_APP] [WIDTH HEIGHT]
// Prints wall time and peak resident memory of the child per configuration (median of three runs).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "glintrove/imaging/half_float.h"
#include "glintrove/imaging/jpeg_codec.h"
#include "glintrove/imaging/srgb.h"

// A forked helper writes a half-float HDR image and an SDR JPEG of the same scene into a
// per-process temporary directory, and the external program is then spawned on them, one child at
// a time. Each argument list goes through run_child, which yields one Measure; main sorts the
// repeats by wall time and prints the middle one. All encodes overwrite the same output file, so
// the default configuration is encoded once more before the probe and decode read it. The output
// size is read last, just before the directory is deleted.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace im = glintrove::imaging;

// The defaults are what run_child returns when the spawn fails: zero times and status -1. A child
// ended by a signal also has status -1, but with its real times.
struct Measure {
  double seconds = 0;
  double cpu_seconds = 0;
  double peak_mib = 0;
  int status = -1;
};

// Blocks until the child ends. args must hold at least the program's path, which posix_spawn takes
// as it stands, without searching PATH.
Measure run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow the strings in args, which outlive the spawn. The cast is needed because
  // argv takes non-const char*, and the list must end in a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is discarded so that it cannot mix with the result table; its
  // standard error stays visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Measure m;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return m;
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this child alone, whereas RUSAGE_CHILDREN would accumulate over all
  // children waited for so far, the input writer included.
  wait4(pid, &status, 0, &usage);
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The child's peak includes the pages it shared with this process before exec, so this process
  // stays small: the inputs are written by a forked helper.
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // User plus system time over all the child's threads, so it can exceed the wall time.
  m.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  // WEXITSTATUS has a meaning only after a normal exit.
  m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return m;
}

// A scene with smooth midtones and a highlight four stops over the SDR clip.
void write_inputs(const fs::path& hdr_path, const fs::path& jpg_path, int width, int height) {
  const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  im::RasterU8 sdr(h, w, 3);
  std::ofstream hdr(hdr_path, std::ios::binary);
  // The HDR image is written row by row and never held whole: at width 6000 this buffer is 6000 *
  // 4 * 2 = 48000 bytes.
  std::vector<std::uint16_t> row(w * 4);
  // Centre and spread of a round Gaussian highlight; for 6000 x 4000 the centre is (3600, 1600)
  // and sigma is 600 pixels.
  const double cx = 0.6 * width, cy = 0.4 * height, sigma = 0.15 * std::min(width, height);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double dx = static_cast<double>(x) - cx, dy = static_cast<double>(y) - cy;
      const double m = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      const double mid[3] = {0.05 + 0.3 * (0.5 + 0.5 * std::sin(9 * fx)), 0.05 + 0.3 * (0.5 + 0.5 * std::cos(7 * fy)),
                             0.05 + 0.2 * (0.5 + 0.5 * std::sin(5 * (fx + fy)))};
      for (std::size_t c = 0; c < 3; ++c) {
        // m blends from the midtones to white and also sets the gain. At the centre m = 1 gives 1
        // * 2^4 = 16; far away m is near 0 and leaves the midtone, at most 0.35.
        const auto v = static_cast<float>((mid[c] * (1 - m) + m) * std::exp2(4.0 * m));
        row[x * 4 + c] = im::float_to_half(v);
        // Clamping to 1 before the sRGB curve keeps the result within a byte: the highlight's 16
        // becomes 255.
        sdr.at(y, x, c) = static_cast<std::uint8_t>(std::lround(im::linear_to_srgb(std::min(v, 1.0f)) * 255.0f));
      }
      row[x * 4 + 3] = im::float_to_half(1.0f);
    }
    hdr.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * 2));
  }
  im::JpegEncodeOptions options;
  options.quality = 92;
  const auto jpeg = im::encode_jpeg(sdr, options);
  std::ofstream(jpg_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  // The default is found relative to this executable: /b/bench/x looks for
  // /b/gainmap/ultrahdr_app.
  const std::string app = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "gainmap" / "ultrahdr_app").string();
  // The size is taken only when both numbers are given; a lone width is ignored and both defaults
  // apply.
  const int width = argc > 3 ? std::stoi(argv[2]) : 6000;
  const int height = argc > 3 ? std::stoi(argv[3]) : 4000;
  const fs::path dir = fs::temp_directory_path() / ("bench-ultrahdr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path hdr = dir / "intent.raw", base = dir / "base.jpg", out = dir / "out.jpg";
  std::printf("inputs: %d x %d intent (%.0f MiB), writing...\n", width, height, width * height * 8.0 / 1048576.0);
  const pid_t writer = fork();
  if (writer == 0) {
    write_inputs(hdr, base, width, height);
    // _exit skips flushing the stdio buffer inherited from the parent, which could otherwise print
    // the "inputs" line twice when output is redirected. The files are already closed by then, as
    // their streams ended inside write_inputs.
    _exit(0);
  }
  int writer_status = 0;
  // The encoders read these files, so the helper must have ended first.
  waitpid(writer, &writer_status, 0);
  rusage self_usage{};
  getrusage(RUSAGE_SELF, &self_usage);
  std::printf("benchmark's own peak RSS (included in every child figure): %.0f MiB\n",
              static_cast<double>(self_usage.ru_maxrss) / 1024.0);

  // Only the three parameters vary between configurations; paths and dimensions are captured from
  // main.
  const auto encode_args = [&](const char* multi, const char* scale, const char* quality) {
    return std::vector<std::string>{app,
                                    "-m",
                                    "0",
                                    "-p",
                                    hdr.string(),
                                    "-i",
                                    base.string(),
                                    "-w",
                                    std::to_string(width),
                                    "-h",
                                    std::to_string(height),
                                    "-a",
                                    "4",
                                    "-c",
                                    "0",
                                    "-C",
                                    "0",
                                    "-t",
                                    "0",
                                    "-R",
                                    "1",
                                    "-M",
                                    multi,
                                    "-s",
                                    scale,
                                    "-Q",
                                    quality,
                                    "-D",
                                    "1",
                                    "-k",
                                    "1.0",
                                    "-K",
                                    "16.0",
                                    "-L",
                                    "700.0",
                                    "-z",
                                    out.string()};
  };
  struct Config {
    const char* name;
    std::vector<std::string> args;
  };
  std::vector<Config> configs = {
      {"encode -M 0 -s 2 -Q 85 (pipeline default)", encode_args("0", "2", "85")},
      {"encode -M 0 -s 4 -Q 85", encode_args("0", "4", "85")},
      {"encode -M 1 -s 1 -Q 95", encode_args("1", "1", "95")},
  };
  for (const auto& config : configs) {
    std::vector<Measure> runs;
    runs.reserve(3);
    for (int i = 0; i < 3; ++i) runs.push_back(run_child(config.args));
    // After sorting, index 1 is the median: 2.1, 1.9 and 2.4 s give 2.1. The CPU time and exit
    // status printed belong to that same run, while the peak is the largest of the three.
    std::sort(runs.begin(), runs.end(), [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
    double peak = 0;
    for (const auto& r : runs) peak = std::max(peak, r.peak_mib);
    std::printf("%-44s wall %.3f s, cpu %.3f s (median of 3), peak RSS %.0f MiB, exit %d\n", config.name,
                runs[1].seconds, runs[1].cpu_seconds, peak, runs[1].status);
  }
  // Probe and decode of the default-path output.
  run_child(encode_args("0", "2", "85"));
  std::vector<Measure> probes;
  probes.reserve(5);
  for (int i = 0; i < 5; ++i) probes.push_back(run_child({app, "-m", "1", "-j", out.string(), "-P"}));
  std::sort(probes.begin(), probes.end(), [](const Measure& a, const Measure& b) { return a.seconds < b.seconds; });
  // Unlike for the encodes, the peak here is that of the median run.
  std::printf("%-44s wall %.4f s, cpu %.4f s (median of 5), peak RSS %.0f MiB, exit %d\n", "probe -m 1 -P",
              probes[2].seconds, probes[2].cpu_seconds, probes[2].peak_mib, probes[2].status);
  const auto decoded = run_child({app, "-m", "1", "-j", out.string(), "-z", (dir / "decoded.raw").string()});
  std::printf("%-44s wall %.3f s, cpu %.3f s, peak RSS %.0f MiB, exit %d\n", "decode to RGBA half float",
              decoded.seconds, decoded.cpu_seconds, decoded.peak_mib, decoded.status);
  // %ju is std::uintmax_t's conversion; cppcheck takes std::uintmax_t for a type other than uintmax_t.
  // cppcheck-suppress invalidPrintfArgType_uint
  std::printf("output: %ju bytes\n", static_cast<std::uintmax_t>(fs::file_size(out)));
  fs::remove_all(dir);
  return 0;
}
