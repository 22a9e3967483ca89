// The client's files under Wine: the lock probe against a stand-in client that holds
// the lock (share modes are per wineserver, so the peer runs in the same prefix), and
// the marker read and delete.
#include <gtest/gtest.h>

#include <vector>

#include "helper_log/data_dir_win.hpp"
#include "platform/win/text.hpp"
#include "watchdog/proxy_check_win.hpp"
#include "win_support.hpp"

namespace lumenwick::watchdog {
namespace {

using testing::StandinClient;
using testing::test_data_dir;

// Where the files are, from the data directory the service resolves.
std::optional<std::wstring> app_alive_lock_path(const std::string& sid) {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir + L"\\sessions\\" + win::to_wide(sid) + L"\\app_alive.lock";
}
std::optional<std::wstring> owner_marker_path() {
  auto dir = data_dir();
  if (!dir) return std::nullopt;
  return *dir + L"\\proxy_owner.json";
}

class ClientFiles : public ::testing::Test {
 protected:
  const std::string sid = testing::own_sid();
  const std::wstring user_dir = test_data_dir() + L"\\sessions\\" + win::to_wide(sid);
  const std::wstring lock_path = user_dir + L"\\app_alive.lock";
  const std::wstring marker_path = test_data_dir() + L"\\proxy_owner.json";

  void SetUp() override {
    ::CreateDirectoryW((test_data_dir() + L"\\sessions").c_str(), nullptr);
    ::CreateDirectoryW(user_dir.c_str(), nullptr);
    remove_lock();
    ::DeleteFileW(marker_path.c_str());
  }
  void TearDown() override {
    remove_lock();
    ::DeleteFileW(marker_path.c_str());
  }
  void remove_lock() {
    ::DeleteFileW(lock_path.c_str());
    ::RemoveDirectoryW(lock_path.c_str());
  }
  void write(const std::wstring& path, std::string_view text) {
    const win::UniqueHandle file(
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    ASSERT_TRUE(file && ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  }
};

TEST_F(ClientFiles, Paths) {
  EXPECT_EQ(app_alive_lock_path(sid), lock_path);
  EXPECT_EQ(owner_marker_path(), marker_path);
}

TEST_F(ClientFiles, NoLockFileIsAbsent) { EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Absent); }

TEST_F(ClientFiles, AFreeLockIsLeftAsItWas) {
  write(lock_path, "held by nobody");
  EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Free);
  EXPECT_EQ(testing::read_file(lock_path), "held by nobody");
}

TEST_F(ClientFiles, HeldByAClientWithoutSharing) {
  StandinClient client(L"--share none --no-registry --no-marker");
  EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Held);
  client.kill();
  EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Free);
}

TEST_F(ClientFiles, HeldByAClientWithFullSharing) {
  StandinClient client(L"--share all --no-registry --no-marker");
  EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Held);
}

TEST_F(ClientFiles, AFolderNamedLikeTheLockFails) {
  ASSERT_TRUE(::CreateDirectoryW(lock_path.c_str(), nullptr));
  EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Failed);
}

// Names in `folder` that begin with `prefix`.
std::vector<std::wstring> entries_like(const std::wstring& folder, const std::wstring& prefix) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW((folder + L"\\" + prefix + L"*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return found;
  do found.push_back(data.cFileName);
  while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return found;
}

// A file in the place of the user's folder is someone else's squat (Wine invents
// every owner, so a folder of another owner is decided by user_folder_verdict's
// table): it goes aside, the probe finds no lock, and the client can make its folder.
TEST_F(ClientFiles, AFileInThePlaceOfTheUsersFolderIsMovedAside) {
  ASSERT_TRUE(::RemoveDirectoryW(user_dir.c_str())) << ::GetLastError();
  write(user_dir, "squatted");
  const std::wstring sessions = test_data_dir() + L"\\sessions";
  const std::wstring prefix = win::to_wide(sid) + L".untrusted-";
  const auto before = entries_like(sessions, prefix).size();
  EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Absent);
  const auto aside = entries_like(sessions, prefix);
  ASSERT_EQ(aside.size(), before + 1);
  EXPECT_FALSE(testing::file_exists(user_dir));
  EXPECT_TRUE(::CreateDirectoryW(user_dir.c_str(), nullptr)) << ::GetLastError();
  write(lock_path, "the client's own");
  EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Free);
  for (const auto& name : aside) ::DeleteFileW((sessions + L"\\" + name).c_str());
}

