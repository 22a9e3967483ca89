#include "core_process/line_sink.hpp"

#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>

namespace lumenwick {

bool has_mirror_prefix(std::string_view line) noexcept { return line.starts_with(MIRROR_PREFIX); }

// The lock guards only pushes and pops: the worker never holds it while it logs.
struct OutputMirror::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool closed = false;

  // The next line, or nothing once closed and drained.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return closed || !lines.empty(); });
    if (lines.empty()) return std::nullopt;
    std::string line = std::move(lines.front());
    lines.pop_front();
    return line;
  }
};

std::thread OutputMirror::plain_thread(std::function<void()> body) { return std::thread(std::move(body)); }

OutputMirror::OutputMirror(LogFunction log, RecentLines& recent, const StartThread& start_thread) {
  auto queue = std::make_shared<Queue>();
  try {
    worker_ = start_thread([queue, log = std::move(log)] {
      while (auto line = queue->take()) log(*line);
    });
  } catch (const std::system_error& e) {
    recent.append("[ipc-out-mirror] disabled: worker spawn failed: " + e.code().message() + "\n");
    return;
  }
  queue_ = std::move(queue);
}

OutputMirror::~OutputMirror() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->ready.notify_one();
  if (worker_.joinable()) worker_.join();
}

bool OutputMirror::offer(std::string line) {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->lines.size() >= MIRROR_QUEUE_CAPACITY) return false;
    queue_->lines.push_back(std::move(line));
  }
  queue_->ready.notify_one();
  return true;
}

LineSink::LineSink(RecentLines& recent, MakeMirror make_mirror)
    : recent_(recent), make_mirror_(std::move(make_mirror)) {}

void LineSink::put(std::string line) {
  recent_.append(line + "\n");
  if (!has_mirror_prefix(line)) return;
  std::call_once(mirror_once_, [this] { mirror_ = make_mirror_(); });
  if (mirror_) mirror_->offer(std::move(line));
}

}  // namespace lumenwick
