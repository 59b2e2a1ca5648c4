// The program waits for calls that may own pipeline processes, and only briefly for the others.

#include "glintrove/app/shell/call_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "glintrove/app/runner/jobs.h"

namespace glintrove::app::shell {
namespace {

using namespace std::chrono_literals;

TEST(CallWorkersTest, WaitsForProcessOwnersAndGivesUpOnOthersAfterTheGrace) {
  CallWorkers workers;
  std::atomic<bool> processing_done{false};
  std::promise<void> release_scan;
  auto scan_may_end = release_scan.get_future().share();

  ASSERT_TRUE(workers.start(true, [&] {
    std::this_thread::sleep_for(300ms);
    processing_done = true;
  }));
  ASSERT_TRUE(workers.start(false, [scan_may_end] { scan_may_end.wait(); }));

  EXPECT_FALSE(workers.wait(50ms));     // the scan is still running
  EXPECT_TRUE(processing_done.load());  // but the processing call had to end first
  release_scan.set_value();
  EXPECT_TRUE(workers.wait(10s));
}

TEST(CallWorkersTest, WorkReleasesWhatItHeldBeforeItCountsAsEnded) {
  CallWorkers workers;
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(workers.start(true, [held = std::move(held)] { (void)*held; }));
  EXPECT_TRUE(workers.wait(10s));
  EXPECT_TRUE(watch.expired());
}

// When the window closes every job is cancelled, also one whose call had not registered it yet.
TEST(CallWorkersTest, CancelAllFlagsRunningJobsAndJobsRegisteredAfterwards) {
  CancelRegistry registry;
  const CancelFlag running = registry.register_job("job-1");
  EXPECT_FALSE(registry.cancel_job("job-unknown"));
  registry.cancel_all();
  EXPECT_TRUE(running->load());
  EXPECT_TRUE(registry.is_cancelled("job-1"));
  const CancelFlag late = registry.register_job("job-2");
  EXPECT_TRUE(late->load());
}

TEST(CancelRegistryTest, CancelRunningStopsTheRunningJobsButNotLaterOnes) {
  CancelRegistry registry;
  const CancelFlag first = registry.register_job("job-1");
  const CancelFlag second = registry.register_job("job-2");
  registry.cancel_running();
  EXPECT_TRUE(first->load());
  EXPECT_TRUE(second->load());
  const CancelFlag later = registry.register_job("job-3");
  EXPECT_FALSE(later->load());
  EXPECT_FALSE(registry.is_cancelled("job-3"));
}

}  // namespace
}  // namespace glintrove::app::shell
