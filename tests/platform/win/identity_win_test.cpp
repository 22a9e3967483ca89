#include "platform/win/identity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/win/handle.hpp"

namespace lumenwick::win {
namespace {

// A file of its own in the temporary folder, removed at the end.
class ScratchFile {
 public:
  explicit ScratchFile(const wchar_t* name) {
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    path_ = std::wstring(base) + name + std::to_wstring(::GetCurrentProcessId());
    handle_ = open(CREATE_ALWAYS);
  }
  ~ScratchFile() {
    handle_.reset();
    ::DeleteFileW(path_.c_str());
  }
  UniqueHandle open(DWORD disposition = OPEN_EXISTING) const {
    return UniqueHandle(::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition, 0,
                                      nullptr));
  }
  HANDLE get() const { return handle_.get(); }
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  UniqueHandle handle_;
};

// The code of the OS error a read failed with; 0 when it did not fail, -1 when it
// failed without one.
template <typename T>
DWORD failed_code(const Result<T>& result) {
  if (result) return 0;
  const OsError* error = result.failure().os_error();
  return error != nullptr ? error->code : static_cast<DWORD>(-1);
}

// Every reader fails with the failing call's own error.
TEST(Identity, FailuresAreTheCallsOwnErrors) {
  const HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0));  // no such handle
  struct Case {
    const char* name;
    DWORD code;
    DWORD expected;
  } cases[] = {
      {"file_identity", failed_code(file_identity(bogus)), ERROR_INVALID_HANDLE},
      {"process_image_path", failed_code(process_image_path(bogus)), ERROR_INVALID_HANDLE},
      {"process_creation_time", failed_code(process_creation_time(bogus)), ERROR_INVALID_HANDLE},
      {"token_user_sid", failed_code(token_user_sid(bogus)), ERROR_INVALID_HANDLE},
      {"owner_sid", failed_code(owner_sid(bogus)), ERROR_INVALID_HANDLE},
      {"sid_text of no SID", failed_code(sid_text(nullptr)), ERROR_INVALID_SID},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << c.name;
}

// One file is one identity through every handle and every name (a hard link), and
// another file is another.
TEST(Identity, FileIdentityNamesTheFileNotThePath) {
  const ScratchFile file(L"lumenwick-identity-a-");
  const ScratchFile other(L"lumenwick-identity-b-");
  ASSERT_TRUE(file.get() != INVALID_HANDLE_VALUE && other.get() != INVALID_HANDLE_VALUE);
  const std::wstring link = file.path() + L".link";
  ASSERT_TRUE(::CreateHardLinkW(link.c_str(), file.path().c_str(), nullptr));
  const UniqueHandle through_link(::CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
  const auto first = file_identity(file.get());
  const auto again = file_identity(file.open().get());
  const auto linked = file_identity(through_link.get());
  const auto different = file_identity(other.get());
  ::DeleteFileW(link.c_str());
  ASSERT_TRUE(first && again && linked && different);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(*first, *linked);
  EXPECT_NE(*first, *different);
}

// This process: its image is this test program, it was created before now, and the
// user of its token is the account process_user_sid names.
TEST(Identity, ThisProcess) {
  const auto image = process_image_path(::GetCurrentProcess());
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->ends_with(L"test_platform_win.exe")) << std::string(image->begin(), image->end());

  const auto created = process_creation_time(::GetCurrentProcess());
  ASSERT_TRUE(created);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  EXPECT_GT(*created, 0u);
  EXPECT_LE(*created, (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);

  UniqueHandle token;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put()));
  const auto user = token_user_sid(token.get());
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->starts_with("S-1-5-")) << *user;
  EXPECT_EQ(*user, process_user_sid());
}

TEST(Identity, SidTextOfWellKnownSids) {
  struct Case {
    WELL_KNOWN_SID_TYPE type;
    const char* text;
  } cases[] = {
      {WinLocalSystemSid, "S-1-5-18"},
      {WinBuiltinAdministratorsSid, "S-1-5-32-544"},
      {WinInteractiveSid, "S-1-5-4"},
  };
  for (const auto& c : cases) {
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    ASSERT_TRUE(::CreateWellKnownSid(c.type, nullptr, sid, &size)) << c.text;
    const auto text = sid_text(sid);
    ASSERT_TRUE(text) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

// Under Wine every file is owned by the prefix's user, which is also this process's
// user; what it shows is that the owner is read and turned into text.
TEST(Identity, OwnerOfAFileIsItsCreatorUnderWine) {
  const ScratchFile file(L"lumenwick-identity-owner-");
  const auto owner = owner_sid(file.get());
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, process_user_sid());
}

}  // namespace
}  // namespace lumenwick::win
