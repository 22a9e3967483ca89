// The core output rate at which the output mirror first loses a line: a producer
// offers numbered 100-byte "[ipc-out]" lines as the stderr reader does, what is due
// at a steady rate every millisecond (the test core's pace) as one read of at most
// 8 KiB, for a second at each rate, the rate doubling; it counts the lines refused.
// The figures: the first rate with a loss, and the share lost at each rate. The
// longest single write and the largest batch show whether a loss came from the cost
// of writing or from the worker not running.
// Three mirrors over the same log, measured in the same run:
//   before: the mirror before batches, kept here: one line per take, a wake-up per
//           offer, one log write (lock, size query, write) per line;
//   lines:  OutputMirror fed a line per queue entry, as before reads were entries;
//   reads:  OutputMirror fed a read per queue entry, as the stderr reader does now.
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
#include <utility>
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
constexpr std::size_t READ_LINES = 8192 / LINE_BYTES;  // the lines of one 8 KiB read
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
  // The lines of a read, one by one, as the line sink did; the number refused.
  std::size_t offer_read(Batch read) {
    std::size_t refused = 0;
    for (auto& line : read) refused += offer(std::move(line)) ? 0 : 1;
    return refused;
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

// OutputMirror fed as the line sink fed it before reads: one entry per line.
struct LinePerEntryMirror {
  lumenwick::OutputMirror mirror;
};
template <>
LinePerEntryMirror make_mirror(std::function<void(const Batch&)> write, lumenwick::RecentLines& recent) {
  return LinePerEntryMirror{lumenwick::OutputMirror(std::move(write), recent)};
}

// A read's lines as one entry; the number refused.
std::size_t offer_read(lumenwick::OutputMirror& mirror, Batch read) {
  const std::size_t n = read.size();
  return mirror.offer(std::move(read)) ? 0 : n;
}
std::size_t offer_read(PerLineMirror& mirror, Batch read) { return mirror.offer_read(std::move(read)); }
std::size_t offer_read(LinePerEntryMirror& m, Batch read) {
  std::size_t refused = 0;
  for (auto& line : read) refused += m.mirror.offer(std::move(line)) ? 0 : 1;
  return refused;
}

enum class Writer { per_line, line_entries, read_entries };
const char* const WRITER_NAMES[] = {"before", "lines", "reads"};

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
      while (sent < due) {
        Batch read;
        for (; sent < due && read.size() < READ_LINES; ++sent) {
          read.push_back(numbered(sent + 1));
          recent.append(read.back() + "\n");  // what the line sink does before the offer
        }
        const std::size_t refused = offer_read(mirror, std::move(read));
        trial.lost += refused;
        lost = lost || refused > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    trial.offered = total;
  }  // the mirror writes what is queued, then its worker ends
  trial.kept_up = !lost;
  return trial;
}

// The log is closed before its files go: Wine's DeleteFileW waits on a file open in
// the same process.
Trial trial_at(double bytes_per_second, double seconds, const fs::path& root, Writer writer) {
  fs::remove_all(root);
  const Trial trial =
      writer == Writer::per_line       ? offer_at<PerLineMirror>(bytes_per_second, seconds, root, false)
      : writer == Writer::line_entries ? offer_at<LinePerEntryMirror>(bytes_per_second, seconds, root, true)
                                       : offer_at<lumenwick::OutputMirror>(bytes_per_second, seconds, root, true);
  fs::remove_all(root);
  return trial;
}

// The lowest of the doubling rates at which a line was lost; 0 when none up to the
// cap. Every rate is tried and shown: its share lost, longest write, largest batch.
double first_loss(double from, double cap, double seconds, const fs::path& root, Writer writer) {
  double first = 0;
  for (double rate = from; rate <= cap; rate *= 2) {
    const Trial trial = trial_at(rate, seconds, root, writer);
    std::printf("  %-6s %9.3f MiB/s: lost %7zu of %8zu (%6.2f%%), longest write %8.3f ms, largest batch %4zu\n",
                WRITER_NAMES[static_cast<int>(writer)], rate / MIB, trial.lost, trial.offered,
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
  const double before = first_loss(from, cap, seconds, root, Writer::per_line);
  const double lines = first_loss(from, cap, seconds, root, Writer::line_entries);
  const double after = first_loss(from, cap, seconds, root, Writer::read_entries);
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
  std::printf("%-48s %22s\n", "writer", "first loss (MiB/s)");
  std::printf("%-48s %22s\n", "before (a line per take and per write)", shown(before).c_str());
  std::printf("%-48s %22s\n", "lines (batches, a line per queue entry)", shown(lines).c_str());
  std::printf("%-48s %22s\n", "reads (batches, a read per queue entry)", shown(after).c_str());
  for (const auto& [name, rate] : {std::pair{"lines", lines}, std::pair{"reads", after}}) {
    if (before > 0 && rate > 0) std::printf("ratio %s / before: %.1f\n", name, rate / before);
    if (before > 0 && rate == 0) std::printf("ratio %s / before: more than %.1f\n", name, cap / before);
  }
  return 0;
}
