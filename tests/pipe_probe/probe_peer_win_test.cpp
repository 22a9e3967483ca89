// Another local process on the probe's pipe name, played by tools/pipe_squatter:
// it must get neither the round trip nor the probe's single-flight flag. Wine
// ignores FILE_FLAG_FIRST_PIPE_INSTANCE and does not enforce pipe descriptors,
// so there a squatter really gets an instance or a connection, and the checks
// of the peer's process are what stop it. The descriptor itself is checked with
// AccessCheck on the in-memory descriptor, which Wine does evaluate.
#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "failure_text.hpp"
#include "pipe_probe/probe_engine_win.hpp"
#include "pipe_probe/probe_frame.hpp"
#include "pipe_probe/probe_trigger.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// tools/pipe_squatter in `mode` on `name`, killed when the value goes.
class Squatter {
 public:
  Squatter(const char* mode, const std::string& name) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    win::UniqueHandle out_write;
    if (!::CreatePipe(out_.put(), out_write.put(), &inherit, 0)) return;
    ::SetHandleInformation(out_.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_write.get();
    si.hStdError = out_write.get();
    std::wstring command = L"\"Z:" + win::to_wide(PIPE_SQUATTER_UNIX_PATH) + L"\" " + win::to_wide(mode) + L" " +
                           win::to_wide(name);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return;
    process_.reset(pi.hProcess);
    ::CloseHandle(pi.hThread);
    pid_ = pi.dwProcessId;
  }
  ~Squatter() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 0);
    ::WaitForSingleObject(process_.get(), 10000);
  }

  // Waits (bounded) for its "ready"; what it printed otherwise.
  std::string wait_ready() {
    std::string seen;
    const auto limit = Clock::now() + 15s;
    while (process_ && Clock::now() < limit) {
      DWORD available = 0;
      if (!::PeekNamedPipe(out_.get(), nullptr, 0, nullptr, &available, nullptr)) break;
      if (available > 0) {
        char buffer[256];
        DWORD n = 0;
        if (!::ReadFile(out_.get(), buffer, sizeof buffer, &n, nullptr)) break;
        seen.append(buffer, n);
        if (seen.find("ready") != std::string::npos) return "ready";
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return "no ready from the squatter; it printed: " + seen;
  }
  bool running() const { return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
  DWORD pid() const { return pid_; }
  void kill() { ::TerminateProcess(process_.get(), 0); }

 private:
  win::UniqueHandle out_;
  win::UniqueHandle process_;
  DWORD pid_ = 0;
};

void real_worker(const std::string& path, const std::shared_ptr<ProbeState>& state, std::atomic<bool>& in_flight) {
  run_probe_worker(path, state, in_flight);
}

TEST(PipeProbePeer, SquattedNameFailsAtOnceAndTheNextProbeSucceeds) {
  static ProbeTrigger trigger;  // outlives a worker left running if an assertion fails
  // A process ID no real process has: these paths are this test's alone.
  const std::uint64_t pid = 0x100000000ull + ::GetCurrentProcessId();
  Squatter squatter("serve", probe_pipe_path(pid, 0));
  ASSERT_EQ(squatter.wait_ready(), "ready");

  const PipeProbeResult squatted = run_pipe_probe(trigger, pid, real_worker);
  EXPECT_FALSE(squatted.timed_out) << "the probe waited on the squatter";
  EXPECT_FALSE(squatted.ok || squatted.client_connect_ok || squatted.roundtrip_ok);
  EXPECT_EQ(squatted.error_layer, "connect");
  EXPECT_EQ(squatted.error, "client connect error: pipe is served by another process (pid " +
                                std::to_string(squatter.pid()) + ")");
  EXPECT_FALSE(trigger.in_flight.load()) << "the single-flight flag is still held";

  const PipeProbeResult next = run_pipe_probe(trigger, pid, real_worker);
  EXPECT_TRUE(next.ok) << next.error.value_or("");
  EXPECT_EQ(next.pipe_name, probe_pipe_path(pid, 1));
  EXPECT_TRUE(squatter.running()) << "the squatter must still hold its instance for this to show anything";
}

TEST(PipeProbePeer, AcceptSideTurnsAnotherProcesssClientAway) {
  const std::string path = R"(\\.\pipe\LumenwickPeerTest_)" + std::to_string(::GetCurrentProcessId());
  const std::wstring name = win::to_wide(path);
  win::UniqueHandle listener(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS | PIPE_NOWAIT, PIPE_UNLIMITED_INSTANCES, 512,
      512, 0, nullptr));
  ASSERT_TRUE(listener) << lumenwick::win::last_os_error().text;
  // The foreign client takes the listener's instance before the accept side looks.
  Squatter squatter("connect", path);
  ASSERT_EQ(squatter.wait_ready(), "ready");

  std::optional<std::string> outcome = "not run";
  std::thread accept([&] { outcome = failure_text(accept_and_echo(std::move(listener), name, echo_one_frame)); });
  win::UniqueHandle client;
  auto own_round_trip = std::async(std::launch::async, [&] {
    const auto limit = Clock::now() + 5s;
    do {  // polls: Wine's WaitNamedPipeW does not wake for a non-blocking instance
      client.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr));
    } while (!client && ::GetLastError() == ERROR_PIPE_BUSY && Clock::now() < limit &&
             (std::this_thread::sleep_for(10ms), true));
    if (!client) return message(lumenwick::win::last_os_error("open"));
    const FrameLength length = encode_frame_length(3);
    FrameLength echoed_length{};
    char echoed[3] = {};
    if (!write_all(client.get(), length.data(), 4) || !write_all(client.get(), "abc", 3) ||
        !read_exact(client.get(), echoed_length.data(), 4) || !read_exact(client.get(), echoed, 3))
      return message(lumenwick::win::last_os_error("round trip"));
    return std::string(echoed, 3);
  });
  const bool answered = own_round_trip.wait_for(10s) == std::future_status::ready;
  if (!answered) {
    squatter.kill();  // ends an echo that waits on the squatter
    ::CancelIoEx(client.get(), nullptr);
  }
  const std::string got = own_round_trip.get();
  accept.join();
  ASSERT_TRUE(answered) << "the accept side served the other process's client";
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(outcome, std::nullopt);
}

