// Launch, capture, stop and liveness of the core with the real system, using the test core.
#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>

#include "core_process/core_job_win.hpp"
#include "core_process/core_record.hpp"
#include "core_process/core_slot_win.hpp"
#include "core_process/core_takeback_win.hpp"
#include "core_process/verified_candidate_win.hpp"
#include "core_process/file_digest.hpp"
#include "file_digest_by_path.hpp"
#include "core_process/file_digest_win.hpp"
#include "core_process/line_splitter.hpp"
#include "failure_text.hpp"
#include "start_now.hpp"
#include "held_core_win.hpp"
#include "win_test_support.hpp"

namespace lumenwick {

// The recorded core's process ID, if any.
struct CoreSlotInspector {
  static std::optional<DWORD> recorded_process_id(CoreSlot& slot) {
    std::lock_guard lock(slot.record_mutex_);
    if (!slot.record_) return std::nullopt;
    return ::GetProcessId(slot.record_->process.get());
  }
};

namespace {

using testing::open_for_verification;

std::optional<DWORD> recorded_process_id(CoreSlot& slot) { return CoreSlotInspector::recorded_process_id(slot); }

using testing::GREETING;
using testing::greeting_pid;
using testing::Lines;
using testing::TempDir;

class CoreSlotTest : public ::testing::Test {
 protected:
  CoreSlotTest() : slot(Lines::sink(lines)) {}
  ~CoreSlotTest() override { slot.stop(); }

  // The verified start of `image` (the test core unless given): its failure's text, if any.
  std::optional<std::string> launch(const std::string& arg, const std::wstring& image = testing::test_core_path(),
                                    std::string owner = {}) {
    const std::string path = win::to_utf8(image);
    const auto held = open_for_verification(path);
    return failure_text(slot.launch(path, arg, held.get(), std::move(owner)));
  }
  // The greeting of the next core, from line `from` on.
  std::string greeting(std::size_t from = 0) { return lines->wait_for(GREETING, from).value_or(""); }

