// The log writer against the real file system under Wine: folder creation,
// the rotation boundary, the three-file shift, the share modes, and entries
// that are not the service's own (hard links, a folder or a file in the wrong
// place). Symbolic links need Linux to plant them: tests/e2e/60_data_dir.sh.
#include "helper_log/log_writer_win.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumenwick {
namespace {

namespace fs = std::filesystem;

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tmp);
    root_ = fs::path(tmp) / ("lumenwick-log-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    // Missing parents too: the writer creates them.
    program_data_ = root_ / "nested" / "ProgramData";
    ::SetEnvironmentVariableW(L"ProgramData", program_data_.wstring().c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"ProgramData", nullptr);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path file(const char* name) const { return program_data_ / "Lumenwick" / name; }
  // Names in the data directory that begin with `prefix`.
  std::vector<std::string> entries(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(program_data_ / "Lumenwick"))
      if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename().string());
    return found;
  }
  static DWORD link_count(const fs::path& p) {
    HANDLE h = ::CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    return info.nNumberOfLinks;
  }
  // A file outside the data directory that `name` in it is a hard link to.
  fs::path plant_hard_link(const char* name, const std::string& content) {
    const fs::path outside = root_ / (std::string("outside-") + name);
    write(outside, content);
    fs::create_directories(file(name).parent_path());
    EXPECT_TRUE(::CreateHardLinkW(file(name).c_str(), outside.c_str(), nullptr)) << ::GetLastError();
    EXPECT_EQ(link_count(outside), 2u);
    return outside;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  fs::path root_;
  fs::path program_data_;
};

TEST_F(LogWriterTest, FirstLineCreatesTheFolderAndTheLog) {
  LogWriter writer;
  writer.append("[scm] first");
  const std::string content = read(file("helper.log"));
  ASSERT_EQ(content.size(), 24u + 1 + 11 + 1) << content;
  EXPECT_EQ(content.substr(24), "\t[scm] first\n");
  EXPECT_EQ(content[4], '-');
  EXPECT_EQ(content[10], 'T');
  EXPECT_EQ(content[23], 'Z');
}

TEST_F(LogWriterTest, RotatesOnlyFilesLargerThanTheThreshold) {
  write(file("helper.log"), std::string(LOG_ROTATE_THRESHOLD, 'x'));
  LogWriter writer;
  writer.append("at threshold");  // 1048575 bytes: appended to
  EXPECT_FALSE(fs::exists(file("helper.log.1")));
  const auto grown = fs::file_size(file("helper.log"));
  EXPECT_GT(grown, LOG_ROTATE_THRESHOLD);

  writer.append("past threshold");  // now larger: rotated first
  EXPECT_EQ(fs::file_size(file("helper.log.1")), grown);
  const std::string fresh = read(file("helper.log"));
  EXPECT_NE(fresh.find("\tpast threshold\n"), std::string::npos);
  EXPECT_EQ(fresh.find("at threshold"), std::string::npos);
}

TEST_F(LogWriterTest, RotationShiftsThreeFilesAndDropsTheOldest) {
  write(file("helper.log.2"), "oldest");
  write(file("helper.log.1"), "previous");
  write(file("helper.log"), std::string(LOG_ROTATE_THRESHOLD + 1, 'c'));
  LogWriter writer;
  writer.append("new");
  EXPECT_EQ(read(file("helper.log.2")), "previous");
  EXPECT_EQ(fs::file_size(file("helper.log.1")), LOG_ROTATE_THRESHOLD + 1);
  const std::string log = read(file("helper.log"));
  EXPECT_NE(log.find("\tnew\n"), std::string::npos);
  // No one else held the oldest file: it is gone, and no line says otherwise.
  EXPECT_EQ(log.find("held open"), std::string::npos) << log;
  EXPECT_TRUE(entries("helper.log.2.untrusted-").empty());
}