// Whether this process's token may open for reading and writing an object
// guarded by the DACL in `sddl` (AccessCheck also wants an owner and a group:
// the system supplies them to a created pipe).
bool token_may_open(const std::string& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring full = L"O:SYG:SY" + win::to_wide(sddl);
  EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(full.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
  const win::UniqueLocal owner(sd);
  win::UniqueHandle process_token, token;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, process_token.put());
  EXPECT_TRUE(::DuplicateToken(process_token.get(), SecurityImpersonation, token.put()));
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD desired = GENERIC_READ | GENERIC_WRITE;
  ::MapGenericMask(&desired, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges, granted = 0;
  BOOL allowed = FALSE;
  EXPECT_TRUE(::AccessCheck(sd, token.get(), desired, &mapping, &privileges, &privileges_size, &granted, &allowed))
      << lumenwick::win::last_os_error().text;
  return allowed != FALSE;
}

TEST(PipeProbePeer, DescriptorAdmitsOnlyTheServicesOwnAccount) {
  // This process plays the service: its own account gets in.
  EXPECT_TRUE(token_may_open(probe_pipe_sddl(win::process_user_sid())));
  // Any other account does not, though this token is an administrator's (as
  // under Wine): neither Administrators nor Users are named.
  EXPECT_FALSE(token_may_open(probe_pipe_sddl("S-1-5-21-1-2-3-1001")));
  EXPECT_FALSE(token_may_open(probe_pipe_sddl(std::string(SYSTEM_SID))));
}

}  // namespace
}  // namespace lumenwick
