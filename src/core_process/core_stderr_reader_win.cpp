#include "core_process/core_stderr_reader_win.hpp"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core_process/line_splitter.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

constexpr DWORD STDERR_READ_SIZE = 8192;

// How long a reader waits, after its core has ended, for the end of the stream: the
// write end may live on in a process that inherited it (a child of the core).
constexpr DWORD END_OF_STREAM_GRACE_MS = 1000;
constexpr DWORD CANCEL_REPEAT_MS = 50;

// What the reader shares with the watch on its core's end. Either may outlive the other.
struct ReaderEnd {
  win::UniqueHandle reader;  // the reader's thread, for CancelSynchronousIo
  win::UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> core_ended{false};
};

// A thread of its own that only waits, rather than a wait on the system's thread
// pool: the pool's last worker stays while any wait is registered and, under Wine,
// wakes every 5 s; and the pool took two threads where this takes one. Once the
// core has ended it is noted; then, should the stream not have ended (a child of
// the core holds the write end), the blocked read is cancelled (and again, should
// the reader have been between two reads).
void watch(win::UniqueHandle process, const CoreEndNote& noted, const std::shared_ptr<ReaderEnd>& end) {
  win::name_this_thread(L"core-watch");
  ::WaitForSingleObject(process.get(), INFINITE);
  if (noted) noted(process.get());
  if (!end || ::WaitForSingleObject(end->done.get(), END_OF_STREAM_GRACE_MS) == WAIT_OBJECT_0) return;
  end->core_ended = true;
  do ::CancelSynchronousIo(end->reader.get());
  while (::WaitForSingleObject(end->done.get(), CANCEL_REPEAT_MS) != WAIT_OBJECT_0);
}

bool start_watch(win::UniqueHandle process, CoreEndNote noted, std::shared_ptr<ReaderEnd> end) {
  if (!process) return false;  // a wait on nothing would return at once, as if the core had ended
  try {
    std::thread(watch, std::move(process), std::move(noted), std::move(end)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Whatever is in the pipe now, without waiting for more.
template <typename Feed>
void drain(HANDLE pipe, const Feed& feed, char* buffer) {
  for (;;) {
    DWORD available = 0, n = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return;
    if (!::ReadFile(pipe, buffer, available < STDERR_READ_SIZE ? available : STDERR_READ_SIZE, &n, nullptr)) return;
    feed(std::string_view(buffer, n));
  }
}

void read_lines(HANDLE pipe, const CoreLineSink& sink, const std::atomic<bool>& core_ended) {
  LineSplitter splitter;
  // The lines that one read completes go to the sink together (one entry of the
  // mirror's queue), so a read of many short lines costs the queue one place.
  std::vector<std::string> lines;
  const auto collect = [&lines](std::string line) { lines.push_back(std::move(line)); };
  const auto hand_on = [&] {
    if (!lines.empty()) sink(std::exchange(lines, {}));
  };
  const auto feed = [&](std::string_view bytes) {
    splitter.feed(bytes, collect);
    hand_on();
  };
  const auto finish = [&] {
    splitter.finish(collect);
    hand_on();
  };
  char buffer[STDERR_READ_SIZE];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_OPERATION_ABORTED && core_ended) {
        drain(pipe, feed, buffer);
        finish();
        return;
      }
      if (error == ERROR_OPERATION_ABORTED) continue;  // an interrupted read is repeated
      if (error == ERROR_BROKEN_PIPE) finish();
      return;
    }
    feed(std::string_view(buffer, n));
  }
}

}  // namespace

void read_stderr(win::UniqueHandle pipe, win::UniqueHandle process, const CoreLineSink& sink, CoreEndNote noted) {
  win::name_this_thread(L"core-stderr");
  auto end = std::make_shared<ReaderEnd>();
  // Without the means to cancel a read, the core's end is still watched; the reading then ends with the stream.
  if (!end->done || !::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                                       end->reader.put(), 0, FALSE, DUPLICATE_SAME_ACCESS))
    end.reset();
  if (!start_watch(std::move(process), std::move(noted), end)) end.reset();
  static const std::atomic<bool> never_ended{false};
  read_lines(pipe.get(), sink, end ? end->core_ended : never_ended);
  if (end) ::SetEvent(end->done.get());
}

bool watch_core(win::UniqueHandle process, CoreEndNote noted) {
  return start_watch(std::move(process), std::move(noted), nullptr);
}

}  // namespace lumenwick
