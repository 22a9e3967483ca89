#include "core_process/serial_worker.hpp"

namespace lumenwick {

SerialWorker::SerialWorker(std::size_t capacity, const StartThread& start_thread)
    : capacity_(capacity), thread_(start_thread([this] { run(); })) {}

SerialWorker::~SerialWorker() {
  close();
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::try_post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || waiting_.size() >= capacity_) return false;
    waiting_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

void SerialWorker::close() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(waiting_);
  }
  ready_.notify_one();
  for (auto& job : dropped) job(false);
}

void SerialWorker::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return closed_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    job(true);
  }
}

HttpReply core_control_refusal(bool stopping) {
  return text_reply(503, std::string(stopping ? CORE_CONTROL_STOPPING_TEXT : CORE_CONTROL_BUSY_TEXT));
}

}  // namespace lumenwick
