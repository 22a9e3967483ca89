// The log writer against the real file system under Wine: folder creation,
// the rotation boundary, the three-file shift and the share modes.
#include "helper_log/log_writer_win.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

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
