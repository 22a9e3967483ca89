#pragma once
// The probe engine over Windows named pipes: listener, accept side, client side.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "pipe_probe/probe_result.hpp"
#include "platform/result.hpp"
#include "platform/win/handle.hpp"

namespace lumenwick {

inline constexpr std::chrono::milliseconds ACCEPT_DEADLINE{1200};
inline constexpr std::chrono::milliseconds ACCEPT_POLL{50};
inline constexpr DWORD PROBE_PIPE_BUFFER = 512;

// Serves one connected server end (blocking mode, overlapped handle); done when
// the frame went back.
using AcceptEcho = std::function<Result<void>(HANDLE server_end)>;

// Reads one frame of at most MAX_ECHO_FRAME bytes and writes it back unchanged.
Result<void> echo_one_frame(HANDLE server_end);

struct ProbeEngineOptions {
  AcceptEcho echo = echo_one_frame;              // tests replace the accept side's answer
  ThreadStart start_thread = start_plain_thread;  // and make the accept thread fail to start
};

// Runs one probe to its end on the calling thread, filling in `state`;
// clears `in_flight` as its last action on every path.
void run_probe_worker(const std::string& path, const std::shared_ptr<ProbeState>& state,
                      std::atomic<bool>& in_flight, const ProbeEngineOptions& options = {});

// The accept side on the listener's waiting instance (non-blocking): polls for
// a client until ACCEPT_DEADLINE, hands the next instance to the listener and
// serves the connected one with `echo`. Closes both before it returns; a failure
// is "accept timeout", a system error, or the echo's.
Result<void> accept_and_echo(win::UniqueHandle listener, const std::wstring& name, const AcceptEcho& echo);

// Overlapped transfers on a pipe handle, waiting without a time limit. Done when
// every byte moved; otherwise the system's failure, ERROR_HANDLE_EOF's for an end
// of stream before all bytes came.
Result<void> write_all(HANDLE pipe, const void* data, DWORD size);
Result<void> read_exact(HANDLE pipe, void* data, DWORD size);

}  // namespace lumenwick
