/*
 * Keeps one shared cancel flag for each registered job id, so that one thread can ask for a stop
 * and the job's thread can see it. A job takes its flag from register_job and clear_job drops the
 * entry; the flag itself lives on while a holder remains. One mutex guards the map and the
 * all_cancelled_ switch.
 */
#include "glintrove/app/runner/jobs.h"

#include <chrono>

namespace glintrove::app {

CancelFlag CancelRegistry::register_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  auto flag = std::make_shared<std::atomic<bool>>(all_cancelled_);
  flags_[job_id] = flag;
  return flag;
}

void CancelRegistry::clear_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  flags_.erase(job_id);
}

bool CancelRegistry::cancel_job(const std::string& job_id) {
  std::lock_guard lock(mutex_);
  const auto it = flags_.find(job_id);
  if (it == flags_.end()) return false;
  it->second->store(true, std::memory_order_release);
  return true;
}

bool CancelRegistry::is_cancelled(const std::string& job_id) const {
  std::lock_guard lock(mutex_);
  const auto it = flags_.find(job_id);
  return it != flags_.end() && it->second->load(std::memory_order_acquire);
}

void CancelRegistry::cancel_all() {
  std::lock_guard lock(mutex_);
  // Later registrations start out cancelled too, unlike after cancel_running, which reaches just
  // the jobs registered now.
  all_cancelled_ = true;
  for (auto& [job_id, flag] : flags_) flag->store(true, std::memory_order_release);
}

void CancelRegistry::cancel_running() {
  std::lock_guard lock(mutex_);
  for (auto& [job_id, flag] : flags_) flag->store(true, std::memory_order_release);
}

CancelRegistry& cancel_registry() {
  static CancelRegistry registry;
  return registry;
}

std::string new_job_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives "job-0".
  return "job-" + std::to_string(millis < 0 ? 0 : millis);
}

}  // namespace glintrove::app
