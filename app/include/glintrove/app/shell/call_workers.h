#pragma once
// One thread per long call from the page, counted so that the program can wait for them when it ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace glintrove::app::shell {

class CallWorkers {
 public:
  // Runs `work` on a new thread. `owns_processes`: the call may start pipeline processes, so the program
  // must not end before it has. False (and `work` never runs) when no thread could be started.
  [[nodiscard]] bool start(bool owns_processes, std::function<void()> work);

  // Blocks until every worker that owns processes has ended, then waits up to `grace` for the others
  // (update checks and scans hold no processes and write nothing). True when no worker is left.
  [[nodiscard]] bool wait(std::chrono::milliseconds grace);

 private:
  void finished(bool owns_processes);

  std::mutex mutex_;
  std::condition_variable changed_;
  int process_workers_ = 0;
  int other_workers_ = 0;
};

}  // namespace glintrove::app::shell
