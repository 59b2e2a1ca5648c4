// The backend's own cost per pair: process_batch through the command table with a fake pipeline that
// prints an empty report and exits at once, and no pause between pairs, minus the cost of starting and
// reaping that same program alone. Prints the figures; the target is at most 20 ms per pair.

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_main.h"
#include "glintrove/app/commands/process.h"
#include "glintrove/app/lib/app_handle.h"
#include "glintrove/app/lib/command_table.h"
#include "glintrove/common/process.h"

namespace fs = std::filesystem;
using namespace glintrove::app;
using Clock = std::chrono::steady_clock;

namespace {

class BenchHandle : public AppHandle {
 public:
  explicit BenchHandle(fs::path root) : root_(std::move(root)) {}
  [[nodiscard]] fs::path resource_dir() const override { return root_ / "resources"; }
  [[nodiscard]] fs::path app_data_dir() const override { return root_ / "data"; }
  [[nodiscard]] std::string version() const override { return "1.3.4"; }
  void emit(const std::string&, const nlohmann::ordered_json& payload) override { events_ += payload.dump().size(); }
  std::size_t events_ = 0;

 private:
  fs::path root_;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run_bench(int argc, char** argv) {
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 100;
  char pattern[] = "/tmp/glintrove-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path program = root / "resources" / "binaries" / "glintrove-hdr-pipeline";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nprintf '{\"warnings\":[]}'\n";
  ::chmod(program.c_str(), 0755);

  Json batch = Json::array();
  for (int i = 0; i < pairs; ++i) {
    const auto dng = root / "shoot" / ("IMG_" + std::to_string(i) + ".DNG");
    const auto jpeg = root / "shoot" / ("IMG_" + std::to_string(i) + ".JPG");
    fs::create_directories(dng.parent_path());
    std::ofstream(dng) << "raw";
    std::ofstream(jpeg) << "jpeg";
    batch.push_back({{"stem", "IMG_" + std::to_string(i)}, {"dng", dng.string()}, {"jpeg", jpeg.string()}});
  }

  // Interleaved, so that a load change on the machine hits both figures alike: the pipeline process
  // alone (start, drain, reap, at the same background priority as in a run), then one pair through
  // process_batch.
  glintrove::common::ProcessOptions alone;
  alone.nice_increment = 10;
  CommandTable table;
  ProcessCommandSettings settings;
  settings.pause_between_pairs = std::chrono::milliseconds(0);
  register_process_commands(table, settings);
  BenchHandle handle(root);
  double child_total = 0;
  double batch_total = 0;
  for (int i = 0; i < pairs; ++i) {
    auto start = Clock::now();
    auto result = glintrove::common::run_process({program.string(), "--raw", "x"}, alone);
    if (!result || !result->succeeded()) return 1;
    child_total += ms_since(start);
    start = Clock::now();
    const auto answer = table.dispatch(
        handle, "process_batch",
        {{"pairs", Json::array({batch[static_cast<std::size_t>(i)]})}, {"options", {{"jobId", "bench"}}}});
    batch_total += ms_since(start);
    if (!answer || (*answer)["succeeded"] != 1) {
      std::fprintf(stderr, "batch failed: %s\n", answer ? answer->dump().c_str() : answer.error().c_str());
      return 1;
    }
  }
  const double child_ms = child_total / pairs;
  const double batch_ms = batch_total / pairs;
  std::printf("pairs: %d\n", pairs);
  std::printf("pipeline process alone: %.2f ms per pair\n", child_ms);
  std::printf("process_batch per pair: %.2f ms\n", batch_ms);
  std::printf("backend overhead per pair: %.2f ms (target <= 20 ms)\n", batch_ms - child_ms);
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::run_reporting_failure(run_bench, argc, argv); }