  static win::UniqueHandle watch(DWORD pid) {
    return win::UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  }
  static std::optional<DWORD> exit_code(HANDLE process) {
    if (::WaitForSingleObject(process, 20000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process, &code);
    return code;
  }

  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  CoreSlot slot;
};

TEST_F(CoreSlotTest, PassesTheArgumentAsExactlyOneArgument) {
  for (const std::string arg : {"", "a b", "say \"hi\" now", "tail\\", "x y\\\\", "q\\\"x", "tab\there",
                                "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "--sample"}) {
    SCOPED_TRACE(arg);
    const std::size_t from = lines->size();
    ASSERT_EQ(launch(arg), std::nullopt);
    const std::string line = greeting(from);
    EXPECT_NE(line.find(" argc=2 "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" arg=[" + arg + "]")) << line;
  }
}

TEST_F(CoreSlotTest, DeliversStderrLinesAsTheSplitterCutsThem) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\r\nb", {"a", "b"}},
      {"one\ntwo\r\n\nlast", {"one", "two", "", "last"}},
      {"ok\n\xFF\nafter\n", {"ok", "\xEF\xBF\xBD", "after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const std::size_t from = lines->size();
    std::string hex;
    for (const char b : c.bytes) hex += to_lower_hex(reinterpret_cast<const unsigned char*>(&b), 1);
    ASSERT_EQ(launch("bytes:" + hex), std::nullopt);
    const DWORD pid = greeting_pid(greeting(from));
    const auto process = watch(pid);
    ASSERT_TRUE(process);
    ASSERT_EQ(exit_code(process.get()), 0u);
    ASSERT_TRUE(lines->wait_for(c.lines.back(), from + 1));
    ::Sleep(200);  // anything the reader wrongly delivers after the last line would show by now
    const auto all = lines->all();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from) + 1, all.end()), c.lines);
  }
}

TEST_F(CoreSlotTest, ReadsOnlyStandardError) {
  ASSERT_EQ(launch("stdout"), std::nullopt);
  ASSERT_TRUE(lines->wait_for("to stderr"));
  for (const auto& line : lines->all()) EXPECT_EQ(line.find("to stdout"), std::string::npos);
}

TEST_F(CoreSlotTest, StopEndsTheCoreWithExitCodeOneAndEmptiesTheSlot) {
  ASSERT_EQ(launch("run"), std::nullopt);
  const auto process = watch(greeting_pid(greeting()));
  ASSERT_TRUE(process);
  EXPECT_TRUE(slot.running());
  slot.stop();
  EXPECT_EQ(exit_code(process.get()), 1u);
  EXPECT_FALSE(recorded_process_id(slot));
  EXPECT_FALSE(slot.running());
  slot.stop();
}

// The core belongs to whoever started it while it runs, and to no one once it
// has been stopped, replaced or has ended by itself.
TEST_F(CoreSlotTest, TheOwnerIsTheStartersWhileTheCoreRunsAndForgottenAfter) {
  const std::string alice = "S-1-5-21-1-2-3-1001", bob = "S-1-5-21-1-2-3-1002";
  EXPECT_EQ(slot.owner(), std::nullopt);
  ASSERT_EQ(launch("run", testing::test_core_path(), alice), std::nullopt);
  EXPECT_NE(greeting(), "");
  EXPECT_EQ(slot.owner(), std::optional<std::string>(alice));
  const std::size_t from = lines->size();
  ASSERT_EQ(launch("run", testing::test_core_path(), bob), std::nullopt);
  EXPECT_NE(greeting(from), "");
  EXPECT_EQ(slot.owner(), std::optional<std::string>(bob));
  EXPECT_FALSE(slot.runs().latest().owner_is_administrator);
  slot.stop();
  EXPECT_EQ(slot.owner(), std::nullopt);
  // Whom the status names as the starter: the run keeps that it was an administrator.
  const std::string path = win::to_utf8(testing::test_core_path());
  const auto held = open_for_verification(path);
  ASSERT_EQ(failure_text(slot.launch(path, "run", held.get(), bob, true)), std::nullopt);
  EXPECT_EQ(started_by(slot.runs().latest(), alice), "an administrator");
  EXPECT_EQ(started_by(slot.runs().latest(), bob), "you");
  slot.stop();

  const std::size_t before_exit = lines->size();
  ASSERT_EQ(launch("exit:3", testing::test_core_path(), alice), std::nullopt);
  const auto process = watch(greeting_pid(greeting(before_exit)));
  ASSERT_TRUE(process);
  EXPECT_EQ(exit_code(process.get()), 3u);
  EXPECT_EQ(slot.owner(), std::nullopt);
  EXPECT_FALSE(recorded_process_id(slot));
}

TEST_F(CoreSlotTest, StartWhileRunningEndsTheOldCoreFirst) {
  ASSERT_EQ(launch("first"), std::nullopt);
  const auto first = watch(greeting_pid(greeting()));
  ASSERT_TRUE(first);
  const std::size_t from = lines->size();
  ASSERT_EQ(launch("second"), std::nullopt);
  // The old core has ended before launch returned.
  EXPECT_EQ(::WaitForSingleObject(first.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code(first.get()), 1u);
  const DWORD second = greeting_pid(greeting(from));
  EXPECT_EQ(recorded_process_id(slot), std::optional<DWORD>(second));
}

// Its end is noted by the wait on it, unasked: run, PID, exit code, and that it ended by itself.
TEST_F(CoreSlotTest, ACoreThatExitedIsReleasedAndAnotherCanStart) {
  auto ends = std::make_shared<Lines>();
  slot.runs().notify_ends_to([ends](const CoreRunFacts& ended) { ends->add(core_ended_line(ended)); });
  ASSERT_EQ(launch("exit:7"), std::nullopt);
  const DWORD pid = greeting_pid(greeting());
  const auto process = watch(pid);
  ASSERT_TRUE(process);
  EXPECT_EQ(exit_code(process.get()), 7u);
  const std::string line =
      "[helper] the core (PID " + std::to_string(pid) + ", run 1) exited by itself with exit code 7";
  EXPECT_EQ(ends->wait_for(line), std::optional<std::string>(line));
  EXPECT_EQ(slot.runs().latest().ended_by, CoreEnd::itself);
  EXPECT_FALSE(slot.running());
  EXPECT_FALSE(recorded_process_id(slot));
  slot.stop();
  const std::size_t from = lines->size();
  ASSERT_EQ(launch("again"), std::nullopt);
  EXPECT_NE(greeting(from), "");
  EXPECT_TRUE(slot.running());
}

TEST_F(CoreSlotTest, CreationFailureIsAnsweredLoggedAndLeavesTheSlotEmpty) {
  TempDir dir;
  testing::write_file(dir / L"not-a-program.exe", "just text");
  for (const auto& [image, arg] : {std::pair{dir / L"not-a-program.exe", std::string("x")},
                                   std::pair{testing::test_core_path(), std::string("a\0b", 3)}}) {
    const std::size_t from = lines->size();
    ASSERT_EQ(launch("run"), std::nullopt);
    const auto running = watch(greeting_pid(greeting(from)));
    ASSERT_TRUE(running);
    const auto failure = launch(arg, image);
    ASSERT_NE(failure, std::nullopt);
    EXPECT_NE(*failure, "");
    EXPECT_EQ(lines->all().back(), *failure);
    EXPECT_FALSE(recorded_process_id(slot));
    EXPECT_EQ(exit_code(running.get()), 1u);
  }
  EXPECT_NE(lines->all().back().find("NUL"), std::string::npos);
}

// The file that runs must be the file that was hashed, whatever its path says now.
TEST_F(CoreSlotTest, RefusesAProcessWhoseImageIsNotTheVerifiedFile) {
  TempDir dir;
  testing::write_file(dir / L"other.exe", "other");
  const auto held = open_for_verification(dir.utf8(L"other.exe"));
  ASSERT_TRUE(held);
  const auto failure = failure_text(slot.launch(win::to_utf8(testing::test_core_path()), "run", held.get()));
  EXPECT_EQ(failure, "the started program is not the verified core file; it was terminated");
  EXPECT_FALSE(recorded_process_id(slot));
  ::Sleep(300);
  for (const auto& line : lines->all()) EXPECT_EQ(line.rfind(GREETING, 0), std::string::npos) << line;
}

// A child of the core that inherited its standard error keeps the pipe's write end
// open after the core is gone: the reader must not wait for it. The core's last,
// unterminated line is delivered only when the reader ends.
TEST_F(CoreSlotTest, TheReaderEndsWhenTheCoreEndsEvenIfItsChildHoldsTheStream) {
  ASSERT_EQ(launch("spawn-and-exit"), std::nullopt);
  const auto spawned = lines->wait_for("spawned child pid=");
  ASSERT_TRUE(spawned) << "the core could not start its child";
  const auto child = win::UniqueHandle(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                                     static_cast<DWORD>(std::stoul(spawned->substr(18)))));
  ASSERT_TRUE(child);
  EXPECT_TRUE(lines->wait_for("last words")) << "the reader still waits for the child";
  EXPECT_EQ(::WaitForSingleObject(child.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));  // it held the stream throughout
  ::TerminateProcess(child.get(), 0);
  ::WaitForSingleObject(child.get(), 20000);
}

// A core that an earlier instance of the service started, as the system gives it back.
win::UniqueHandle started_elsewhere(const std::string& arg) {
  std::wstring command = L"\"" + testing::test_core_path() + L"\" " + win::to_wide(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(testing::test_core_path().c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS,
                        nullptr, nullptr, &startup, &created))
    return {};
  ::CloseHandle(created.hThread);
  return win::UniqueHandle(created.hProcess);
}

win::UniqueHandle copy_of(HANDLE process) {
  win::UniqueHandle copy;
  ::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), copy.put(), 0, FALSE, DUPLICATE_SAME_ACCESS);
  return copy;
}