// The audit is a log of its own: its own names and bound, and helper.log untouched.
TEST_F(LogWriterTest, AnotherLogRotatesItsOwnFilesAtItsOwnBound) {
  write(file("audit.log.1"), "previous");
  write(file("audit.log"), std::string(AUDIT_LOG_ROTATE_THRESHOLD + 1, 'a'));
  write(file("helper.log"), std::string(AUDIT_LOG_ROTATE_THRESHOLD + 1, 'h'));
  LogWriter writer(LogWriterOptions{LOG_NAME_CHECK_INTERVAL, {}, L"audit.log", AUDIT_LOG_ROTATE_THRESHOLD,
                                    AUDIT_LOG_SDDL});
  writer.append("[caller] stop by someone");
  EXPECT_EQ(read(file("audit.log.2")), "previous");
  EXPECT_EQ(fs::file_size(file("audit.log.1")), AUDIT_LOG_ROTATE_THRESHOLD + 1);
  EXPECT_NE(read(file("audit.log")).find("\t[caller] stop by someone\n"), std::string::npos);
  EXPECT_EQ(fs::file_size(file("helper.log")), AUDIT_LOG_ROTATE_THRESHOLD + 1);
  EXPECT_FALSE(fs::exists(file("helper.log.1")));
}

// Runs a command line in another process and waits for it.
DWORD run(std::wstring command) {
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 999;
  ::WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 998;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return code;
}

TEST_F(LogWriterTest, AnotherProcessMayRenameAndDeleteTheOpenLog) {
  const std::wstring log = file("helper.log").wstring();
  const std::wstring moved = file("moved.log").wstring();
  {
    // No look at the name meanwhile, however long the other process takes: the
    // lines go on through the open handle, wherever its file now is.
    LogWriter writer(LogWriterOptions{std::chrono::hours(1), {}});
    writer.append("one");
    EXPECT_EQ(run(L"cmd.exe /c move /y \"" + log + L"\" \"" + moved + L"\""), 0u);
    EXPECT_FALSE(fs::exists(file("helper.log")));
    writer.append("two");  // still the same open file, now under its new name
    EXPECT_NE(read(file("moved.log")).find("\ttwo\n"), std::string::npos);
    run(L"cmd.exe /c del /f /q \"" + moved + L"\"");
    writer.append("three");  // a write to a file pending deletion is swallowed or lands there
  }
  // Deleting an open file only marks it; it goes once the writer's handle closes.
  EXPECT_FALSE(fs::exists(file("moved.log")));
}

TEST_F(LogWriterTest, HardLinkedLogIsMovedAsideAndItsOtherFileKeptAsItWas) {
  const fs::path outside = plant_hard_link("helper.log", "precious\n");
  LogWriter writer;
  writer.append("after");
  EXPECT_EQ(read(outside), "precious\n");
  const std::string log = read(file("helper.log"));
  EXPECT_NE(log.find("\t[helper-log] helper.log distrusted (2 links): moved aside as helper.log.untrusted-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tafter\n"), std::string::npos) << log;
  EXPECT_EQ(link_count(file("helper.log")), 1u);
  EXPECT_EQ(entries("helper.log.untrusted-").size(), 1u);
  writer.append("again");  // the fresh file is the writer's own: no further note
  EXPECT_EQ(entries("helper.log.untrusted-").size(), 1u);
  EXPECT_EQ(read(outside), "precious\n");
}

TEST_F(LogWriterTest, RotationNeitherDeletesNorRenamesOntoLinkedFiles) {
  const fs::path oldest = plant_hard_link("helper.log.2", "oldest elsewhere");
  const fs::path previous = plant_hard_link("helper.log.1", "previous elsewhere");
  write(file("helper.log"), std::string(LOG_ROTATE_THRESHOLD + 1, 'c'));
  LogWriter writer;
  writer.append("new");
  EXPECT_EQ(read(oldest), "oldest elsewhere");
  EXPECT_EQ(read(previous), "previous elsewhere");
  // Both linked names went aside; the full log still became ".1".
  EXPECT_EQ(entries("helper.log.2.untrusted-").size(), 1u);
  EXPECT_EQ(entries("helper.log.1.untrusted-").size(), 1u);
  EXPECT_FALSE(fs::exists(file("helper.log.2")));
  EXPECT_EQ(fs::file_size(file("helper.log.1")), LOG_ROTATE_THRESHOLD + 1);
  const std::string log = read(file("helper.log"));
  EXPECT_NE(log.find("[helper-log] helper.log.2 distrusted (2 links)"), std::string::npos) << log;
  EXPECT_NE(log.find("[helper-log] helper.log.1 distrusted (2 links)"), std::string::npos) << log;
  EXPECT_NE(log.find("\tnew\n"), std::string::npos) << log;
}

