// The log writer against the real file system under Wine: folder creation,
// the rotation boundary, the three-file shift, the share modes, and entries
// that are not the service's own (hard links, a folder or a file in the wrong
// place). Symbolic links need Linux to plant them: tests/e2e/60_data_dir.sh.
#include "helper_log/log_writer_win.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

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
  EXPECT_NE(read(file("helper.log")).find("\tnew\n"), std::string::npos);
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
    LogWriter writer;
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
