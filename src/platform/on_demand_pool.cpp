#include "platform/on_demand_pool.hpp"

namespace lumenwick {

OnDemandPool::OnDemandPool(std::size_t max_threads, ThreadStart start_thread, std::chrono::milliseconds linger)
    : max_threads_(max_threads), start_thread_(std::move(start_thread)), linger_(linger) {}

OnDemandPool::~OnDemandPool() {
  std::deque<Task> dropped;
  std::unique_lock lock(mutex_);
  closing_ = true;
  dropped.swap(tasks_);
  wake_.notify_all();
  lock.unlock();
  // Destroyed unlocked: a dropped task's handler may post here again, and is dropped in turn.
  dropped.clear();
  lock.lock();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

std::size_t OnDemandPool::live_threads() const {
  const std::lock_guard lock(mutex_);
  return threads_;
}

void OnDemandPool::post(Task task) {
  std::unique_lock lock(mutex_);
  if (closing_) {
    lock.unlock();
    return;  // `task` is dropped, as the queued ones were
  }
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= idle_ || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    start_thread_([this] { work(); }).detach();
  } catch (...) {
    lock.lock();
    --threads_;
    ended_.notify_all();
    if (threads_ > 0) return;  // a running thread takes the task in its turn
    // No thread will ever take it: the post fails, and the task goes with it.
    Task lost = std::move(tasks_.back());
    tasks_.pop_back();
    lock.unlock();
    throw;
  }
}

void OnDemandPool::work() {
  std::unique_lock lock(mutex_);
  while (!closing_) {
    if (tasks_.empty()) {
      ++idle_;
      const bool woken = wake_.wait_for(lock, linger_, [this] { return closing_ || !tasks_.empty(); });
      --idle_;
      if (!woken) break;  // idle for the linger time: the thread ends
      continue;
    }
    {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace lumenwick
