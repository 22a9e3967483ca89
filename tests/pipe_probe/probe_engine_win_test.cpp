// The probe engine over real named pipes (Wine or Windows), in-process.
#include "pipe_probe/probe_engine_win.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "failure_text.hpp"
#include "pipe_probe/probe_frame.hpp"
#include "pipe_probe/probe_trigger.hpp"
#include "pipe_probe/probe_win.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A read on a pipe whose server end closed: ERROR_BROKEN_PIPE on Windows,
// ERROR_NO_DATA under Wine.
bool is_closed_pipe_text(const std::string& text) {
  // Comparing the suffix alone keeps the check independent of the system's message wording: 109 is
  // ERROR_BROKEN_PIPE, 232 is ERROR_NO_DATA.
  return text.ends_with(" (os error 109)") || text.ends_with(" (os error 232)");
}

bool running_under_wine() {
  // Wine's ntdll exports wine_get_version and Windows' does not. GetModuleHandleW adds no
  // reference, so there is no module to free.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string test_pipe_path() {
  // The process id separates test processes running side by side, and the counter separates calls
  // within one, so no test meets an instance left by another.
  static std::atomic<unsigned> next{0};
  return R"(\\.\pipe\LumenwickProbeTest_)" + std::to_string(::GetCurrentProcessId()) + "_" +
         std::to_string(next++);
}

// Runs the worker as the trigger would, on a flag that starts set.
PipeProbeResult probe(const std::string& path, const ProbeEngineOptions& options = {}) {
  auto state = std::make_shared<ProbeState>(path);
  // The flag is a local passed by reference, which works because the worker runs on this thread;
  // it must have cleared the flag by the time the call returns.
  std::atomic<bool> in_flight{true};
  run_probe_worker(path, state, in_flight, options);
  EXPECT_FALSE(in_flight.load()) << "the worker left the single-flight flag set";
  return state->copy();
}

void expect_flags(const PipeProbeResult& r, bool listener, bool connect, bool roundtrip) {
  EXPECT_EQ(r.listener_ok, listener);
  EXPECT_EQ(r.client_connect_ok, connect);
  EXPECT_EQ(r.roundtrip_ok, roundtrip);
  // The overall verdict follows the roundtrip flag, since a roundtrip needs the two earlier
  // stages. timed_out stays false because these results come from a worker run directly, without
  // the trigger's wait.
  EXPECT_EQ(r.ok, roundtrip);
  EXPECT_FALSE(r.timed_out);
}

// An echo that reads the client's frame and answers with `reply` framed as given.
AcceptEcho answer(std::uint32_t length, std::string reply) {
  // Both values are captured by copy, as the lambda outlives this call. The announced length is
  // separate from the reply so that a case can promise more than it sends: answer(21, "")
  // announces 21 bytes and delivers none.
  return [length, reply](HANDLE server_end) -> Result<void> {
    FrameLength in{};
    std::string frame(PROBE_PAYLOAD.size(), '\0');
    if (!read_exact(server_end, in.data(), 4) || !read_exact(server_end, frame.data(), decode_frame_length(in)))
      return Failure("read failed");
    const FrameLength out = encode_frame_length(length);
    if (!write_all(server_end, out.data(), 4) ||
        !write_all(server_end, reply.data(), static_cast<DWORD>(reply.size())))
      return Failure("write failed");
    return {};
  };
}

TEST(PipeProbeEngine, FullRoundTripSucceeds) {
  const std::string path = test_pipe_path();
  const PipeProbeResult r = probe(path);
  expect_flags(r, true, true, true);
  EXPECT_EQ(r.error_layer, std::nullopt);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.pipe_name, path);
}

// The suffixes "0" and "1" hold only if these are the first calls of the argument-free
// run_pipe_probe in the process; a test that calls it earlier would shift them.
TEST(PipeProbeEngine, RunPipeProbeUsesThisProcessesPathsInOrder) {
  const std::string prefix = R"(\\.\pipe\LumenwickPipeProbe_)" + std::to_string(::GetCurrentProcessId()) + "_";
  const PipeProbeResult first = run_pipe_probe();
  const PipeProbeResult second = run_pipe_probe();
  EXPECT_TRUE(first.ok) << first.error.value_or("");
  EXPECT_TRUE(second.ok) << second.error.value_or("");
  EXPECT_EQ(first.pipe_name, prefix + "0");
  EXPECT_EQ(second.pipe_name, prefix + "1");
}

