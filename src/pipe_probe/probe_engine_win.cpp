#include "pipe_probe/probe_engine_win.hpp"

#include <sddl.h>

#include <exception>
#include <thread>

#include "pipe_probe/probe_frame.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"
#include "platform/scope_exit.hpp"

namespace lumenwick {
namespace {

// Built once: the account does not change while the process runs. When the system
// could not build it, no listener is created, and each try says why.
const Result<PSECURITY_DESCRIPTOR>& probe_pipe_descriptor() {
  static const Result<PSECURITY_DESCRIPTOR> descriptor = []() -> Result<PSECURITY_DESCRIPTOR> {
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring sddl = win::to_wide(probe_pipe_sddl(win::process_user_sid()));
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
      return win::last_os_error();
    return sd;
  }();  // kept for the life of the process
  return descriptor;
}

Result<win::UniqueHandle> create_instance(const std::wstring& name, DWORD extra_open_flags, DWORD wait_mode) {
  const auto& descriptor = probe_pipe_descriptor();
  if (!descriptor) return descriptor.failure();
  SECURITY_ATTRIBUTES security{sizeof security, *descriptor, FALSE};
  win::UniqueHandle instance(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | extra_open_flags,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS | wait_mode, PIPE_UNLIMITED_INSTANCES,
      PROBE_PIPE_BUFFER, PROBE_PIPE_BUFFER, 0, &security));
  if (!instance) return win::last_os_error();
  return instance;
}

// The other end of a pipe is this process itself; false also when the system cannot say.
bool peer_is_this_process(HANDLE pipe, BOOL(WINAPI* peer_process_id)(HANDLE, PULONG), ULONG& peer) {
  peer = 0;
  return peer_process_id(pipe, &peer) && peer == ::GetCurrentProcessId();
}

Result<void> set_wait_mode(HANDLE pipe, DWORD wait_mode) {
  DWORD mode = PIPE_READMODE_BYTE | wait_mode;
  if (!::SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) return win::last_os_error();
  return {};
}

// One overlapped read or write, waited for without a time limit.
Result<void> transfer(HANDLE pipe, bool write, void* data, DWORD size, DWORD& moved) {
  win::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return win::last_os_error();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const BOOL done = write ? ::WriteFile(pipe, data, size, nullptr, &overlapped)
                          : ::ReadFile(pipe, data, size, nullptr, &overlapped);
  if (!done && ::GetLastError() != ERROR_IO_PENDING) return win::last_os_error();
  if (!::GetOverlappedResult(pipe, &overlapped, &moved, TRUE)) return win::last_os_error();
  return {};
}

// What one look at the listener's waiting instance finds.
enum class ClientState {
  None,       // nobody yet (ERROR_PIPE_LISTENING)
  Connected,  // ERROR_PIPE_CONNECTED
  Gone,       // the client already went away (ERROR_NO_DATA)
};

// A non-blocking instance answers at once.
Result<ClientState> poll_for_client(HANDLE listener) {
  win::UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return win::last_os_error();
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  // TRUE: the instance has just started listening after a disconnect.
  if (::ConnectNamedPipe(listener, &overlapped)) return ClientState::None;
  switch (const DWORD error = ::GetLastError()) {
    case ERROR_PIPE_LISTENING:
      return ClientState::None;
    case ERROR_PIPE_CONNECTED:
      return ClientState::Connected;
    case ERROR_NO_DATA:
      return ClientState::Gone;
    case ERROR_IO_PENDING:
      break;
    default:
      return os_error(error);
  }
  // Not expected in non-blocking mode; the OVERLAPPED must not go out of scope pending.
  ::CancelIoEx(listener, &overlapped);
  DWORD ignored = 0;
  return ::GetOverlappedResult(listener, &overlapped, &ignored, TRUE) ? ClientState::Connected : ClientState::None;
}

Result<void> open_client(const std::wstring& name, win::UniqueHandle& client) {
  for (;;) {
    // Identification only: the service must never lend its identity to a pipe server.
    client.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (client) return {};
    if (::GetLastError() != ERROR_PIPE_BUSY) return win::last_os_error("client connect error");
    // Bounded: instances that another process keeps busy must not hold the probe.
    if (!::WaitNamedPipeW(name.c_str(), static_cast<DWORD>(ACCEPT_DEADLINE.count())))
      return win::last_os_error("client connect error");
  }
}

// The client's frame out and its echo back; done when the payload came back intact.
Result<void> round_trip(HANDLE client) {
  auto io_error = [](Result<void>& moved) { return std::move(moved.failure().within("roundtrip io error")); };
  const FrameLength length = encode_frame_length(static_cast<std::uint32_t>(PROBE_PAYLOAD.size()));
  if (auto sent = write_all(client, length.data(), length.size()); !sent) return io_error(sent);
  if (auto sent = write_all(client, PROBE_PAYLOAD.data(), static_cast<DWORD>(PROBE_PAYLOAD.size())); !sent)
    return io_error(sent);
  FrameLength echoed_length{};
  if (auto got = read_exact(client, echoed_length.data(), echoed_length.size()); !got) return io_error(got);
  const std::uint32_t n = decode_frame_length(echoed_length);
  // A longer echo cannot be the payload: no need to take it in.
  if (n > PROBE_PAYLOAD.size()) return Failure("payload mismatch");
  std::string echoed(n, '\0');
  if (auto got = read_exact(client, echoed.data(), n); !got) return io_error(got);
  if (echoed != PROBE_PAYLOAD) return Failure("payload mismatch");
  return {};
}

}  // namespace

