#pragma once
// Work handed from worker threads to the main loop (answers to the page, events), run there in the order
// it was handed over: a run's last progress event always reaches the page before the run's answer.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace glintrove::app::shell {

class MainLoopQueue {
 public:
  // Tasks run on `context` (nullptr: the default main context, the one GTK runs).
  explicit MainLoopQueue(GMainContext* context = nullptr);
  MainLoopQueue(const MainLoopQueue&) = delete;
  MainLoopQueue& operator=(const MainLoopQueue&) = delete;
  ~MainLoopQueue();

  // Queues `task` behind every task posted before it. Safe from any thread, also from the main loop's own
  // thread (the task still waits for its turn). After close() tasks are dropped unrun.
  void post(std::function<void()> task);

  // Drops the waiting tasks and refuses new ones. Call on the main loop's thread.
  void close();

 private:
  static gboolean run_waiting(gpointer self);

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  GSource* source_ = nullptr;  // the scheduled run, while one is scheduled
  bool closed_ = false;
};

}  // namespace glintrove::app::shell