// The marker goes aside only when its owner is not the user whose client is alive.
TEST_F(ClientFiles, AMarkerOfAnotherOwnerIsMovedAsideThroughItsHandle) {
  write(marker_path, "{}");
  set_aside_owner_marker(sid);  // the prefix user's own file (Wine owns every file to it)
  EXPECT_TRUE(testing::file_exists(marker_path));
  const std::wstring prefix = L"proxy_owner.json.untrusted-";
  const auto before = entries_like(test_data_dir(), prefix).size();
  set_aside_owner_marker("S-1-5-21-1000-2000-3000-1002");
  EXPECT_FALSE(testing::file_exists(marker_path));
  const auto aside = entries_like(test_data_dir(), prefix);
  ASSERT_EQ(aside.size(), before + 1);
  for (const auto& name : aside) {
    EXPECT_EQ(testing::read_file(test_data_dir() + L"\\" + name), "{}");
    ::DeleteFileW((test_data_dir() + L"\\" + name).c_str());
  }
  set_aside_owner_marker("S-1-5-21-1000-2000-3000-1002");  // none left: nothing happens
}

TEST_F(ClientFiles, MarkerIsReadByteForByteWithItsOwnerAndDeleted) {
  EXPECT_EQ(read_owner_marker(), std::nullopt);
  const std::string text = "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}\r\n";
  write(marker_path, text);
  const auto marker = read_owner_marker();
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->text, text);
  EXPECT_EQ(marker->owner_sid, sid);  // under Wine every file is the prefix user's
  // Wine owns every file to the prefix user: another user may not delete it.
  delete_owner_marker("S-1-5-21-1000-2000-3000-1002");
  EXPECT_TRUE(testing::file_exists(marker_path));
  delete_owner_marker(sid);
  EXPECT_FALSE(testing::file_exists(marker_path));
  delete_owner_marker(sid);  // already gone: nothing happens
}

TEST_F(ClientFiles, MarkerHeldOpenByItsWriterCanStillBeRead) {
  const win::UniqueHandle writer(::CreateFileW(marker_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(writer.get(), "{}", 2, &written, nullptr));
  EXPECT_EQ(read_owner_marker()->text, "{}");
}

TEST_F(ClientFiles, OversizedMarkerIsNotRead) {
  write(marker_path, std::string(MAX_MARKER_BYTES, ' '));
  EXPECT_EQ(read_owner_marker()->text.size(), MAX_MARKER_BYTES);
  write(marker_path, std::string(MAX_MARKER_BYTES + 1, ' '));
  EXPECT_EQ(read_owner_marker(), std::nullopt);
}

TEST_F(ClientFiles, UnknownDataDirectory) {
  write(marker_path, "{}");
  wchar_t saved[MAX_PATH];
  ::GetEnvironmentVariableW(L"ProgramData", saved, MAX_PATH);
  for (const wchar_t* value : {static_cast<const wchar_t*>(nullptr), L""}) {
    ::SetEnvironmentVariableW(L"ProgramData", value);
    EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Failed);
    EXPECT_EQ(read_owner_marker(), std::nullopt);
    delete_owner_marker(sid);
  }
  ::SetEnvironmentVariableW(L"ProgramData", saved);
  EXPECT_TRUE(testing::file_exists(marker_path));
}

}  // namespace
}  // namespace lumenwick::watchdog