Result<void> write_all(HANDLE pipe, const void* data, DWORD size) {
  auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {
    DWORD moved = 0;
    if (auto done = transfer(pipe, true, bytes, size, moved); !done) return done;
    if (moved == 0) return os_error(ERROR_WRITE_FAULT);  // no progress: do not spin
    bytes += moved;
    size -= moved;
  }
  return {};
}

Result<void> read_exact(HANDLE pipe, void* data, DWORD size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    DWORD moved = 0;
    if (auto done = transfer(pipe, false, bytes, size, moved); !done) return done;
    if (moved == 0) return os_error(ERROR_HANDLE_EOF);
    bytes += moved;
    size -= moved;
  }
  return {};
}

Result<void> echo_one_frame(HANDLE server_end) {
  FrameLength length{};
  if (auto got = read_exact(server_end, length.data(), length.size()); !got) return got;
  const std::uint32_t n = decode_frame_length(length);
  if (n > MAX_ECHO_FRAME)
    return Failure("frame of " + std::to_string(n) + " bytes exceeds " + std::to_string(MAX_ECHO_FRAME) + " bytes");
  std::string body(n, '\0');
  if (auto got = read_exact(server_end, body.data(), n); !got) return got;
  if (auto sent = write_all(server_end, length.data(), length.size()); !sent) return sent;
  return write_all(server_end, body.data(), n);
}

Result<void> accept_and_echo(win::UniqueHandle listener, const std::wstring& name, const AcceptEcho& echo) {
  const auto deadline = std::chrono::steady_clock::now() + ACCEPT_DEADLINE;
  for (;;) {
    const Result<ClientState> state = poll_for_client(listener.get());
    if (!state) return state.failure();
    ULONG client_pid = 0;
    if (*state == ClientState::Connected &&
        peer_is_this_process(listener.get(), ::GetNamedPipeClientProcessId, client_pid))
      break;
    // Another process's client is turned away, and the instance listens again.
    if (*state != ClientState::None) {
      // Nobody connected any more is fine; any other failure would only repeat, without end.
      if (!::DisconnectNamedPipe(listener.get()) && ::GetLastError() != ERROR_PIPE_NOT_CONNECTED)
        return win::last_os_error();
      // Clients that keep coming and going must not hold the accept side past its deadline.
      if (std::chrono::steady_clock::now() >= deadline) return Failure("accept timeout");
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Failure("accept timeout");
    std::this_thread::sleep_for(ACCEPT_POLL);
  }
  auto next = create_instance(name, 0, PIPE_NOWAIT);
  if (!next) return std::move(next).failure();
  win::UniqueHandle server_end = std::exchange(listener, std::move(next).value());
  if (auto blocking = set_wait_mode(server_end.get(), PIPE_WAIT); !blocking) return blocking;
  return echo(server_end.get());
}

void run_probe_worker(const std::string& path, const std::shared_ptr<ProbeState>& state,
                      std::atomic<bool>& in_flight, const ProbeEngineOptions& options) {
  const ScopeExit clear([&in_flight] { in_flight.store(false); });  // last: after the join and every close

  if (auto valid = check_pipe_path(path); !valid)
    return state->record_failure("name", message(valid.failure().within("ns name error")));
  const std::wstring name = win::to_wide(path);

  auto created = create_instance(name, FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_WAIT);
  if (!created) return state->record_failure("listener", message(created.failure().within("listener create error")));
  win::UniqueHandle listener = std::move(created).value();
  if (auto nonblocking = set_wait_mode(listener.get(), PIPE_NOWAIT); !nonblocking)
    return state->record_failure("listener", message(nonblocking.failure().within("set_nonblocking error")));
  state->update([](PipeProbeResult& r) { r.listener_ok = true; });

  win::UniqueHandle client;  // declared before the accept thread: closed after the join
  std::thread accept;
  // Joins the accept thread when the worker leaves, whatever the path.
  const ScopeExit join([&accept] {
    if (accept.joinable()) accept.join();
  });
  try {
    // The thread takes the listener over only once it runs; until then it stays ours.
    // What goes wrong on its side shows on the client's, which reports it.
    accept = options.start_thread([raw = listener.get(), name, echo = options.echo] {
      static_cast<void>(accept_and_echo(win::UniqueHandle(raw), name, echo));
    });
    listener.release();
  } catch (const std::exception& e) {
    return state->record_failure("thread", std::string("accept thread start error: ") + e.what());
  }

  if (auto valid = check_pipe_path(path); !valid) {
    accept.detach();  // it ends by itself at its accept deadline
    return state->record_failure("name", message(valid.failure().within("client ns name error")));
  }
  if (auto connected = open_client(name, client); !connected)
    return state->record_failure("connect", message(connected.failure()));
  // Where the first-instance flag is not honoured (Wine), another process may
  // have made an instance of this name first; it must not get the round trip.
  if (ULONG server_pid = 0; !peer_is_this_process(client.get(), ::GetNamedPipeServerProcessId, server_pid))
    return state->record_failure("connect", "client connect error: pipe is served by another process (pid " +
                                                std::to_string(server_pid) + ")");
  state->update([](PipeProbeResult& r) { r.client_connect_ok = true; });

  if (auto echoed = round_trip(client.get()); !echoed)
    return state->record_failure("roundtrip", message(echoed.failure()));
  state->update([](PipeProbeResult& r) { r.roundtrip_ok = r.ok = true; });
}

}  // namespace lumenwick
