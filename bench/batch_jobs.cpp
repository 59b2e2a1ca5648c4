// `glintrove batch --jobs N` as a user runs it, on generated pairs: wall and CPU time, and the peak memory of
// the whole process tree (the program, its pipelines and their encoders: the sum of their resident sets,
// sampled every 50 ms).
//
//   bench_batch_jobs [--program PATH] [--dir DIR] [--pairs 8] [--width 4240 --height 2832] [--runs 1]
//   bench_batch_jobs --small [--pairs 2000] [--program PATH] [--dir DIR]
//
// Default: eight 12 MP pairs, `--jobs 1` and `--jobs 2` alternately; `--jobs 1` pauses 0.9 s after every run
// but the last, which the comparison takes off its time. Targets: `--jobs 2` at least 1.5 x faster than
// `--jobs 1` without its pauses, peak memory of the tree under 1.2 GiB, the same output bytes.
// --small: 320 x 240 pairs with `--jobs 2 --chunk`; the backend's own cost per pair (the program's own CPU
// time, and the wall time less the pipelines' share) at most 20 ms, and the program's own resident memory at
// the start, middle and end of the run (flat: no growth per pair).
// PATH defaults to the build tree's app/glintrove beside this program's folder. Run it `nice`d.

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "glintrove/fixturegen/fixture.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct TreeRun {
  double wall = 0;
  double cpu_self = 0;   // the program's own CPU seconds (last sample before it ended)
  double cpu_total = 0;  // the program and everything it waited for
  double peak_tree_mib = 0;
  std::vector<std::pair<double, double>> self_rss;  // (seconds since start, MiB) of the program alone
  int status = -1;
};

// Parent pid and resident MiB of a process, from /proc.
bool read_proc(int pid, int& ppid, double& rss_mib, double* cpu_seconds = nullptr) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), {});
  } catch (const std::exception&) {
    return false;  // the process ended while being read
  }
  const auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  if (fields.size() < 22) return false;
  ppid = std::atoi(fields[1].c_str());
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (cpu_seconds != nullptr) *cpu_seconds = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
  rss_mib = std::atof(fields[21].c_str()) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  return true;
}

double tree_rss_mib(int root) {
  std::map<int, std::pair<int, double>> processes;  // pid -> (ppid, rss)
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    const int pid = std::atoi(entry->d_name);
    int ppid = 0;
    double rss = 0;
    if (pid > 0 && read_proc(pid, ppid, rss)) processes[pid] = {ppid, rss};
  }
  ::closedir(proc);
  double sum = 0;
  for (const auto& [pid, info] : processes) {
    for (int at = pid; at > 1;) {
      if (at == root) {
        sum += info.second;
        break;
      }
      const auto it = processes.find(at);
      if (it == processes.end()) break;
      at = it->second.first;
    }
  }
  return sum;
}

