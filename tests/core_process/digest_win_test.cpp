// BCrypt digest against the shared vectors, and what the verification handle locks out.
#include <gtest/gtest.h>

#include <thread>

#include "core_process/file_digest.hpp"
#include "file_digest_by_path.hpp"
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
  // A file someone holds open for writing cannot be verified at all...
  const auto open_writer = [&] {
    return win::UniqueHandle(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
  };
  auto writer = open_writer();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(open_for_verification(dir.utf8(L"core.exe")));
  // ...but one that lets go within the retry time is waited for.
  std::thread closer([&] {
    ::Sleep(SHARING_RETRY_MS / 4);
    writer.reset();
  });
  EXPECT_TRUE(open_for_verification(dir.utf8(L"core.exe")));
  closer.join();
}

// Only a disk file of at most 256 MiB is hashed; a device never is.
TEST(FileDigestWin, VerificationRefusesDevicesAndOversizedFiles) {
  TempDir dir;
  const auto sparse = [&](const std::wstring& name, long long size) {
    const win::UniqueHandle file(
        ::CreateFileW((dir / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    LARGE_INTEGER end;
    end.QuadPart = size;
    EXPECT_TRUE(file && ::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN) && ::SetEndOfFile(file.get()));
    return dir.utf8(name);
  };
  EXPECT_FALSE(open_for_verification(sparse(L"over.exe", MAX_CORE_FILE_BYTES + 1)));
  EXPECT_TRUE(open_for_verification(sparse(L"limit.exe", MAX_CORE_FILE_BYTES)));
  // The NUL device opens as a character device under Windows and Wine alike.
  EXPECT_FALSE(open_for_verification(R"(\\.\NUL)"));
  // A drive letter is asked about before anything on it is opened.
  EXPECT_TRUE(on_fixed_drive(dir.utf8(L"limit.exe")));
  EXPECT_FALSE(on_fixed_drive(R"(Q:\core.exe)"));  // no such drive in the test prefix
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
