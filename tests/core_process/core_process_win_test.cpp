// The process-wide routes, line sink and helper log, and the verified start under attack.
#include <gtest/gtest.h>

#include <utility>  // before Asio's awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core_process/allowed_core_digest.hpp"
#include "core_process/core_process_win.hpp"
#include "core_process/core_slot_win.hpp"
#include "core_process/verified_candidate_win.hpp"
#include "core_process/file_digest.hpp"
#include "file_digest_by_path.hpp"
#include "core_process/file_digest_win.hpp"
#include "core_process/start_request.hpp"
#include "start_now.hpp"
#include "held_core_win.hpp"
#include "win_test_support.hpp"
#include "../caller/loopback_pair_win.hpp"

namespace lumenwick {
namespace {

using testing::open_for_verification;

using testing::GREETING;
using testing::Lines;
using testing::TempDir;

// The helper log goes to a private ProgramData, set before anything is logged; the
// slot's lines go to the line sink, as the service body sets up.
class ProgramDataEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    ::SetEnvironmentVariableW(L"ProgramData", dir_->path().c_str());
    core_slot().send_lines_to(line_sink_all);
  }
  static std::wstring helper_log() { return dir_->path() + L"\\Lumenwick\\helper.log"; }

 private:
  // Static so that helper_log() can be called without the environment object, which googletest
  // owns.
  static inline std::unique_ptr<TempDir> dir_;
};
::testing::Environment* const program_data = ::testing::AddGlobalTestEnvironment(new ProgramDataEnvironment);

// Runs one route handler to its end on an event loop of its own and hands back the outcome, so
// tests can treat a route as a plain function.
RouteOutcome call(const Route& route, const HttpRequest& request) {
  boost::asio::io_context io;
  std::optional<RouteOutcome> outcome;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { outcome = co_await std::get<RouteHandler>(route.handler)(request); },
      boost::asio::detached);
  // Returns only when the coroutine has finished, even if the handler continues on another thread
  // meanwhile. That keeps the references captured above valid for as long as they are used.
  io.run();
  return std::move(*outcome);
}

// An outcome of another kind marks the test as failed but still yields an empty reply, so callers
// can go on comparing fields. The empty body then looks like a success, and only the recorded
// failure tells them apart.
HttpReply reply_of(const RouteOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<HttpReply>(outcome));
  return std::holds_alternative<HttpReply>(outcome) ? std::get<HttpReply>(outcome) : HttpReply{};
}

// The routes act only for a caller they can identify: the requests come on a
// connection of this process's own, so the test is the caller.
const ConnectionContext* own_connection() {
  // Made on the first call and kept until the process exits, so the pointers stored in requests
  // stay valid and the requests share one connection.
  static testing::LoopbackPair pair;
  return &pair.context;
}

HttpRequest on_own_connection(HttpRequest request) {
  request.connection = own_connection();
  return request;
}

// Dumping through the JSON library escapes the backslashes of a Windows path, which pasted-in text
// would not.
HttpRequest start_request(const std::string& path, const std::string& arg) {
  return on_own_connection(
      HttpRequest{"POST", "/start", {}, nlohmann::json{{"path", path}, {"arg", arg}}.dump(), std::nullopt});
}

// The text expected for a refused file. An empty digest stands for a path that gave none, such as
// a missing file.
std::string rejection(const std::string& digest) { return digest_rejection_message(digest, ALLOWED_CORE_DIGEST); }

// Polls (bounded at 20 s) until `read` gives a text containing `needle`.
template <typename Read>
bool eventually_contains(Read read, const std::string& needle) {
  for (int i = 0; i < 200; ++i) {
    if (read().find(needle) != std::string::npos) return true;
    ::Sleep(100);
  }
  return false;
}