TreeRun run_tree(const std::vector<std::string>& args, const fs::path& log) {
  TreeRun run;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::freopen(log.c_str(), "w", stdout);
    if (out != nullptr) ::dup2(::fileno(stdout), 2);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    const double now = std::chrono::duration<double>(Clock::now() - start).count();
    if (done == pid) {
      run.wall = now;
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
      };
      run.cpu_total = seconds(usage.ru_utime) + seconds(usage.ru_stime);
      return run;
    }
    int ppid = 0;
    double rss = 0;
    double cpu = 0;
    if (read_proc(pid, ppid, rss, &cpu)) {
      run.cpu_self = cpu;
      run.self_rss.emplace_back(now, rss);
    }
    run.peak_tree_mib = std::max(run.peak_tree_mib, tree_rss_mib(pid));
    ::usleep(50'000);
  }
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether two output folders hold the same files with the same bytes.
bool same_outputs(const fs::path& a, const fs::path& b) {
  std::map<std::string, std::string> left, right;
  for (const auto& e : fs::directory_iterator(a)) left[e.path().filename().string()] = file_bytes(e.path());
  for (const auto& e : fs::directory_iterator(b)) right[e.path().filename().string()] = file_bytes(e.path());
  return !left.empty() && left == right;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto value = [&](const std::string& name, const std::string& fallback) {
    const auto it = std::find(args.begin(), args.end(), name);
    return it != args.end() && it + 1 != args.end() ? *(it + 1) : fallback;
  };
  const bool small = std::find(args.begin(), args.end(), "--small") != args.end();
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path program = value("--program", (self.parent_path().parent_path() / "app" / "glintrove").string());
  const fs::path dir =
      value("--dir", (fs::temp_directory_path() / (small ? "glintrove-bench-small" : "glintrove-bench-jobs")).string());
  const int pairs = std::atoi(value("--pairs", small ? "2000" : "8").c_str());
  const int width = std::atoi(value("--width", small ? "320" : "4240").c_str());
  const int height = std::atoi(value("--height", small ? "240" : "2832").c_str());
  const int runs = std::atoi(value("--runs", "1").c_str());
  const fs::path shoot = dir / "shoot";

  fs::create_directories(shoot);
  const auto generating = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    const std::string stem = fmt::format("P{:04}", i);
    if (fs::exists(shoot / (stem + ".dng")) && fs::exists(shoot / (stem + ".jpg"))) continue;
    glintrove::fixturegen::FixturePlan fixture;
    fixture.raw_width = width;
    fixture.raw_height = height;
    fixture.scene.seed = static_cast<std::uint64_t>(i) + 1;
    (void)glintrove::fixturegen::write_fixture_pair(shoot, stem, fixture);
  }
  fmt::print("{} pairs of {} x {} in {} (ready in {:.1f} s)\n", pairs, width, height, shoot.string(),
             std::chrono::duration<double>(Clock::now() - generating).count());
  std::ifstream loadavg("/proc/loadavg");
  std::string load;
  std::getline(loadavg, load);
  fmt::print("load average at the start: {}\n", load);
  std::fflush(stdout);

  const auto batch = [&](const std::string& jobs, const fs::path& out, bool chunk) {
    fs::remove_all(out);
    std::vector<std::string> command{program.string(), "batch",     shoot.string(), "--jobs", jobs,
                                     "--output-dir",   out.string()};
    if (chunk) command.emplace_back("--chunk");
    return run_tree(command, dir / ("log-jobs" + jobs + ".txt"));
  };

  if (small) {
    const TreeRun run = batch("2", dir / "out-2", true);
    const double n = pairs;
    const double pipelines_cpu = run.cpu_total - run.cpu_self;
    fmt::print("--jobs 2 --chunk: status {}, wall {:.1f} s, CPU {:.1f} s (program {:.2f} s, pipelines {:.1f} s)\n",
               run.status, run.wall, run.cpu_total, run.cpu_self, pipelines_cpu);
    fmt::print("backend's own CPU per pair: {:.2f} ms (target <= 20 ms)\n", run.cpu_self / n * 1000);
    // Wall time less the pipelines' share: their CPU time spread over the two jobs.
    fmt::print("wall per pair less the pipelines' share (CPU / 2): {:.2f} ms\n",
               (run.wall - pipelines_cpu / 2) / n * 1000);
    if (!run.self_rss.empty()) {
      const auto at = [&](double fraction) {
        return run.self_rss[std::min(run.self_rss.size() - 1,
                                     static_cast<std::size_t>(fraction * static_cast<double>(run.self_rss.size())))];
      };
      for (const double f : {0.05, 0.5, 0.98}) {
        fmt::print("program RSS at {:.0f} s: {:.1f} MiB\n", at(f).first, at(f).second);
      }
    }
    fmt::print("peak RSS of the tree: {:.0f} MiB\n", run.peak_tree_mib);
    return run.status == 0 ? 0 : 1;
  }

  std::vector<double> one_wall, two_wall, one_cpu, two_cpu;
  double peak = 0;
  bool same = true;
  for (int r = 0; r < runs; ++r) {
    for (const char* jobs : {"1", "2"}) {
      const TreeRun run = batch(jobs, dir / (std::string("out-") + jobs), false);
      fmt::print("--jobs {}: status {}, wall {:.1f} s, CPU {:.1f} s, peak RSS of the tree {:.0f} MiB\n", jobs,
                 run.status, run.wall, run.cpu_total, run.peak_tree_mib);
      std::fflush(stdout);
      if (run.status != 0) return 1;
      (std::string(jobs) == "1" ? one_wall : two_wall).push_back(run.wall);
      (std::string(jobs) == "1" ? one_cpu : two_cpu).push_back(run.cpu_total);
      peak = std::max(peak, run.peak_tree_mib);
    }
    same = same && same_outputs(dir / "out-1", dir / "out-2");
  }
  const double pauses = 0.9 * (pairs - 1);
  const double one = median(one_wall) - pauses;
  const double two = median(two_wall);
  fmt::print(
      "--jobs 1 less its {} pauses ({:.1f} s): {:.1f} s; --jobs 2: {:.1f} s; speed-up {:.2f} x (target >= 1.5)\n",
      pairs - 1, pauses, one, two, one / two);
  fmt::print("CPU: --jobs 1 {:.1f} s, --jobs 2 {:.1f} s\n", median(one_cpu), median(two_cpu));
  fmt::print("peak RSS of the tree: {:.0f} MiB (target < 1229 MiB)\n", peak);
  fmt::print("outputs of --jobs 1 and --jobs 2: {}\n", same ? "the same bytes" : "DIFFERENT");
  return same ? 0 : 1;
}
