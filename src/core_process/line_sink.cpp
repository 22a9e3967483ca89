#include "core_process/line_sink.hpp"

#include <condition_variable>
#include <deque>
#include <optional>
#include <system_error>

namespace lumenwick {

bool has_mirror_prefix(std::string_view line) noexcept { return line.starts_with(MIRROR_PREFIX); }

std::string escape_controls(std::string_view line) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto code = static_cast<unsigned char>(line[i]);
    // C1 controls are U+0080 to U+009F, written C2 80 to C2 9F.
    const bool c1 = code == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(line[i + 1]) >= 0x80;
    if (c1) code = static_cast<unsigned char>(line[++i]);
    if ((code < 0x20 && code != '\t') || code == 0x7F || c1) {
      out += "\\x";
      out += DIGITS[code >> 4];
      out += DIGITS[code & 0xF];
    } else {
      out += line[i];
    }
  }
  return out;
}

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

OutputMirror::OutputMirror(LogFunction log, RecentLines& recent, const ThreadStart& start_thread) {
  auto queue = std::make_shared<Queue>();
  try {
    worker_ = start_thread([queue, log = std::move(log)] {
      while (auto line = queue->take()) log(escape_controls(*line));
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
