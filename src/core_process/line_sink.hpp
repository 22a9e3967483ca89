#pragma once
// The line sink: every output line into the recent lines, "[ipc-out]" lines also
// through the output mirror's bounded queue into the helper log.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core_process/recent_lines.hpp"
#include "platform/thread_start.hpp"

namespace lumenwick {

inline constexpr std::string_view MIRROR_PREFIX = "[ipc-out]";
// Entries, each the mirrored lines of one read of the core's output (or one single
// line), so that a read of many short lines can never overflow the queue by itself.
// A read is at most 8 KiB and finishes at most one line begun before it, so an entry
// holds at most MAX_LINE_BYTES + 8 KiB: the queue about 4.5 MiB at worst.
inline constexpr std::size_t MIRROR_QUEUE_CAPACITY = 64;

// Exact, case-sensitive test of the line's first nine bytes.
bool has_mirror_prefix(std::string_view line) noexcept;
// "[ipc-out-mirror] N lines dropped": added to the next batch after the queue was full.
std::string dropped_note(std::size_t count);

// The worker that copies mirrored lines into the log, fed through a bounded queue.
// It takes everything waiting at once and hands it to the log as one batch (one
// write), so a log write costs per batch, not per line.
class OutputMirror {
 public:
  // One batch of messages, in queue order; the log writes them as one.
  using LogFunction = std::function<void(const std::vector<std::string>&)>;

  // Starts the worker. If it cannot be started, the mirror stays disabled and
  // says why in `recent` (that entry never reaches the log).
  OutputMirror(LogFunction log, RecentLines& recent, const ThreadStart& start_thread = start_plain_thread);
  // Lets the worker write what is queued, then joins it. The process-wide mirror is never destroyed.
  ~OutputMirror();
  OutputMirror(const OutputMirror&) = delete;
  OutputMirror& operator=(const OutputMirror&) = delete;

  bool active() const noexcept { return queue_ != nullptr; }
  // Queues the lines as one entry without waiting; false when they were dropped (full,
  // or disabled). Lines dropped because the queue was full are counted, line by line,
  // and reported in the log.
  bool offer(std::vector<std::string> lines);
  bool offer(std::string line);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::thread worker_;
};

class LineSink {
 public:
  using MakeMirror = std::function<std::unique_ptr<OutputMirror>()>;

  // `make_mirror` runs once, at the first line with the mirror prefix.
  LineSink(RecentLines& recent, MakeMirror make_mirror);

  // Never blocks on the log or the queue; never fails.
  void put(std::string line, EntrySource source = EntrySource::core, std::uint64_t run = 0);
  // The lines of one read, in order: each into the recent lines (from `source`,
  // of the core's `run`), the mirrored ones into the queue as one entry.
  void put_all(std::vector<std::string> lines, EntrySource source = EntrySource::core, std::uint64_t run = 0);

 private:
  RecentLines& recent_;
  MakeMirror make_mirror_;
  std::once_flag mirror_once_;
  std::unique_ptr<OutputMirror> mirror_;
};

}  // namespace lumenwick