TEST_F(LogWriterTest, WrongKindOfEntryIsMovedAside) {
  struct Case {
    const char* name;
    void (*plant)(const fs::path& data_dir);
    const char* note;
  } cases[] = {
      {"a folder named helper.log", [](const fs::path& d) { fs::create_directories(d / "helper.log" / "inner"); },
       "[helper-log] helper.log distrusted (a directory): moved aside as helper.log.untrusted-"},
      {"a file in the data directory's place",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path());
         std::ofstream(d) << "not a folder";
       },
       "[helper-log] Lumenwick distrusted (not a directory): moved aside as Lumenwick.untrusted-"},
  };
  for (const auto& c : cases) {
    fs::remove_all(program_data_);
    c.plant(program_data_ / "Lumenwick");
    LogWriter writer;
    writer.append("line");
    const std::string log = read(file("helper.log"));
    EXPECT_NE(log.find(c.note), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("\tline\n"), std::string::npos) << c.name;
  }
}

// A file of the data directory held open by another program, with its share mode.
// Wine checks share modes in its server, for handles of one process as of many.
class Held {
 public:
  Held(const fs::path& p, DWORD share)
      : handle_(::CreateFileW(p.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  bool held() const { return static_cast<bool>(handle_); }
  void release() { handle_.reset(); }

 private:
  win::UniqueHandle handle_;
};

// Each holder the rotation meets: what it can do with the name, what helper.log
// becomes, and the one line that says what happened.
TEST_F(LogWriterTest, RotationPastAHeldFileKeepsTheLogBounded) {
  constexpr DWORD NO_DELETE = FILE_SHARE_READ | FILE_SHARE_WRITE;
  struct Case {
    const char* what;
    const char* held;
    DWORD share;
    const char* note;
    const char* log_1;  // helper.log.1 afterwards; nullptr: the full log
    const char* log_2;  // helper.log.2 afterwards; "": none
  } cases[] = {
      {".1 held without delete sharing", "helper.log.1", NO_DELETE,
       "[helper-log] rotation blocked (helper.log.1 is held open by another program): helper.log cut, 1048577 bytes lost",
       "previous", ""},
      {".2 held without delete sharing", "helper.log.2", NO_DELETE,
       "[helper-log] helper.log.2 is held open by another program: helper.log.1 dropped", nullptr, "oldest"},
      {".2 held with delete sharing", "helper.log.2", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
       "[helper-log] helper.log.2 is held open by another program: moved aside as helper.log.2.untrusted-", nullptr,
       "previous"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(program_data_);
    write(file("helper.log.2"), "oldest");
    write(file("helper.log.1"), "previous");
    write(file("helper.log"), std::string(LOG_ROTATE_THRESHOLD + 2, 'c'));
    Held holder(file(c.held), c.share);
    ASSERT_TRUE(holder.held()) << ::GetLastError();
    {
      LogWriter writer;
      writer.append("new");
    }
    const std::string log = read(file("helper.log"));
    EXPECT_NE(log.find(c.note), std::string::npos) << log;
    EXPECT_NE(log.find("\tnew\n"), std::string::npos) << log;
    EXPECT_LT(log.size(), 4096u);
    if (c.log_1) {
      EXPECT_EQ(read(file("helper.log.1")), c.log_1);
    } else {
      EXPECT_EQ(fs::file_size(file("helper.log.1")), LOG_ROTATE_THRESHOLD + 2);
    }
    if (*c.log_2) {
      EXPECT_EQ(read(file("helper.log.2")), c.log_2);
    } else {
      EXPECT_FALSE(fs::exists(file("helper.log.2")));
    }
    holder.release();
  }
}

// However long ".1" stays held, helper.log is cut at each rotation instead of growing.
TEST_F(LogWriterTest, HeldPreviousLogNeverLetsTheLogPassTwiceItsLimit) {
  write(file("helper.log.1"), "previous");
  Held holder(file("helper.log.1"), FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(holder.held()) << ::GetLastError();
  LogWriter writer;
  const std::string message(1000, 'm');
  std::uintmax_t largest = 0;
  int cuts = 0;
  for (int i = 0; i < 3500; ++i) {  // about 3.5 MiB
    const auto before = fs::exists(file("helper.log")) ? fs::file_size(file("helper.log")) : 0;
    writer.append(message);
    const auto after = fs::file_size(file("helper.log"));
    if (after < before) ++cuts;
    largest = std::max<std::uintmax_t>(largest, after);
  }
  EXPECT_LE(largest, 2 * (LOG_ROTATE_THRESHOLD + 1));
  EXPECT_GE(cuts, 3);
  EXPECT_EQ(read(file("helper.log.1")), "previous");
  std::printf("largest helper.log with a held helper.log.1: %ju bytes over %d cuts\n", largest, cuts);
}

// The writer looks whether its file still has its name, and makes a fresh one
// (and a fresh folder) when it has not; checks are every call here (interval 0).
// A delete by a Windows program is not among the cases: Wine keeps the name of a
// deleted file that is still open until it is closed, and reports no pending
// delete. tests/e2e deletes it from Linux, as a name that is gone at once.
TEST_F(LogWriterTest, FollowsALogThatLostItsName) {
  struct Case {
    const char* what;
    void (*act)(const fs::path& data_dir);
  } cases[] = {
      {"replaced by another file",
       [](const fs::path& d) {
         ASSERT_TRUE(::MoveFileW((d / "helper.log").c_str(), (d / "renamed.log").c_str())) << ::GetLastError();
         std::ofstream(d / "helper.log") << "someone else's\n";
       }},
      {"renamed",
       [](const fs::path& d) {
         ASSERT_TRUE(::MoveFileW((d / "helper.log").c_str(), (d / "renamed.log").c_str())) << ::GetLastError();
       }},
      {"folder renamed",
       [](const fs::path& d) {
         ASSERT_TRUE(::MoveFileW(d.c_str(), (d.parent_path() / "gone").c_str())) << ::GetLastError();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(program_data_);
    LogWriter writer(LogWriterOptions{std::chrono::milliseconds(0), {}});
    writer.append("before");
    c.act(program_data_ / "Lumenwick");
    writer.append("after");
    const std::string log = read(file("helper.log"));
    EXPECT_EQ(log.find("before"), std::string::npos) << log;
    EXPECT_NE(log.find("\tafter\n"), std::string::npos) << log;
    for (const char* elsewhere : {"renamed.log"}) {
      if (fs::exists(file(elsewhere))) {
        EXPECT_EQ(read(file(elsewhere)).find("after"), std::string::npos);
      }
    }
    if (fs::exists(program_data_ / "gone" / "helper.log")) {
      EXPECT_EQ(read(program_data_ / "gone" / "helper.log").find("after"), std::string::npos);
    }
  }
}

// Without a check due, the writer keeps its handle: one name lookup a second at most.
TEST_F(LogWriterTest, LooksForItsNameOnlyWhenACheckIsDue) {
  LogWriter writer(LogWriterOptions{std::chrono::hours(1), {}});
  writer.append("before");
  ASSERT_TRUE(::MoveFileW(file("helper.log").c_str(), file("renamed.log").c_str())) << ::GetLastError();
  writer.append("after");
  EXPECT_NE(read(file("renamed.log")).find("\tafter\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(file("helper.log")));
}

// An entry at the data directory's path that cannot be moved aside (held without
// delete sharing) and is no folder: the log goes to the SYSTEM-only folder and says
// why. A real folder that another account made and holds is never taken over
// either; Wine invents owners, so that one is decided by check_folder_trust's table.
TEST_F(LogWriterTest, UnmovableEntryAtTheDataDirectorySendsTheLogToTheFallback) {
  write(program_data_ / "Lumenwick", "not a folder");
  Held holder(program_data_ / "Lumenwick", FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_TRUE(holder.held()) << ::GetLastError();
  const fs::path fallback = root_ / "system" / "Lumenwick";
  {
    LogWriter writer(LogWriterOptions{LOG_NAME_CHECK_INTERVAL, fallback.wstring()});
    writer.append("line");
  }
  const std::string log = read(fallback / "helper.log");
  EXPECT_NE(log.find("[helper-log] Lumenwick distrusted (not a directory); it could not be moved aside: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[helper-log] the data directory " + (program_data_ / "Lumenwick").string() +
                     " cannot be made trusted: this log is in " + fallback.string()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\tline\n"), std::string::npos) << log;
  EXPECT_EQ(read(program_data_ / "Lumenwick"), "not a folder");
  holder.release();
  // Once it can be moved, the data directory is back at the next open.
  LogWriter writer(LogWriterOptions{LOG_NAME_CHECK_INTERVAL, fallback.wstring()});
  writer.append("back");
  EXPECT_NE(read(file("helper.log")).find("\tback\n"), std::string::npos);
}

// The run marker: present after a start, gone after a clean end; a start that
// finds one says so once.
TEST_F(LogWriterTest, RunMarkerTellsAStartAfterAnUncleanEnd) {
  {
    LogWriter writer;
    writer.mark_run_started();
    EXPECT_TRUE(fs::exists(file("helper.running")));
    writer.mark_run_ended();
    EXPECT_FALSE(fs::exists(file("helper.running")));
  }
  {
    LogWriter writer;  // after a clean end
    writer.mark_run_started();
  }  // and no end: as after a kill
  EXPECT_EQ(read(file("helper.log")).find(std::string(UNCLEAN_END_LINE)), std::string::npos);
  LogWriter writer(LogWriterOptions{std::chrono::milliseconds(0), {}});
  writer.mark_run_started();
  const std::string log = read(file("helper.log"));
  const auto first = log.find("\t" + std::string(UNCLEAN_END_LINE) + "\n");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(UNCLEAN_END_LINE), first + 2), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(file("helper.running")));
  // The folder renamed away while the run goes on: the fresh one gets the marker too.
  ASSERT_TRUE(::MoveFileW((program_data_ / "Lumenwick").c_str(), (program_data_ / "gone").c_str()));
  writer.append("after");
  EXPECT_TRUE(fs::exists(file("helper.running")));
  writer.mark_run_ended();
  EXPECT_FALSE(fs::exists(file("helper.running")));
}

// A full disk cannot be made here; what the cut-back needs from the system can:
// an append-only handle like the writer's is cut through a second handle, and
// later appends land at the new end. (Wine does not check which rights the
// second handle has; Windows needs it to have FILE_WRITE_DATA.)
TEST_F(LogWriterTest, AppendOnlyLogCanBeCutBack) {
  const fs::path path = root_ / "cut.log";
  fs::create_directories(root_);
  win::UniqueHandle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(file) << ::GetLastError();
  HandleAppend append(file.get());
  EXPECT_EQ(append.write("whole\nhalf"), 10u);
  EXPECT_TRUE(append.truncate(6));
  EXPECT_EQ(append.write("next\n"), 5u);
  file.reset();
  EXPECT_EQ(read(path), "whole\nnext\n");
}

// Wine neither stores nor enforces file descriptors, so the descriptor the data
// directory is created with is checked as the system parses it.
TEST(DataDirDescriptor, GrantsWhatTheClientNeedsAndNoMore) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(DATA_DIR_SDDL, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "ProgramData's rights must not flow in";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);

  struct Ace {
    const wchar_t* sid;
    DWORD mask;
    BYTE flags;
  } expected[] = {
      {L"S-1-5-18", FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
      {L"S-1-5-32-544", FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
      // Users: list, read, traverse (and the matching attribute, EA and control reads)...
      {L"S-1-5-32-545", SYNCHRONIZE | READ_CONTROL | FILE_LIST_DIRECTORY | FILE_READ_EA | FILE_TRAVERSE |
                            FILE_READ_ATTRIBUTES,
       OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
      // ... and create files and folders, in folders only; never delete, write or change rights.
      {L"S-1-5-32-545", FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY, CONTAINER_INHERIT_ACE},
      {L"S-1-3-0", FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE},
  };
  ASSERT_EQ(dacl->AceCount, std::size(expected));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &raw));
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << i;
    wchar_t* sid = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &sid));
    EXPECT_STREQ(sid, expected[i].sid) << i;
    ::LocalFree(sid);
    EXPECT_EQ(ace->Mask, expected[i].mask) << i;
    EXPECT_EQ(ace->Header.AceFlags, expected[i].flags) << i;
  }
  ::LocalFree(sd);
}

TEST_F(LogWriterTest, NoProgramDataMeansNoLog) {
  ::SetEnvironmentVariableW(L"ProgramData", nullptr);
  EXPECT_FALSE(data_dir().has_value());
  LogWriter writer;
  writer.append("lost");
  EXPECT_FALSE(fs::exists(program_data_));
  ::SetEnvironmentVariableW(L"ProgramData", L"");
  EXPECT_FALSE(data_dir().has_value());
}

}  // namespace
}  // namespace lumenwick