// Uses the process-wide slot, so it has to end with the core stopped: the next test expects that
// no core runs.
TEST(Routes, StartLogsAndStopTheSampleCore) {
  const std::string core = win::to_utf8(testing::test_core_path());
  // The start route is held to the digest built in. With another one the launch below would be
  // refused, so the test is skipped instead of failing.
  if (file_digest_hex(core) != ALLOWED_CORE_DIGEST)
    GTEST_SKIP() << "built with an ALLOWED_CORE_DIGEST other than the test core's";
  const Route start = start_route(), stop = stop_route(), logs = logs_route();
  const HttpRequest get_logs = on_own_connection({"GET", "/logs", {}, "", std::nullopt});
  const auto logs_body = [&] { return reply_of(call(logs, get_logs)).body; };

  EXPECT_EQ(reply_of(call(start, start_request(core, "--sample"))).body, "");
  EXPECT_TRUE(core_running());
  // The two leading newlines also require an empty line to stand right before this one.
  ASSERT_TRUE(eventually_contains(logs_body, "\n\n[ipc-out] sample core ready\n"));
  EXPECT_EQ(reply_of(call(logs, get_logs)).content_type, std::optional<std::string>("text/plain"));
  const std::string body = logs_body();
  const auto greeting = body.find(GREETING);
  // Without the greeting, substr would throw on npos, so the test ends here.
  ASSERT_NE(greeting, std::string::npos);
  // Opened while the core runs: the handle keeps the process object alive, so the process ID
  // cannot be reused and the exit code can still be read after the stop.
  const auto process = win::UniqueHandle(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, testing::greeting_pid(body.substr(greeting))));
  ASSERT_TRUE(process);
  // In the file a Z and a tab come before the text, where /logs has it at the start of the line.
  // Polling spares the test from assuming that the file is already written.
  EXPECT_TRUE(eventually_contains([] { return testing::read_file(ProgramDataEnvironment::helper_log()); },
                                  "Z\t[ipc-out] sample core ready\n"));
  // The start is on the record, with the test as its caller.
  EXPECT_TRUE(eventually_contains([] { return testing::read_file(ProgramDataEnvironment::helper_log()); },
                                  " (pid " + std::to_string(::GetCurrentProcessId()) + ", "));
  EXPECT_NE(testing::read_file(ProgramDataEnvironment::helper_log()).find(": the core was launched\n"),
            std::string::npos);

  // Files that fail the gate leave the running core alone.
  TempDir dir;
  testing::write_file(dir / L"other.exe", "abc");
  // Each path with the digest its refusal must name: the SHA-256 of "abc" for the readable file,
  // and nothing for an empty path, a directory and a missing file.
  const std::pair<std::string, std::string> refused[] = {
      {dir.utf8(L"other.exe"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", ""},
      {dir.utf8(), ""},
      {dir.utf8(L"missing.exe"), ""},
  };
  for (const auto& [path, digest] : refused) {
    SCOPED_TRACE(path);
    const HttpReply reply = reply_of(call(start, start_request(path, "x")));
    EXPECT_EQ(reply.body, rejection(digest));
    EXPECT_EQ(reply.content_type, std::optional<std::string>(std::string(TEXT_PLAIN_UTF8)));
    // A zero timeout only asks for the state: WAIT_TIMEOUT means the core from the first start is
    // still running after this refusal.
    EXPECT_EQ(::WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }

  const HttpReply stopped = reply_of(call(stop, on_own_connection({"POST", "/stop", {}, "", std::nullopt})));
  EXPECT_EQ(stopped.body, "");
  EXPECT_EQ(stopped.content_type, std::optional<std::string>(std::string(TEXT_PLAIN_UTF8)));
  EXPECT_FALSE(core_running());
  // Must succeed before the exit code is read, since a process that still runs would report
  // STILL_ACTIVE (259).
  ASSERT_EQ(::WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  // The code that a stopped core ends with, so it did not finish by itself.
  EXPECT_EQ(code, 1u);
}

// A connection whose other end no process holds: what a forwarded connection
// (WSL's localhost forwarding) or, under Wine, any Linux client looks like.
TEST(Routes, RefuseACallerTheyCannotIdentifyAndLogEachRefusal) {
  // The start names the test core, not a bad file, so that the caller is what is wrong with the
  // request.
  const std::string core = win::to_utf8(testing::test_core_path());
  ConnectionContext nobody;
  nobody.local = own_connection()->local;
  nobody.remote = own_connection()->remote;
  // Flipping the lowest bit always gives a different port within 16 bits: 50000 becomes 50001, and
  // 50001 becomes 50000. Adding one would wrap at 65535.
  nobody.remote.port = static_cast<std::uint16_t>(nobody.remote.port ^ 1);
  nobody.accepted = own_connection()->accepted;
  const std::string who = "an unidentified caller at 127.0.0.1:" + std::to_string(nobody.remote.port);
  // Expected twice for each route: as the whole reply body and at the end of the log line.
  const std::string why = "the caller could not be identified: no process of this computer is connected from 127.0.0.1:" +
                          std::to_string(nobody.remote.port);
  struct Case {
    Route route;
    HttpRequest request;
    const char* action;
  };
  Case cases[] = {
      {start_route(), start_request(core, "--sample"), "start"},
      {stop_route(), HttpRequest{"POST", "/stop", {}, "", std::nullopt}, "stop"},
      {logs_route(), HttpRequest{"GET", "/logs", {}, "", std::nullopt}, "logs"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Replaces the test's own connection, which start_request has already filled in.
    c.request.connection = &nobody;
    const HttpReply reply = reply_of(call(c.route, c.request));
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, why);
    EXPECT_EQ(reply.content_type, std::optional<std::string>(std::string(TEXT_PLAIN_UTF8)));
    EXPECT_TRUE(eventually_contains([] { return testing::read_file(ProgramDataEnvironment::helper_log()); },
                                    "\t[caller] " + std::string(c.action) + " refused to " + who + ": " + why + "\n"));
  }
  EXPECT_FALSE(core_running());
}

TEST(Routes, LaunchFailureTextReachesTheRecentLines) {
  TempDir dir;
  testing::write_file(dir / L"text.exe", "not a program");
  const auto held = open_for_verification(dir.utf8(L"text.exe"));
  const auto launched = core_slot().launch(dir.utf8(L"text.exe"), "x", held.get());
  ASSERT_FALSE(launched);
  const std::string failure = message(launched.failure());
  ASSERT_NE(failure, "");
  EXPECT_FALSE(core_running());
  const HttpRequest get_logs = on_own_connection({"GET", "/logs", {}, "", std::nullopt});
  EXPECT_TRUE(reply_of(call(logs_route(), get_logs)).body.ends_with(failure + "\n"));
}

// Another process keeps overwriting and renaming the verified file, swapping the
// directory it is in and re-pointing a junction on its path; every core that gets to
// run must be the verified one (the EVIL twin differs only in its mark and digest).
TEST(VerifiedStart, OnlyTheVerifiedFileEverRunsWhileItsPathIsAttacked) {
  TempDir dir;
  const std::string good = testing::read_file(testing::test_core_path());
  const std::string mark = "LUMENWICK-TEST-CORE-MARK:GOOD";
  const auto at = good.find(mark);
  ASSERT_NE(at, std::string::npos);
  const std::string evil = [&] {
    std::string twin = good;
    twin.replace(at + mark.size() - 4, 4, "EVIL");
    return twin;
  }();
  testing::write_file(dir / L"good.exe", good);
  testing::write_file(dir / L"evil.exe", evil);
  for (const auto& [sub, content] : {std::pair{L"cur", &good}, std::pair{L"other", &evil}, std::pair{L"good", &good},
                                     std::pair{L"evil", &evil}}) {
    ::CreateDirectoryW((dir / sub).c_str(), nullptr);
    testing::write_file(dir / sub + L"\\core.exe", *content);
  }
  const std::string allowed = file_digest_hex(dir.utf8(L"good.exe"));

  // The replacer is waited for by its own events, named by its process ID, never by
  // time: on a loaded machine it may be slow to get going or to report.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION replacer{};
  std::wstring command = L"\"" + testing::test_core_path() + L"\" \"replacer:" + dir.path() + L"\"";
  ASSERT_TRUE(::CreateProcessW(testing::test_core_path().c_str(), command.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED, nullptr, nullptr, &startup, &replacer));
  const win::UniqueHandle replacer_process(replacer.hProcess), replacer_thread(replacer.hThread);
  const auto replacer_event = [&](const wchar_t* which) {
    const std::wstring name =
        L"Local\\LumenwickReplacer-" + std::to_wstring(replacer.dwProcessId) + L"-" + which;
    return win::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  };
  const win::UniqueHandle ready = replacer_event(L"ready"), stop_replacer = replacer_event(L"stop");
  ASSERT_TRUE(ready && stop_replacer) << ::GetLastError();
  ::ResumeThread(replacer_thread.get());
  const HANDLE first_signal[] = {ready.get(), replacer_process.get()};
  if (::WaitForMultipleObjects(2, first_signal, FALSE, 120000) != WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(replacer_process.get(), &code);
    ::TerminateProcess(replacer_process.get(), 1);
    FAIL() << "the replacer did not get through its first attacks within 120 s (exit code " << code << ")";
  }

  auto lines = std::make_shared<Lines>();
  CoreSlot slot(Lines::sink(lines));
  int launched = 0, refused = 0, caught = 0, failed = 0;
  for (int i = 0; i < 80; ++i) {
    const std::wstring path = dir / (i % 2 ? L"cur\\core.exe" : L"link\\core.exe");
    const std::size_t from = lines->size();
    const HttpReply reply =
        reply_of(plain_start_reply(start_now(start_request(win::to_utf8(path), "run"), allowed,
                                             verified_candidates(slot, testing::own_caller_token(), ""))));
    if (reply.body.empty()) {
      ++launched;
      const auto greeting = lines->wait_for(GREETING, from);
      ASSERT_TRUE(greeting);
      EXPECT_NE(greeting->find(" mark=GOOD "), std::string::npos) << *greeting;
    } else if (reply.body.starts_with("The SHA256 hash")) {
      ++refused;
    } else if (reply.body.starts_with("the started program is not the verified core file")) {
      ++caught;
    } else {
      ++failed;
    }
  }
  ::SetEvent(stop_replacer.get());
  const bool replacer_ended = ::WaitForSingleObject(replacer_process.get(), 120000) == WAIT_OBJECT_0;
  if (!replacer_ended) ::TerminateProcess(replacer_process.get(), 1);
  DWORD replacer_code = 0;
  ::GetExitCodeProcess(replacer_process.get(), &replacer_code);
  slot.stop();
  ::Sleep(300);
  for (const auto& line : lines->all()) EXPECT_EQ(line.find("mark=EVIL"), std::string::npos) << line;
  const std::string attacks = testing::read_file(dir / L"replacer.txt");
  std::cout << "launched=" << launched << " refused=" << refused << " caught=" << caught << " failed=" << failed
            << " replacer: " << attacks;
  EXPECT_TRUE(replacer_ended) << "the replacer did not stop within 120 s of being told to";
  EXPECT_EQ(replacer_code, 0u);
  EXPECT_GT(launched, 0);
  EXPECT_TRUE(attacks.starts_with("rounds=")) << attacks;
}

}  // namespace
}  // namespace lumenwick

namespace lumenwick {
namespace {

// Many starts at once, answered from core control's thread onto a multi-threaded run time.
TEST(Routes, ManyConcurrentStartsAreAllAnswered) {
  TempDir dir;
  testing::write_file(dir / L"other.exe", "abc");
  const Route start = start_route();
  // The hint matches the four threads that run the loop below.
  boost::asio::io_context io(4);
  constexpr int STARTS = 48;
  // Atomic because the coroutines may finish on any of the four threads.
  std::atomic<int> answered{0};
  // One request shared by reference among the coroutines. It outlives them because the threads are
  // joined before the test returns.
  const HttpRequest request = start_request(dir.utf8(L"other.exe"), "x");
  for (int i = 0; i < STARTS; ++i)
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          const RouteOutcome outcome = co_await std::get<RouteHandler>(start.handler)(request);
          // The file is refused by its digest, so the starts are answered without launching a
          // core.
          if (reply_of(outcome).body == rejection("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"))
            ++answered;
        },
        boost::asio::detached);
  std::vector<std::thread> threads;
  // The time limit turns a lost answer into a failed count, where a plain run would wait for it
  // forever.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run_for(std::chrono::seconds(30)); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, STARTS);
}

}  // namespace
}  // namespace lumenwick
