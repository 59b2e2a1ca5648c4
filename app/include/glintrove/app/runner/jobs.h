#pragma once
// The job registry: the one state shared between commands. Maps a job id to its cancel flag; one lock,
// held for single map operations only.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace glintrove::app {

// Shared by the registry and every run of the job; set once, never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class CancelRegistry {
 public:
  // A new flag under `job_id`, replacing any entry already there.
  [[nodiscard]] CancelFlag register_job(const std::string& job_id);
  void clear_job(const std::string& job_id);
  // Flags the job and answers true when it is registered; false (and nothing changes) otherwise.
  bool cancel_job(const std::string& job_id);
  [[nodiscard]] bool is_cancelled(const std::string& job_id) const;
  // Flags every registered job and every job registered from now on: the application is ending (its
  // window was closed), so running jobs stop and no new run may start.
  void cancel_all();
  // Flags every job registered now; jobs registered later run normally (the page that started the running
  // ones is gone, and the page loaded in its place starts afresh).
  void cancel_running();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, CancelFlag> flags_;
  bool all_cancelled_ = false;
};

// The process-wide registry, created on first use.
[[nodiscard]] CancelRegistry& cancel_registry();

// "job-" and the current time in whole milliseconds since 1970 (0 when the clock reads earlier).
[[nodiscard]] std::string new_job_id();

}  // namespace glintrove::app
