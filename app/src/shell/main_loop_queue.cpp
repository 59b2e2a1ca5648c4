/*
 * Lets any thread hand tasks to the thread that runs the GLib main context. post queues a task and
 * attaches one idle source for the whole batch; run_waiting empties the queue and runs the tasks
 * in order.
 */
#include "glintrove/app/shell/main_loop_queue.h"

#include <utility>

namespace glintrove::app::shell {

MainLoopQueue::MainLoopQueue(GMainContext* context)
    : context_(context != nullptr ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())) {}

MainLoopQueue::~MainLoopQueue() {
  close();
  g_main_context_unref(context_);
}

void MainLoopQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  tasks_.push_back(std::move(task));
  // A source is already pending and will take this task along with the earlier ones.
  if (source_ != nullptr) return;
  source_ = g_idle_source_new();
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, &MainLoopQueue::run_waiting, this, nullptr);
  g_source_attach(source_, context_);
}

gboolean MainLoopQueue::run_waiting(gpointer self_pointer) {
  auto* self = static_cast<MainLoopQueue*>(self_pointer);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(self->mutex_);
    batch.swap(self->tasks_);
    g_source_unref(self->source_);
    self->source_ = nullptr;
  }
  // Run without the lock, so that a task may call post itself; its new task gets a fresh source.
  for (auto& task : batch) {
    if (task) task();
  }
  return G_SOURCE_REMOVE;
}

void MainLoopQueue::close() {
  // Declared before the lock, so the dropped tasks are destroyed after the mutex is released and
  // their destructors may call post.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(tasks_);
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
}

}  // namespace glintrove::app::shell