struct CountingLedger final : CoreLedger {
  Result<void> launched(HANDLE process, HANDLE image, const std::string& owner, std::uint64_t run) override {
    launched_pids.push_back(::GetProcessId(process));
    owners.push_back(owner);
    runs.push_back(run);
    EXPECT_NE(image, nullptr);
    // Written down while it cannot run yet, and already in its job.
    EXPECT_TRUE(never_resumed(::GetProcessId(process)));
    BOOL in_job = FALSE;
    EXPECT_TRUE(::IsProcessInJob(process, nullptr, &in_job) && in_job);
    if (!failure) return {};
    return Failure(*failure);
  }
  void stopped() override { ++stops; }
  std::vector<DWORD> launched_pids;
  std::vector<std::string> owners;
  std::vector<std::uint64_t> runs;
  int stops = 0;
  std::optional<std::string> failure;  // what `launched` answers
};

// Taken back at start-up, a core is stopped, replaced and watched like one launched now,
// and the ledger hears of every launch and every stop of a recorded core.
TEST_F(CoreSlotTest, AnAdoptedCoreIsStoppedAndReplacedLikeAnyOther) {
  CountingLedger ledger;
  CoreSlot recorded(Lines::sink(lines), &ledger);
  const auto first = started_elsewhere("left-running");
  ASSERT_TRUE(first);
  EXPECT_TRUE(recorded.adopt(copy_of(first.get()), "S-1-5-21-1-2-3-1001"));
  EXPECT_TRUE(recorded.running());
  EXPECT_EQ(recorded.owner(), std::optional<std::string>("S-1-5-21-1-2-3-1001"));  // as recorded
  const auto second = started_elsewhere("left-running-too");
  ASSERT_TRUE(second);
  EXPECT_FALSE(recorded.adopt(copy_of(second.get()), ""));  // the slot holds one core only
  EXPECT_FALSE(recorded.runs().latest().output_captured);
  recorded.stop();
  EXPECT_EQ(exit_code(first.get()), 1u);
  EXPECT_FALSE(recorded.running());
  EXPECT_EQ(ledger.stops, 1);
  CoreRunFacts stopped = recorded.runs().latest();
  EXPECT_EQ(stopped.state, CoreState::exited);
  EXPECT_EQ(stopped.run, 1u);  // no run recorded: the next one
  EXPECT_EQ(stopped.ended_by, CoreEnd::stop);
  EXPECT_EQ(stopped.exit_code, std::optional<std::uint32_t>(1));

  EXPECT_TRUE(recorded.adopt(copy_of(second.get()), "", 5));  // keeps its recorded run
  EXPECT_EQ(recorded.runs().latest().run, 5u);
  std::vector<CoreRunFacts> ended;
  recorded.runs().notify_ends_to([&](const CoreRunFacts& facts) { ended.push_back(facts); });
  const std::string path = win::to_utf8(testing::test_core_path());
  const auto held = open_for_verification(path);
  const auto launched = recorded.launch(path, "replacement", held.get(), "S-1-5-21-1-2-3-1002");
  ASSERT_EQ(failure_text(launched), std::nullopt);
  EXPECT_EQ(*launched, 6u);
  EXPECT_EQ(ledger.runs, std::vector<std::uint64_t>{6});
  ASSERT_EQ(ended.size(), 1u);  // the adopted core's end, once, though its end wait saw it too
  EXPECT_EQ(ended[0].run, 5u);
  EXPECT_EQ(ended[0].ended_by, CoreEnd::replaced);
  EXPECT_EQ(ledger.owners, std::vector<std::string>{"S-1-5-21-1-2-3-1002"});
  EXPECT_EQ(exit_code(second.get()), 1u);
  ASSERT_EQ(ledger.launched_pids.size(), 1u);
  EXPECT_EQ(greeting_pid(lines->wait_for(GREETING + std::string("pid=") + std::to_string(ledger.launched_pids[0])).value_or("")),
            ledger.launched_pids[0]);
  EXPECT_EQ(ledger.stops, 2);
  recorded.stop();
  EXPECT_EQ(ledger.stops, 3);
}

