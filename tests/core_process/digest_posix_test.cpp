// The native digest (libcrypto) against the shared vectors and unreadable paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core_process/file_digest.hpp"
#include "file_digest_by_path.hpp"
#include "digest_vectors.hpp"

namespace lumenwick {
namespace {

// Each test gets a fresh temporary directory, removed with its contents afterwards, in which
// file_digest_hex must match the shared vectors and return an empty string for unreadable paths.
class FileDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumenwick-digest-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(FileDigest, MatchesTheKnownVectors) {
  for (const auto& v : testing::digest_vectors()) {
    SCOPED_TRACE(v.content.size());
    const auto path = dir / "f";
    // The temporary stream closes at the end of this statement, so the digest below reads the full
    // content.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << v.content;
    EXPECT_EQ(file_digest_hex(path.string()), v.digest);
  }
}

TEST_F(FileDigest, IsEmptyForWhatCannotBeRead) {
  EXPECT_EQ(file_digest_hex(""), "");
  EXPECT_EQ(file_digest_hex((dir / "missing").string()), "");
  EXPECT_EQ(file_digest_hex(dir.string()), "");
  std::ofstream(dir / "f") << "abc";
  // The file before the NUL exists, so a path cut there would give the digest of "abc" instead.
  EXPECT_EQ(file_digest_hex((dir / "f").string() + std::string(1, '\0') + "x"), "");
}

}  // namespace
}  // namespace lumenwick