// In each case the frame arrives whole, with as many bytes as its length announces, so the
// transport succeeds and only the comparison with the payload can fail. The second reply has 21
// bytes like the longest echo allowed, so a check of the length alone would not catch it.
TEST(PipeProbeEngine, WrongEchoIsAPayloadMismatch) {
  const struct {
    const char* name;
    AcceptEcho echo;
  } cases[] = {
      {"20 bytes", answer(20, std::string(PROBE_PAYLOAD.substr(0, 20)))},
      {"21 other bytes", answer(21, "VARNELO-PIPE-PROBE-v2")},
      {"longer than the payload", answer(100, std::string(100, 'x'))},
      {"empty", answer(0, "")},
  };
  for (const auto& c : cases) {
    const PipeProbeResult r = probe(test_pipe_path(), {.echo = c.echo});
    expect_flags(r, true, true, false);
    EXPECT_EQ(r.error_layer, "roundtrip") << c.name;
    EXPECT_EQ(r.error, "payload mismatch") << c.name;
  }
}

// Here the server end closes with announced bytes still owed. With "half the payload" the client
// gets 10 of 21 bytes and its read for the other 11 must end in an error, not in a mismatch or an
// endless wait.
TEST(PipeProbeEngine, EchoCutShortIsARoundtripIoError) {
  const struct {
    const char* name;
    AcceptEcho echo;
  } cases[] = {
      {"no answer", [](HANDLE) -> Result<void> { return {}; }},
      {"length only", answer(21, "")},
      {"half the payload", answer(21, "VARNELO-PI")},
  };
  for (const auto& c : cases) {
    const PipeProbeResult r = probe(test_pipe_path(), {.echo = c.echo});
    expect_flags(r, true, true, false);
    EXPECT_EQ(r.error_layer, "roundtrip") << c.name;
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.error->starts_with("roundtrip io error: ")) << *r.error;
    EXPECT_TRUE(is_closed_pipe_text(*r.error)) << *r.error;
  }
}

TEST(PipeProbeEngine, ServerEndHasTheInstanceSettingsAndBlocks) {
  DWORD flags = 0, out_size = 0, in_size = 0, max_instances = 0, state = 0;
  // The locals are filled on the accept side before the echo is sent, so a successful roundtrip
  // means they hold their values when the test reads them.
  const AcceptEcho inspect = [&](HANDLE server_end) {
    ::GetNamedPipeInfo(server_end, &flags, &out_size, &in_size, &max_instances);
    ::GetNamedPipeHandleStateW(server_end, &state, nullptr, nullptr, nullptr, nullptr, 0);
    return echo_one_frame(server_end);
  };
  EXPECT_TRUE(probe(test_pipe_path(), {.echo = inspect}).ok);
  // PIPE_TYPE_BYTE is 0, so the exact comparison is what rules out a message-type pipe.
  EXPECT_EQ(flags, static_cast<DWORD>(PIPE_SERVER_END | PIPE_TYPE_BYTE));
  EXPECT_EQ(out_size, 512u);
  EXPECT_EQ(in_size, 512u);
  // Wine reports the unlimited count in its NT form, all bits set.
  EXPECT_TRUE(max_instances == PIPE_UNLIMITED_INSTANCES || (running_under_wine() && max_instances == ~DWORD{0}))
      << max_instances;
  // The listener is created with PIPE_NOWAIT so that accepting can poll. Left in that mode, a read
  // with no data yet would fail at once instead of waiting for the client's frame.
  EXPECT_EQ(state & PIPE_NOWAIT, 0u) << "the server end must be back in blocking mode";
}

TEST(PipeProbeEngine, PathThatIsNoPipePathFailsAtTheNameLayer) {
  // The explicit count keeps the NUL inside the last string. Built from the bare literal, it would
  // stop after "a" and be a well-formed pipe path.
  for (const std::string& path : std::vector<std::string>{R"(C:\temp\probe)", "", std::string("\\\\.\\pipe\\a\0b", 11)}) {
    const PipeProbeResult r = probe(path);
    expect_flags(r, false, false, false);
    EXPECT_EQ(r.error_layer, "name");
    ASSERT_TRUE(r.error.has_value());
    // The expected text comes from check_pipe_path itself, so this test fixes the prefix and the
    // layer, not the wording of the reason. value() throws if the path was accepted after all.
    EXPECT_EQ(*r.error, "ns name error: " + failure_text(check_pipe_path(path)).value());
  }
}

