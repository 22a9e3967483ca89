// Round-trip time of the pipe probe against a raw named-pipe echo between two
// threads, both measured in this run; prints medians and ratios.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pipe_probe/probe_engine_win.hpp"
#include "pipe_probe/probe_frame.hpp"
#include "pipe_probe/probe_win.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"

namespace {

using namespace lumenwick;
using Clock = std::chrono::steady_clock;

// Sorts the times and takes the element at size / 2: with 50 runs that is index 25, the 26th
// smallest, not an average of the middle two. runs must be at least 1, which main ensures. One
// failed run ends the process, so no failed timing enters a median.
double median_ms(int runs, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!once()) {
      std::fprintf(stderr, "run %d failed\n", i);
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The process id separates concurrent benchmarks, and the counter, shared by all kinds, separates
// runs within one. The counter is a plain static, so call this from the main thread only, as the
// code here does.
std::wstring bench_pipe_name(const char* kind) {
  static unsigned next = 0;
  return win::to_wide(std::string(R"(\\.\pipe\LumenwickProbeBench_)") + kind + "_" +
                      std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(next++));
}

// The helpers return a false value on success, hence the negations. The && order matters: the
// decoded length is checked against the 64-byte buffer before the body is read into it. A closed
// client makes a read fail, which returns false.
bool echo_frame(HANDLE end) {
  FrameLength length{};
  char body[64];
  return !read_exact(end, length.data(), 4) && decode_frame_length(length) <= sizeof body &&
         !read_exact(end, body, decode_frame_length(length)) && !write_all(end, length.data(), 4) &&
         !write_all(end, body, decode_frame_length(length));
}

// Mirrors echo_frame step by step: length and payload out, then length and payload back. It
// succeeds only if the returned payload equals the one sent.
bool client_round_trip(HANDLE client) {
  const FrameLength length = encode_frame_length(static_cast<std::uint32_t>(PROBE_PAYLOAD.size()));
  FrameLength echoed_length{};
  std::string echoed(PROBE_PAYLOAD.size(), '\0');
  return !write_all(client, length.data(), 4) &&
         !write_all(client, PROBE_PAYLOAD.data(), static_cast<DWORD>(PROBE_PAYLOAD.size())) &&
         !read_exact(client, echoed_length.data(), 4) &&
         !read_exact(client, echoed.data(), static_cast<DWORD>(echoed.size())) && echoed == PROBE_PAYLOAD;
}

// Allows a single instance per name, so each measurement needs its own name. The caller owns the
// returned handle.
HANDLE create_server(const std::wstring& name) {
  return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
}

// Reference: what one probe does minus its policy: a fresh pipe, a server
// thread that waits for the client (blocking) and echoes one frame.
bool raw_fresh_echo() {
  // The pipe exists before the thread starts and before the client opens it, so the open does not
  // depend on the thread having reached ConnectNamedPipe.
  const std::wstring name = bench_pipe_name("fresh");
  win::UniqueHandle server(create_server(name));
  if (!server) return false;
  std::atomic<bool> served{false};
  std::thread echo([&] {
    OVERLAPPED ov{};
    win::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = event.get();
    DWORD ignored = 0;
    // If the client got there first, the call fails with ERROR_PIPE_CONNECTED and there is nothing
    // to wait for. Only a pending connect is waited on, which also keeps ov and its event alive
    // until the operation ends.
    if (!::ConnectNamedPipe(server.get(), &ov) && ::GetLastError() == ERROR_IO_PENDING)
      ::GetOverlappedResult(server.get(), &ov, &ignored, TRUE);
    served = echo_frame(server.get());
  });
  win::UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED, nullptr));
  const bool ok = client && client_round_trip(client.get());
  // The thread uses server and served by reference, so it must end before either is read for the
  // result or destroyed. Its shutdown is part of the measured time.
  echo.join();
  return ok && served;
}

// Reference: the frame round trip alone, on a connection kept open.
struct SteadyEcho {
  win::UniqueHandle server, client;
  std::atomic<bool> stop{false};
  std::thread thread;

  // Opening the client already connects the pipe, so the thread can start echoing without
  // ConnectNamedPipe.
  SteadyEcho() {
    const std::wstring name = bench_pipe_name("steady");
    server.reset(create_server(name));
    client.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr));
    thread = std::thread([this] {
      while (echo_frame(server.get())) {
      }
    });
  }
  // The client must close before the join, since the thread is otherwise blocked reading the next
  // frame. The server handle is released only after the thread has ended.
  ~SteadyEcho() {
    client.reset();  // ends the echo loop
    thread.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Zero, negative or non-numeric arguments become 1, as median_ms cannot index an empty list.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const double fresh = median_ms(runs, raw_fresh_echo);
  double steady = 0;
  {
    // The connection is set up outside the timed call, and the scope ends its echo thread before
    // the next figure is measured.
    SteadyEcho echo;
    steady = median_ms(runs, [&] { return client_round_trip(echo.client.get()); });
  }
  // Every run gets a new state and pipe name, so no result carries over; the outcome is read back
  // from the shared state once the worker returns.
  const double worker = median_ms(runs, [] {
    auto state = std::make_shared<ProbeState>(win::to_utf8(bench_pipe_name("worker")));
    std::atomic<bool> in_flight{true};
    run_probe_worker(state->copy().pipe_name, state, in_flight);
    return state->copy().ok;
  });
  const double probe = median_ms(runs, [] { return run_pipe_probe().ok; });

  std::printf("pipe probe round trip under this system, median of %d runs\n", runs);
  std::printf("%-52s %10s %10s %10s\n", "figure", "ms", "/ fresh", "/ steady");
  // Both references must be measured before any row is printed. For example, 3 ms against a fresh
  // echo of 0.5 ms shows 6.00 in that column.
  auto row = [&](const char* what, double ms) {
    std::printf("%-52s %10.3f %10.2f %10.2f\n", what, ms, ms / fresh, ms / steady);
  };
  row("raw echo, fresh pipe + server thread (reference)", fresh);
  row("raw echo, frame on an open connection (reference)", steady);
  row("run_probe_worker (engine: listener, accept, client)", worker);
  row("run_pipe_probe (engine + single-flight, 50 ms poll)", probe);
  return 0;
}
