#include "core_process/core_stderr_reader_win.hpp"

#include <atomic>
#include <memory>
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

// What the reader shares with the wait on its core's end, which runs on the system's
// thread pool: no thread of its own per core. Either may outlive the other.
struct ReaderEnd {
  win::UniqueHandle reader;  // the reader's thread, for CancelSynchronousIo
  win::UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> core_ended{false};
};

// The wait's own part. Its callback runs exactly once, when the core ends (every core
// does; stop terminates it), and releases it: nothing ever waits for the callback or
// cancels it, so no callback can find its part gone.
struct CoreEndWait {
  std::shared_ptr<ReaderEnd> end;
  win::UniqueHandle process;  // what is waited for
  std::atomic<HANDLE> registration{nullptr};
};

// Once the core has ended and the stream has not, the blocked read is cancelled (and
// again, should the reader have been between two reads).
void CALLBACK on_core_end(void* context, BOOLEAN) {
  std::unique_ptr<CoreEndWait> wait(static_cast<CoreEndWait*>(context));
  ReaderEnd& end = *wait->end;
  if (::WaitForSingleObject(end.done.get(), END_OF_STREAM_GRACE_MS) != WAIT_OBJECT_0) {
    end.core_ended = true;
    do ::CancelSynchronousIo(end.reader.get());
    while (::WaitForSingleObject(end.done.get(), CANCEL_REPEAT_MS) != WAIT_OBJECT_0);
  }
  HANDLE registration = nullptr;
  while ((registration = wait->registration.load()) == nullptr) ::Sleep(0);  // stored just after registering
  ::UnregisterWait(registration);  // frees it; allowed from its own callback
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

void read_lines(HANDLE pipe, const CoreLineSink& sink, const ReaderEnd& end) {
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
      if (error == ERROR_OPERATION_ABORTED && end.core_ended) {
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

void read_stderr(win::UniqueHandle pipe, win::UniqueHandle process, const CoreLineSink& sink) {
  win::name_this_thread(L"core-stderr");
  auto end = std::make_shared<ReaderEnd>();
  auto wait = std::make_unique<CoreEndWait>();
  wait->end = end;
  wait->process = std::move(process);
  HANDLE registration = nullptr;
  CoreEndWait* const context = wait.release();  // the callback's once registered
  if (end->done &&
      ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), end->reader.put(), 0,
                        FALSE, DUPLICATE_SAME_ACCESS) &&
      ::RegisterWaitForSingleObject(&registration, context->process.get(), on_core_end, context, INFINITE,
                                    WT_EXECUTEONLYONCE | WT_EXECUTELONGFUNCTION)) {
    context->registration = registration;  // the callback waits for this before it lets go
  } else {
    delete context;
  }
  read_lines(pipe.get(), sink, *end);
  if (end->done) ::SetEvent(end->done.get());
}


}  // namespace lumenwick