// A core that cannot be written down still runs, and says so in the recent lines:
// its job gives it back to a later run.
TEST_F(CoreSlotTest, ACoreThatCannotBeRecordedRunsAndSaysSo) {
  CountingLedger ledger;
  ledger.failure = "Disk full. (os error 112)";
  CoreSlot recorded(Lines::sink(lines), &ledger);
  const std::string path = win::to_utf8(testing::test_core_path());
  const auto held = open_for_verification(path);
  ASSERT_EQ(failure_text(recorded.launch(path, "unrecorded", held.get())), std::nullopt);
  EXPECT_TRUE(lines->wait_for(core_not_recorded_line("Disk full. (os error 112)")));
  EXPECT_NE(greeting().find("arg=[unrecorded]"), std::string::npos);
  EXPECT_TRUE(recorded.running());
  recorded.stop();
  EXPECT_EQ(ledger.stops, 1);
}

// The job has no kill-on-close: the core outlives the slot that made it (as it outlives
// the service), and a later one finds it in the job by name and takes it back.
TEST_F(CoreSlotTest, TheNamedJobKeepsTheCoreForALaterInstance) {
  const std::wstring name = L"Local\\lumenwick-test-core-job-" + std::to_wstring(::GetCurrentProcessId());
  std::optional<DWORD> pid;
  {
    CoreSlot first(Lines::sink(lines), nullptr, name);
    const std::string path = win::to_utf8(testing::test_core_path());
    const auto held = open_for_verification(path);
    ASSERT_EQ(failure_text(first.launch(path, "outlives", held.get())), std::nullopt);
    pid = recorded_process_id(first);
    ASSERT_TRUE(pid);
  }
  const EarlierJob earlier = open_earlier_core_job(name);
  ASSERT_EQ(earlier.finding, JobFinding::Own);
  EXPECT_EQ(job_process_ids(earlier.job.get()), std::vector<std::uint32_t>{*pid});
  EXPECT_EQ(open_earlier_core_job(name + L"-none").finding, JobFinding::Missing);

  const auto core = watch(*pid);
  ASSERT_TRUE(core);
  EXPECT_EQ(::WaitForSingleObject(core.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CoreSlot later(Lines::sink(lines), nullptr, name);
  ASSERT_TRUE(later.adopt(win::UniqueHandle(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *pid)), ""));
  later.stop();
  EXPECT_EQ(exit_code(core.get()), 1u);
  EXPECT_EQ(job_process_ids(earlier.job.get()), std::vector<std::uint32_t>{});
}

// The job holds the cores the service launched, and nothing they start: a core's
// child is not taken for a second core at the next start-up.
TEST_F(CoreSlotTest, ACoresChildIsNotInTheJob) {
  const std::wstring name = L"Local\\lumenwick-test-child-job-" + std::to_wstring(::GetCurrentProcessId());
  CoreSlot named(Lines::sink(lines), nullptr, name);
  const std::string path = win::to_utf8(testing::test_core_path());
  const auto held = open_for_verification(path);
  ASSERT_EQ(failure_text(named.launch(path, "spawn-and-exit", held.get())), std::nullopt);
  const auto spawned = lines->wait_for("spawned child pid=");
  ASSERT_TRUE(spawned) << "the core could not start its child";
  const auto child_pid = static_cast<DWORD>(std::stoul(spawned->substr(18)));
  const win::UniqueHandle child(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, child_pid));
  ASSERT_TRUE(child);
  const EarlierJob job = open_earlier_core_job(name);
  ASSERT_EQ(job.finding, JobFinding::Own);
  BOOL in_job = TRUE;
  EXPECT_TRUE(::IsProcessInJob(child.get(), job.job.get(), &in_job));
  EXPECT_FALSE(in_job);
  for (const std::uint32_t pid : job_process_ids(job.job.get())) EXPECT_NE(pid, child_pid);
  ::TerminateProcess(child.get(), 0);
  ::WaitForSingleObject(child.get(), 20000);
}