TEST(PipeProbeEngine, ExistingPipeOfTheSameNameFailsAtTheListener) {
  if (running_under_wine()) GTEST_SKIP() << "Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE";
  const std::string path = test_pipe_path();
  // The unlimited instance count matters: the probe's own create must fail because of its
  // first-instance flag, with ERROR_ACCESS_DENIED, and not because the instances ran out. The
  // handle has to stay open until the probe returns.
  win::UniqueHandle squatter(::CreateNamedPipeW(win::to_wide(path).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                                PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
  ASSERT_TRUE(squatter);
  const PipeProbeResult r = probe(path);
  expect_flags(r, false, false, false);
  EXPECT_EQ(r.error_layer, "listener");
  EXPECT_EQ(r.error, "listener create error: " + lumenwick::os_error(ERROR_ACCESS_DENIED).text);
}

TEST(PipeProbeEngine, AcceptThreadThatCannotStartReleasesTheListener) {
  const std::string path = test_pipe_path();
  // Throws what std::thread's constructor throws when the system has no thread to give. The
  // listener already exists at that point, hence listener_ok is true below.
  const ThreadStart refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  };
  const PipeProbeResult r = probe(path, {.start_thread = refuse});
  expect_flags(r, true, false, false);
  EXPECT_EQ(r.error_layer, "thread");
  ASSERT_TRUE(r.error.has_value());
  // A prefix check, because what() of a system_error goes on with the error code's own message,
  // which differs between libraries.
  EXPECT_TRUE(r.error->starts_with("accept thread start error: no thread")) << *r.error;
  // Nothing of the pipe is left behind.
  win::UniqueHandle client(::CreateFileW(win::to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(client);
  // ERROR_FILE_NOT_FOUND means no instance of that name exists. A listener left open would have
  // let this client connect, or reported ERROR_PIPE_BUSY.
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The listener's first instance as the worker makes it, for the accept side alone.
win::UniqueHandle nonblocking_listener(const std::wstring& name) {
  win::UniqueHandle listener(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS | PIPE_NOWAIT, PIPE_UNLIMITED_INSTANCES, 512,
      512, 0, nullptr));
  // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a function that
  // returns a value; callers may therefore get an empty handle.
  EXPECT_TRUE(listener) << lumenwick::win::last_os_error().text;
  return listener;
}

// Retries by polling: Wine's WaitNamedPipeW does not wake when a non-blocking
// instance starts listening again.
win::UniqueHandle open_when_free(const std::wstring& name) {
  const auto limit = Clock::now() + 5s;
  for (;;) {
    win::UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OVERLAPPED, nullptr));
    // Only ERROR_PIPE_BUSY is worth another try. Any other error, a missing pipe included, returns
    // an empty handle at once, so the listener must exist before this is called and the caller
    // must check the result.
    if (client || ::GetLastError() != ERROR_PIPE_BUSY || Clock::now() >= limit) return client;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(PipeProbeAccept, NoClientEndsWithAcceptTimeout) {
  const std::wstring name = win::to_wide(test_pipe_path());
  // Taken before the listener is made, so the measured time cannot come out shorter than the wait
  // itself. The lower bound shows that the accept side does not give up early, the upper one that
  // it does not hang.
  const auto start = Clock::now();
  EXPECT_EQ(failure_text(accept_and_echo(nonblocking_listener(name), name, echo_one_frame)), "accept timeout");
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, ACCEPT_DEADLINE);
  EXPECT_LT(waited, 10s);
}

TEST(PipeProbeAccept, ClientThatWentAwayIsDroppedAndTheNextOneServed) {
  const std::wstring name = win::to_wide(test_pipe_path());
  win::UniqueHandle listener = nonblocking_listener(name);
  // Connects and leaves before the accept side looks: its first poll sees ERROR_NO_DATA.
  win::UniqueHandle(open_when_free(name)).reset();
  // nullopt means the client was served, so the start value has to be something else, or an accept
  // side that never reported would pass.
  std::optional<std::string> outcome = "not run";
  // The thread uses these locals by reference. Declared after them, the jthread is destroyed, and
  // so joined, before they go, even when the test returns early.
  std::jthread accept([&] { outcome = failure_text(accept_and_echo(std::move(listener), name, echo_one_frame)); });

  win::UniqueHandle client = open_when_free(name);
  if (!client) {
    // The error text is taken before join(), which may overwrite the thread's last error, while
    // outcome may be read only after it.
    const std::string why = lumenwick::win::last_os_error().text;
    accept.join();
    FAIL() << why << "; accept side: " << outcome.value_or("served");
  }
  const FrameLength length = encode_frame_length(3);
  EXPECT_TRUE(write_all(client.get(), length.data(), 4));
  EXPECT_TRUE(write_all(client.get(), "abc", 3));
  FrameLength echoed_length{};
  char echoed[3] = {};
  EXPECT_TRUE(read_exact(client.get(), echoed_length.data(), 4));
  EXPECT_TRUE(read_exact(client.get(), echoed, 3));
  accept.join();
  EXPECT_EQ(echoed_length, length);
  EXPECT_EQ(std::string(echoed, 3), "abc");
  EXPECT_EQ(outcome, std::nullopt);
}

TEST(PipeProbeAccept, FrameLongerThanTheBoundIsNotRead) {
  const std::wstring name = win::to_wide(test_pipe_path());
  win::UniqueHandle listener = nonblocking_listener(name);
  std::optional<std::string> outcome;
  std::jthread accept([&] { outcome = failure_text(accept_and_echo(std::move(listener), name, echo_one_frame)); });
  win::UniqueHandle client = open_when_free(name);
  ASSERT_TRUE(client);
  // The client sends the length, 22, and no body. The accept side must refuse on the prefix alone;
  // one that waited for the body would leave both ends blocked in a read.
  const FrameLength length = encode_frame_length(MAX_ECHO_FRAME + 1);
  EXPECT_TRUE(write_all(client.get(), length.data(), 4));
  FrameLength echoed{};
  const Result<void> read = read_exact(client.get(), echoed.data(), 4);
  ASSERT_FALSE(read);
  const OsError* read_error = read.failure().os_error();
  ASSERT_NE(read_error, nullptr) << message(read.failure());
  EXPECT_TRUE(is_closed_pipe_text(read_error->text)) << read_error->code;
  accept.join();
  EXPECT_EQ(outcome, "frame of 22 bytes exceeds 21 bytes");
}

// An accept side that holds the frame until the test lets it go.
class StalledEcho {
 public:
  AcceptEcho echo() {
    // The lambda keeps a pointer to this object, which must outlive any worker still waiting in
    // it. The client's frame is left unread.
    return [this](HANDLE) -> Result<void> {
      std::unique_lock lock(mutex_);
      // The predicate covers a release() that comes before the wait: the echo then returns at once
      // instead of missing the notification.
      cv_.wait(lock, [this] { return released_; });
      return Failure("released without an answer");
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(PipeProbeTrigger, StalledEchoTimesOutAndStaysBusyUntilTheWorkerEnds) {
  static ProbeTrigger trigger;  // outlives the worker even if an assertion fails
  static StalledEcho stalled;
  static std::shared_ptr<ProbeState> worker_state;
  const ProbeWorker worker = [](const std::string& path, const std::shared_ptr<ProbeState>& state,
                                std::atomic<bool>& in_flight) {
    // A second owner of the worker's state, so the test can look at it after the trigger has given
    // up on the probe. The lambda captures nothing, which is why it works on statics.
    worker_state = state;
    run_probe_worker(path, state, in_flight, {.echo = stalled.echo()});
  };

  const auto start = Clock::now();
  const PipeProbeResult r = run_pipe_probe(trigger, ::GetCurrentProcessId(), worker);
  EXPECT_GE(Clock::now() - start, PROBE_BUDGET);
  EXPECT_TRUE(r.timed_out);
  EXPECT_TRUE(r.listener_ok && r.client_connect_ok);
  EXPECT_FALSE(r.ok || r.roundtrip_ok);
  EXPECT_EQ(r.error_layer, "timeout");
  EXPECT_EQ(r.error, "probe exceeded 1500ms budget");

  // The first worker is still stalled in its echo, so this call is turned away before it gets a
  // pipe path. The refusal must not clear the flag, which belongs to the running worker.
  const PipeProbeResult busy = run_pipe_probe(trigger, ::GetCurrentProcessId(), worker);
  EXPECT_EQ(busy.error_layer, "busy");
  EXPECT_TRUE(busy.pipe_name.empty());
  EXPECT_TRUE(trigger.in_flight.load());

  stalled.release();
  // The test has no handle to join the worker by, so it polls the flag; the limit turns a worker
  // that never ends into a failure instead of a hang.
  const auto limit = Clock::now() + 10s;
  while (trigger.in_flight.load() && Clock::now() < limit) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(trigger.in_flight.load());
  // The worker went on to its own end: the server end closed without an echo.
  const PipeProbeResult last = worker_state->copy();
  // The timeout was reported in the result handed to the caller; the worker's own state must not
  // carry it and records how the roundtrip really ended.
  EXPECT_FALSE(last.timed_out);
  EXPECT_EQ(last.error_layer, "roundtrip");
  EXPECT_TRUE(is_closed_pipe_text(last.error.value_or(""))) << last.error.value_or("");
}

}  // namespace
}  // namespace lumenwick
