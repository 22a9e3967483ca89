// BCrypt digest against the shared vectors, and what the verification handle locks out.
#include <gtest/gtest.h>

#include <thread>

#include "core_process/file_digest.hpp"
#include "file_digest_by_path.hpp"
#include "core_process/core_hold_win.hpp"
#include "core_process/file_digest_win.hpp"
#include "digest_vectors.hpp"
#include "platform/win/verified_file.hpp"
#include "held_core_win.hpp"
#include "win_test_support.hpp"

namespace lumenwick {
namespace {

using testing::open_for_verification;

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
  // A file someone holds open for writing is busy, and the hold goes on once it is let go.
  auto writer = win::UniqueHandle(::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer);
  auto busy = open_for_verification(dir.utf8(L"core.exe"));
  EXPECT_EQ(busy.result, HoldResult::Busy);
  EXPECT_EQ(busy.hold.busy_folder(*busy.path), nullptr);  // the file, not a folder
  writer.reset();
  EXPECT_EQ(busy.hold.take(*busy.path), HoldResult::Held);
  EXPECT_EQ(file_digest_hex(busy.hold.file()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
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

TEST(CoreHold, KeepsEveryDirectoryOnThePathInPlace) {
  TempDir dir;
  ::CreateDirectoryW((dir / L"a").c_str(), nullptr);
  ::CreateDirectoryW((dir / L"a\\b").c_str(), nullptr);
  testing::write_file(dir / L"a\\b\\core.exe", "abc");
  {
    // Looking at the path holds nothing.
    const auto inspected = inspect_core_path(dir.utf8(L"a\\b\\core.exe"));
    ASSERT_TRUE(inspected);
    EXPECT_TRUE(::MoveFileExW((dir / L"a").c_str(), (dir / L"moved").c_str(), 0));
    EXPECT_TRUE(::MoveFileExW((dir / L"moved").c_str(), (dir / L"a").c_str(), 0));
    const auto held = open_for_verification(dir.utf8(L"a\\b\\core.exe"));
    ASSERT_TRUE(held);
    EXPECT_FALSE(::MoveFileExW((dir / L"a").c_str(), (dir / L"moved").c_str(), 0));
    EXPECT_FALSE(::MoveFileExW((dir / L"a\\b").c_str(), (dir / L"a\\moved").c_str(), 0));
    EXPECT_FALSE(::MoveFileExW(dir.path().c_str(), (dir.path() + L"-moved").c_str(), 0));
    // Others may still read and write in the held folders.
    testing::write_file(dir / L"a\\other.txt", "x");
    EXPECT_EQ(testing::read_file(dir / L"a\\other.txt"), "x");
  }
  EXPECT_TRUE(::MoveFileExW((dir / L"a").c_str(), (dir / L"moved").c_str(), 0));
  // A path that no longer leads to a file is not held.
  EXPECT_FALSE(open_for_verification(dir.utf8(L"a\\b\\core.exe")));
  EXPECT_FALSE(inspect_core_path(""));
}

// A folder that another program holds open with DELETE access cannot be held without
// sharing delete: the hold is busy and names the folder, then goes on once it is free.
TEST(CoreHold, AFolderHeldByAnotherProgramIsBusyUntilLetGo) {
  TempDir dir;
  ::CreateDirectoryW((dir / L"a").c_str(), nullptr);
  testing::write_file(dir / L"a\\core.exe", "abc");
  win::UniqueHandle holder(::CreateFileW((dir / L"a").c_str(), DELETE | FILE_READ_ATTRIBUTES, win::SHARE_ALL, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(holder);
  auto held = open_for_verification(dir.utf8(L"a\\core.exe"));
  ASSERT_TRUE(held.path);
  EXPECT_EQ(held.result, HoldResult::Busy);
  const std::wstring* folder = held.hold.busy_folder(*held.path);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(*folder, dir / L"a");
  holder.reset();
  EXPECT_EQ(held.hold.take(*held.path), HoldResult::Held);
  EXPECT_EQ(held.hold.busy_folder(*held.path), folder);  // stays the last one that was busy; unused once held
}

// What inspection makes of each element: its part in the location rule, and the
// refusal of what is not a file where the file should be.
TEST(InspectCorePath, NamesEachElementWithItsPart) {
  TempDir dir;
  ::CreateDirectoryW((dir / L"a").c_str(), nullptr);
  testing::write_file(dir / L"a\\core.exe", "abc");
  const auto elements = inspect_core_path(dir.utf8(L"a\\core.exe"));
  ASSERT_TRUE(elements);
  ASSERT_GE(elements->size(), 3u);
  EXPECT_EQ(elements->front().part, LocationPart::DriveRoot);
  EXPECT_EQ(elements->front().path.size(), 3u);
  EXPECT_EQ((*elements)[elements->size() - 2].part, LocationPart::CoreFolder);
  EXPECT_EQ((*elements)[elements->size() - 2].path, dir / L"a");
  EXPECT_EQ(elements->back().part, LocationPart::CoreFile);
  EXPECT_EQ(elements->back().path, dir / L"a\\core.exe");
  for (std::size_t i = 1; i + 2 < elements->size(); ++i) EXPECT_EQ((*elements)[i].part, LocationPart::Folder);
  for (const auto& element : *elements) EXPECT_FALSE(element.link) << win::to_utf8(element.path);
  EXPECT_FALSE(inspect_core_path(dir.utf8(L"a")));                // a folder where the file should be
  EXPECT_FALSE(inspect_core_path(dir.utf8(L"a\\core.exe\\x")));  // a file where a folder should be
}

}  // namespace
}  // namespace lumenwick
