// scan_folder over a generated shoot of 100,000 files in nested folders (20,000 RAW + JPEG pairs, the
// rest unmatched images, sidecars and other files). Prints the wall time of the scan alone and of the
// whole command through the table (scan, JSON answer, compact text).
//
// Usage: bench_app_scan_folder [FOLDER]   (default: a temporary folder, removed afterwards)

#include <fcntl.h>
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_main.h"
#include "glintrove/app/commands/scan.h"
#include "glintrove/app/lib/command_table.h"

namespace {

using glintrove::app::AppHandle;
using Clock = std::chrono::steady_clock;

// Stands in for the application when the command goes through the table. Both folders are empty
// paths and events are dropped, so the timed command spends nothing on delivering them.
class BenchHandle : public AppHandle {
 public:
  [[nodiscard]] std::filesystem::path resource_dir() const override { return {}; }
  [[nodiscard]] std::filesystem::path app_data_dir() const override { return {}; }
  [[nodiscard]] std::string version() const override { return "bench"; }
  void emit(const std::string&, const nlohmann::ordered_json&) override {}
};

// Without O_TRUNC an existing file keeps its contents; a new one is empty, so the generated shoot
// measures names and folders rather than image data.
void touch(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// 200 days x 5 cards = 1,000 leaf folders of 100 files: 20 pairs, 5 lone RAWs, 5 lone JPEGs, 50 others.
std::size_t generate(const std::filesystem::path& root) {
  std::size_t files = 0;
  for (int day = 0; day < 200; ++day) {
    for (int card = 0; card < 5; ++card) {
      const auto dir = root / fmt::format("2024/day-{:03}/card-{}", day, card);
      std::filesystem::create_directories(dir);
      // Gives each leaf its own block of 100 numbers, so stems don't repeat across folders: day 2,
      // card 3 gives (2 * 5 + 3) * 100 = 1300, hence DSC_001300 onwards. The highest base, 99900,
      // still fits the six digits.
      const int base = (day * 5 + card) * 100;
      for (int i = 0; i < 20; ++i) {
        // The two halves of a pair differ in the case of their prefix and vary in extension, so
        // they pair up only when stems are compared without regard to case.
        touch(dir / fmt::format("DSC_{:06}.{}", base + i, i % 3 == 0 ? "RAF" : "dng"));
        touch(dir / fmt::format("dsc_{:06}.{}", base + i, i % 2 == 0 ? "JPG" : "jpeg"));
      }
      for (int i = 20; i < 25; ++i) touch(dir / fmt::format("DSC_{:06}.DNG", base + i));
      for (int i = 25; i < 30; ++i) touch(dir / fmt::format("DSC_{:06}.jpg", base + i));
      // These reuse numbers 0 to 49 of the block, so they share stems with the pairs and the lone
      // images, ten files per extension.
      for (int i = 0; i < 50; ++i) {
        static constexpr const char* OTHER[] = {"xmp", "txt", "MOV", "heic", "tif"};
        touch(dir / fmt::format("DSC_{:06}.{}", base + i, OTHER[i % 5]));
      }
      files += 100;
    }
  }
  return files;
}

// CPU time of the whole process, summed over its threads, so work spread over several cores can
// exceed the wall time. Only differences between two calls are used.
double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Takes a copy, so sorting leaves the caller's run order alone. The list must not be empty; with
// five runs the result is element 2, the third smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run_bench(int argc, char** argv) {
  std::filesystem::path root;
  bool remove = false;
  if (argc > 1) {
    root = argv[1];
  } else {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string, and
    // the root is read from that string afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "glintrove-scan-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    root = pattern;
    // Set only for the folder created here, so a folder named on the command line is never
    // deleted.
    remove = true;
  }
  // A given folder that already has content is scanned as it stands, which lets a generated shoot
  // be reused or a real one measured. A path that doesn't exist makes is_empty throw, which ends
  // the run with status 1.
  if (std::filesystem::is_empty(root)) {
    const auto start = Clock::now();
    const std::size_t files = generate(root);
    fmt::print("generated {} files in {:.1f} s\n", files, std::chrono::duration<double>(Clock::now() - start).count());
  }

  BenchHandle handle;
  const auto& table = glintrove::app::command_table();
  std::vector<double> scan_ms;
  std::vector<double> command_ms;
  std::vector<double> scan_cpu_ms;
  std::vector<double> command_cpu_ms;
  std::size_t pairs = 0;
  std::size_t unmatched = 0;
  for (int run = 0; run < 5; ++run) {
    auto start = Clock::now();
    double cpu_start = cpu_ms();
    auto response = glintrove::app::scan_folder(root.string());
    // Both clocks are read before the result is checked, so the error test and the counting below
    // stay outside the measurement.
    scan_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    scan_cpu_ms.push_back(cpu_ms() - cpu_start);
    if (!response) {
      fmt::print(stderr, "{}\n", response.error());
      return 1;
    }
    // Overwritten on each pass, so the printed counts are those of the last run.
    pairs = response->pairs.size();
    unmatched = response->unmatched_dngs.size() + response->unmatched_jpegs.size();

    start = Clock::now();
    cpu_start = cpu_ms();
    auto answer = table.dispatch(handle, "scan_folder", nlohmann::ordered_json{{"path", root.string()}});
    // Serialising belongs inside the timed span, since the second figure covers the scan, the JSON
    // answer and its text.
    const std::string text = answer ? answer->dump() : std::string();
    command_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    command_cpu_ms.push_back(cpu_ms() - cpu_start);
  }
  fmt::print("scan_folder: {} pairs, {} unmatched\n", pairs, unmatched);
  // CPU time beside wall time: on a shared machine the wall time also counts waiting for a core.
  fmt::print("scan only:           wall median {:.0f} ms (min {:.0f}), CPU median {:.0f} ms, over 5 runs\n",
             median(scan_ms), *std::min_element(scan_ms.begin(), scan_ms.end()), median(scan_cpu_ms));
  fmt::print("command + JSON text: wall median {:.0f} ms (min {:.0f}), CPU median {:.0f} ms, over 5 runs\n",
             median(command_ms), *std::min_element(command_ms.begin(), command_ms.end()), median(command_cpu_ms));
  if (remove) std::filesystem::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::run_reporting_failure(run_bench, argc, argv); }
