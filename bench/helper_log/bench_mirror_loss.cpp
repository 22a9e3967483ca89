// The core output rate at which the output mirror first loses a line: a producer
// offers numbered 100-byte "[ipc-out]" lines as the line sink does, each as soon as
// it is due at a steady rate (it spins, so that its own oversleeping does not turn
// into bursts larger than the queue), for a second at each rate, the rate doubling;
// it counts the lines refused. The figures: the first rate with a loss, and the
// share lost at each rate. The longest single write and the largest batch show
// whether a loss came from the cost of writing or from the worker not running
// (a loaded machine stalls threads for milliseconds: 64 lines at 5 MiB/s are 1.2 ms).
// Two mirrors over the same log, measured in the same run:
//   before: the mirror as it was, kept here: one line per take, a wake-up per offer,
//           one log write (lock, size query, write) per line;
//   after:  OutputMirror: every waiting line in one batch and one write, a short
//           watch of the queue before the worker sleeps.
// Natively the log is a plain file with the same lock, size query and write; the
// Windows build uses the real LogWriter (rotation included), run under Wine.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core_process/line_sink.hpp"
#include "core_process/recent_lines.hpp"

#ifdef _WIN32
#include <windows.h>

#include "helper_log/log_writer_win.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "helper_log/log_line.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Batch = std::vector<std::string>;

constexpr std::size_t LINE_BYTES = 100;  // with its line feed, as the core writes it
constexpr double MIB = 1024.0 * 1024.0;

#ifdef _WIN32
// The real writer; ProgramData points at a scratch folder.
class Log {
 public:
  explicit Log(const fs::path& root) {
    ::SetEnvironmentVariableW(L"ProgramData", root.wstring().c_str());
    writer_.append("warm-up");
  }
  void per_line(const Batch& batch) {
    for (const auto& line : batch) writer_.append(line);
  }
  void batched(const Batch& batch) { writer_.append_batch(batch); }

 private:
  lumenwick::LogWriter writer_;
};
#else
// What the writer does per write, on a plain file: lock, size query, format, write.
class Log {
 public:
  explicit Log(const fs::path& root) {
    fs::create_directories(root);
    fd_ = ::open((root / "helper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC, 0600);
  }
  ~Log() { ::close(fd_); }
  void per_line(const Batch& batch) {
    for (const auto& line : batch) write(lumenwick::format_log_line(0, line));
  }
  void batched(const Batch& batch) {
    std::string text;
    for (const auto& line : batch) text += lumenwick::format_log_line(0, line);
    write(text);
  }

 private:
  void write(const std::string& text) {
    std::lock_guard lock(mutex_);
    struct stat st;
    ::fstat(fd_, &st);
    if (::write(fd_, text.data(), text.size()) < 0) std::abort();
  }
  std::mutex mutex_;
  int fd_ = -1;
};
#endif

// The mirror before batches, as it was: the same 64-line queue, one line per take.
class PerLineMirror {
 public:
  explicit PerLineMirror(std::function<void(const Batch&)> log)
      : worker_([this, log = std::move(log)] {
          for (;;) {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
            if (lines_.empty()) return;
            Batch one{std::move(lines_.front())};
            lines_.pop_front();
            lock.unlock();
            log(one);
          }
        }) {}
  ~PerLineMirror() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    worker_.join();
  }
  bool offer(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (lines_.size() >= lumenwick::MIRROR_QUEUE_CAPACITY) return false;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  std::thread worker_;
};

std::string numbered(std::size_t i) {
  char head[40];
  std::snprintf(head, sizeof head, "[ipc-out] rate %010zu ", i);
  std::string line = head;
  line.append(LINE_BYTES - 1 - line.size(), 'r');  // the line feed is the reader's
  return line;
}

// Offers lines at `bytes_per_second` for `seconds` through a fresh mirror and log;
// true when every line was queued.
template <typename Mirror>
Mirror make_mirror(std::function<void(const Batch&)> write, lumenwick::RecentLines& recent);
template <>
lumenwick::OutputMirror make_mirror(std::function<void(const Batch&)> write, lumenwick::RecentLines& recent) {
  return lumenwick::OutputMirror(std::move(write), recent);
}
template <>
PerLineMirror make_mirror(std::function<void(const Batch&)> write, lumenwick::RecentLines&) {
  return PerLineMirror(std::move(write));
}

struct Trial {
  bool kept_up = true;
  std::size_t offered = 0;
  std::size_t lost = 0;
  double longest_write_ms = 0;  // the longest single call of the log function
  std::size_t largest_batch = 0;
};

template <typename Mirror>
Trial offer_at(double bytes_per_second, double seconds, const fs::path& root, bool batched) {
  Log log(root);
  lumenwick::RecentLines recent;
  bool lost = false;
  Trial trial;
  const auto write = [&](const Batch& batch) {
    const auto start = Clock::now();
    batched ? log.batched(batch) : log.per_line(batch);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    trial.longest_write_ms = std::max(trial.longest_write_ms, ms);
    trial.largest_batch = std::max(trial.largest_batch, batch.size());
  };
  {
    Mirror mirror = make_mirror<Mirror>(write, recent);
    const auto total = static_cast<std::size_t>(bytes_per_second * seconds / LINE_BYTES);
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < total;) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = std::min(total, static_cast<std::size_t>(elapsed * bytes_per_second / LINE_BYTES) + 1);
      for (; sent < due; ++sent) {
        std::string line = numbered(sent + 1);
        recent.append(line + "\n");  // what the line sink does before the offer
        if (!mirror.offer(std::move(line))) {
          lost = true;
          ++trial.lost;
        }
      }
      std::this_thread::yield();
    }
    trial.offered = total;
  }  // the mirror writes what is queued, then its worker ends
  trial.kept_up = !lost;
  return trial;
}

