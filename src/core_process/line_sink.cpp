#include "core_process/line_sink.hpp"

#include <condition_variable>
#include <deque>
#include <optional>
#include <iterator>
#include <system_error>
#include <utility>

namespace lumenwick {

bool has_mirror_prefix(std::string_view line) noexcept { return line.starts_with(MIRROR_PREFIX); }

std::string dropped_note(std::size_t count) {
  return "[ipc-out-mirror] " + std::to_string(count) + " lines dropped";
}

// The lock guards only pushes and pops: the worker never holds it while it logs.
struct OutputMirror::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::vector<std::string>> entries;
  std::size_t dropped = 0;  // lines  // since the last batch was taken
  bool closed = false;
  bool waiting = false;  // the worker sleeps on `ready`

  bool has_work() const { return closed || !entries.empty() || dropped > 0; }

  // Everything waiting (and the note of what was lost since the last batch), or
  // nothing once closed and drained.
  std::optional<std::vector<std::string>> take() {
    std::unique_lock lock(mutex);
    waiting = true;
    ready.wait(lock, [this] { return has_work(); });
    waiting = false;
    if (entries.empty() && dropped == 0) return std::nullopt;
    std::vector<std::string> batch;
    for (auto& entry : entries)
      batch.insert(batch.end(), std::make_move_iterator(entry.begin()), std::make_move_iterator(entry.end()));
    entries.clear();
    if (dropped > 0) batch.push_back(dropped_note(std::exchange(dropped, 0)));
    return batch;
  }
};

OutputMirror::OutputMirror(LogFunction log, RecentLines& recent, const ThreadStart& start_thread) {
  auto queue = std::make_shared<Queue>();
  try {
    worker_ = start_thread([queue, log = std::move(log)] {
      while (auto batch = queue->take()) log(*batch);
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
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  return offer(std::move(lines));
}

bool OutputMirror::offer(std::vector<std::string> lines) {
  if (!queue_) return false;
  bool wake = false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->entries.size() >= MIRROR_QUEUE_CAPACITY) {
      queue_->dropped += lines.size();  // the worker is busy: it sees the count when it comes back
      return false;
    }
    queue_->entries.push_back(std::move(lines));
    wake = queue_->waiting;
  }
  // Only a sleeping worker is woken: one wake-up per batch, not one per entry (under
  // Wine each is a round trip to its server, which a fast reader would pay).
  if (wake) queue_->ready.notify_one();
  return true;
}

LineSink::LineSink(RecentLines& recent, MakeMirror make_mirror)
    : recent_(recent), make_mirror_(std::move(make_mirror)) {}

void LineSink::put(std::string line, EntrySource source, std::uint64_t run) {
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  put_all(std::move(lines), source, run);
}

void LineSink::put_all(std::vector<std::string> lines, EntrySource source, std::uint64_t run) {
  std::vector<std::string> mirrored;
  for (auto& line : lines) {
    recent_.append(line + "\n", source, run);
    if (has_mirror_prefix(line)) mirrored.push_back(std::move(line));
  }
  if (mirrored.empty()) return;
  std::call_once(mirror_once_, [this] { mirror_ = make_mirror_(); });
  if (mirror_) mirror_->offer(std::move(mirrored));
}

}  // namespace lumenwick