DWORD own_thread_count() {
  const win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD count = 0;
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry))
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  return count;
}

DWORD own_handle_count() {
  DWORD count = 0;
  ::GetProcessHandleCount(::GetCurrentProcess(), &count);
  return count;
}

// Each core costs a reader thread and a pipe until it is stopped, never after: quick
// start and stop cycles leave the counts where they were (within a few). Wine's
// GetProcessHandleCount says 0; the end-to-end test counts the service's descriptors.
TEST_F(CoreSlotTest, QuickStartStopCyclesLeaveNoThreadOrHandleBehind) {
  ASSERT_EQ(launch("warm-up"), std::nullopt);  // the thread pool's wait thread and the like exist from here on
  ASSERT_TRUE(lines->wait_for(GREETING));
  slot.stop();
  ::Sleep(1500);
  const DWORD threads_before = own_thread_count(), handles_before = own_handle_count();
  constexpr int CYCLES = 60;
  for (int i = 0; i < CYCLES; ++i) {
    ASSERT_EQ(launch("cycle"), std::nullopt);
    slot.stop();
  }
  // Readers end within about a second of their core; allow a bounded while for the last.
  const auto settled = [&] {
    return own_thread_count() <= threads_before + 3 && own_handle_count() <= handles_before + 10;
  };
  for (int waited = 0; waited < 200 && !settled(); ++waited) ::Sleep(100);
  std::cout << "after " << CYCLES << " cycles: threads " << threads_before << " -> " << own_thread_count()
            << ", handles " << handles_before << " -> " << own_handle_count() << "\n";
  EXPECT_TRUE(settled());
}

