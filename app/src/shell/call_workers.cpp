/*
 * Runs each call on a detached thread and counts the running ones in two tallies under one mutex,
 * so that wait can stay as long as process owners need but give the others only a grace period.
 */
#include "glintrove/app/shell/call_workers.h"

#include <system_error>
#include <thread>
#include <utility>

namespace glintrove::app::shell {

bool CallWorkers::start(bool owns_processes, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    // Counted before the thread exists, so that a wait starting right after cannot see zero while
    // the work is still to run.
    ++(owns_processes ? process_workers_ : other_workers_);
  }
  try {
    std::thread([this, owns_processes, work = std::move(work)]() mutable {
      work();
      work = nullptr;  // everything the call held is released before it counts as ended
      finished(owns_processes);
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had (resource limits)
    finished(owns_processes);
    return false;
  }
  return true;
}

void CallWorkers::finished(bool owns_processes) {
  std::lock_guard lock(mutex_);
  --(owns_processes ? process_workers_ : other_workers_);
  changed_.notify_all();
}

bool CallWorkers::wait(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return process_workers_ == 0; });
  return changed_.wait_for(lock, grace, [this] { return other_workers_ == 0; });
}

}  // namespace glintrove::app::shell
