// Answers and events handed from worker threads reach the main loop in the order they were handed over.

#include "glintrove/app/shell/main_loop_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace glintrove::app::shell {
namespace {

class MainLoopQueueTest : public ::testing::Test {
 protected:
  GMainContext* context = g_main_context_new();
  ~MainLoopQueueTest() override { g_main_context_unref(context); }

  // Iterates the context until `done` holds (or a generous limit passes, so a fault fails instead of hangs).
  template <typename Done>
  void run_until(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(context, FALSE);
  }
};

TEST_F(MainLoopQueueTest, TasksFromManyThreadsRunOnTheLoopEachThreadsInOrder) {
  MainLoopQueue queue(context);
  constexpr int THREADS = 4;
  constexpr int TASKS = 500;
  constexpr std::size_t ALL_TASKS = std::size_t{THREADS} * TASKS;
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::pair<int, int>> ran;  // touched only by tasks, i.e. on this thread
  std::atomic<int> off_loop{0};

  std::vector<std::thread> workers;
  workers.reserve(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < TASKS; ++i) {
        queue.post([&, t, i] {
          if (std::this_thread::get_id() != loop_thread) ++off_loop;
          ran.emplace_back(t, i);
        });
      }
    });
  }
  for (auto& worker : workers) worker.join();
  run_until([&] { return ran.size() == ALL_TASKS; });

  ASSERT_EQ(ran.size(), ALL_TASKS);
  EXPECT_EQ(off_loop.load(), 0);
  std::vector<int> next(THREADS, 0);
  for (const auto& [t, i] : ran) {
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

TEST_F(MainLoopQueueTest, APostFromTheLoopsOwnThreadWaitsForItsTurn) {
  MainLoopQueue queue(context);
  std::vector<int> ran;
  std::thread([&] { queue.post([&] { ran.push_back(1); }); }).join();
  queue.post([&] {
    ran.push_back(2);
    queue.post([&] { ran.push_back(4); });  // posted while running: after everything already waiting
  });
  queue.post([&] { ran.push_back(3); });
  EXPECT_TRUE(ran.empty());
  run_until([&] { return ran.size() == 4; });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(MainLoopQueueTest, AfterCloseNothingRuns) {
  MainLoopQueue queue(context);
  bool ran = false;
  queue.post([&] { ran = true; });
  queue.close();
  queue.post([&] { ran = true; });
  for (int i = 0; i < 10; ++i) g_main_context_iteration(context, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace glintrove::app::shell
