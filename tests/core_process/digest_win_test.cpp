// BCrypt digest against the shared vectors, and what the verification handle locks out.
#include <gtest/gtest.h>

#include "core_process/file_digest.hpp"
#include "core_process/file_digest_win.hpp"
#include "digest_vectors.hpp"
#include "win_test_support.hpp"

namespace lumenwick {
namespace {

using testing::TempDir;

TEST(FileDigestWin, MatchesTheKnownVectorsByPathAndByHandle) {
  TempDir dir;
  for (const auto& v : testing::digest_vectors()) {
    SCOPED_TRACE(v.content.size());
    testing::write_file(dir / L"f", v.content);
    EXPECT_EQ(file_digest_hex(dir.utf8(L"f")), v.digest);
    const auto held = open_for_verification(dir.utf8(L"f"));
    ASSERT_TRUE(held);
    EXPECT_EQ(file_digest_hex(held.get()), v.digest);
  }
}

TEST(FileDigestWin, IsEmptyForWhatCannotBeRead) {
  TempDir dir;
  testing::write_file(dir / L"f", "abc");
  for (const std::string& path : {std::string(), dir.utf8(L"missing"), dir.utf8(), dir.utf8(L"f") + '\0' + "x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(file_digest_hex(path), "");
    EXPECT_FALSE(open_for_verification(path));
  }
}

TEST(FileDigestWin, VerificationHandleExcludesWritersRenamesAndDeletes) {
  TempDir dir;
  const std::wstring file = dir / L"core.exe";
  testing::write_file(file, "abc");
  {
    const auto held = open_for_verification(dir.utf8(L"core.exe"));
    ASSERT_TRUE(held);
    EXPECT_EQ(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_FALSE(::MoveFileExW(file.c_str(), (dir / L"moved.exe").c_str(), 0));
    EXPECT_FALSE(::DeleteFileW(file.c_str()));
    // Readers are welcome, and so is the path-based digest, which shares everything.
    EXPECT_EQ(file_digest_hex(dir.utf8(L"core.exe")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
  // A file someone holds open for writing cannot be verified at all.
  const HANDLE writer = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(open_for_verification(dir.utf8(L"core.exe")));
  ::CloseHandle(writer);
}

}  // namespace
}  // namespace lumenwick

namespace lumenwick {
namespace {

TEST(PinDirectories, KeepsEveryDirectoryOnThePathInPlace) {
  TempDir dir;
  ::CreateDirectoryW((dir / L"a").c_str(), nullptr);
  ::CreateDirectoryW((dir / L"a\\b").c_str(), nullptr);
  testing::write_file(dir / L"a\\b\\core.exe", "abc");
  {
    const auto pins = pin_directories(dir.utf8(L"a\\b\\core.exe"));
    ASSERT_TRUE(pins);
    EXPECT_FALSE(::MoveFileExW((dir / L"a").c_str(), (dir / L"moved").c_str(), 0));
    EXPECT_FALSE(::MoveFileExW((dir / L"a\\b").c_str(), (dir / L"a\\moved").c_str(), 0));
    EXPECT_FALSE(::MoveFileExW(dir.path().c_str(), (dir.path() + L"-moved").c_str(), 0));
  }
  EXPECT_TRUE(::MoveFileExW((dir / L"a").c_str(), (dir / L"moved").c_str(), 0));
  // A path whose directories cannot all be held is not fixed, so it is refused.
  EXPECT_FALSE(pin_directories(dir.utf8(L"a\\b\\core.exe")));
  EXPECT_FALSE(pin_directories(""));
}

}  // namespace
}  // namespace lumenwick