// The log is closed before its files go: Wine's DeleteFileW waits on a file open in
// the same process.
Trial trial_at(double bytes_per_second, double seconds, const fs::path& root, bool batched) {
  fs::remove_all(root);
  const Trial trial = batched ? offer_at<lumenwick::OutputMirror>(bytes_per_second, seconds, root, true)
                              : offer_at<PerLineMirror>(bytes_per_second, seconds, root, false);
  fs::remove_all(root);
  return trial;
}

// The lowest of the doubling rates at which a line was lost; 0 when none up to the
// cap. Every rate is tried and shown: its share lost, longest write, largest batch.
double first_loss(double from, double cap, double seconds, const fs::path& root, bool batched) {
  double first = 0;
  for (double rate = from; rate <= cap; rate *= 2) {
    const Trial trial = trial_at(rate, seconds, root, batched);
    std::printf("  %-6s %9.3f MiB/s: lost %7zu of %8zu (%6.2f%%), longest write %8.3f ms, largest batch %3zu\n",
                batched ? "after" : "before", rate / MIB, trial.lost, trial.offered,
                trial.offered ? 100.0 * static_cast<double>(trial.lost) / static_cast<double>(trial.offered) : 0.0,
                trial.longest_write_ms, trial.largest_batch);
    if (!trial.kept_up && first == 0) first = rate;
  }
  return first;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const double cap = (argc > 2 ? std::atof(argv[2]) : 256.0) * MIB;
  const fs::path root = fs::temp_directory_path() / ("lumenwick-bench-mirror-" + std::to_string(std::rand()));
  const double from = 0.125 * MIB;
  const double before = first_loss(from, cap, seconds, root, false);
  const double after = first_loss(from, cap, seconds, root, true);
  const auto shown = [&](double rate) {
    char text[48];
    if (rate == 0)
      std::snprintf(text, sizeof text, "none up to %.0f", cap / MIB);
    else
      std::snprintf(text, sizeof text, "%.3f", rate / MIB);
    return std::string(text);
  };
  std::printf("first loss of 100-byte [ipc-out] lines, rate doubling from %.3f MiB/s, %.1f s per rate, %u cores\n",
              from / MIB, seconds, std::thread::hardware_concurrency());
  std::printf("%-44s %22s\n", "writer", "first loss (MiB/s)");
  std::printf("%-44s %22s\n", "before (a line per take and per write)", shown(before).c_str());
  std::printf("%-44s %22s\n", "after (batches, one write each)", shown(after).c_str());
  if (before > 0 && after > 0) std::printf("ratio after / before: %.1f\n", after / before);
  if (before > 0 && after == 0) std::printf("ratio after / before: more than %.1f\n", cap / before);
  return 0;
}