std::vector<DWORD> processes_named(const std::wstring& exe) {
  std::vector<DWORD> found;
  const win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
    if (_wcsicmp(entry.szExeFile, exe.c_str()) == 0) found.push_back(entry.th32ProcessID);
  return found;
}

TEST_F(CoreSlotTest, ConcurrentStartRequestsLeaveExactlyOneCoreRunning) {
  TempDir dir;
  const std::wstring image = dir / L"concurrent-core.exe";
  ASSERT_TRUE(::CopyFileW(testing::test_core_path().c_str(), image.c_str(), FALSE));
  const std::string allowed = file_digest_hex(win::to_utf8(image));
  std::vector<std::thread> starts;
  std::atomic<int> launched{0};
  for (int i = 0; i < 16; ++i)
    starts.emplace_back([&, i] {
      const std::string body = "[\"" + win::to_utf8(image) + "\",\"run " + std::to_string(i) + "\"]";
      std::string escaped;
      for (const char c : body) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
      const auto outcome =
          start_now(HttpRequest{"POST", "/start", {}, escaped, std::nullopt}, allowed,
                    verified_candidates(slot, testing::own_caller_token(), ""));
      if (std::get<StartResult>(outcome).outcome == StartOutcome::launched) ++launched;
    });
  for (auto& t : starts) t.join();
  EXPECT_EQ(launched, 16);
  const auto recorded = recorded_process_id(slot);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(processes_named(L"concurrent-core.exe"), std::vector<DWORD>{*recorded});
  slot.stop();
  EXPECT_TRUE(processes_named(L"concurrent-core.exe").empty());
}

}  // namespace
}  // namespace lumenwick
