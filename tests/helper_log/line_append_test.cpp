// A line is written whole or leaves no part behind for the next line to be glued
// onto. A full disk cannot be made on demand here, so a fake file stops taking
// bytes where a case says.
#include "helper_log/line_append.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumenwick {
namespace {

class FakeFile final : public AppendFile {
 public:
  std::string content;
  std::size_t room = std::string::npos;  // bytes it still takes before it is "full"
  std::size_t per_write = std::string::npos;  // most bytes one write takes
  bool can_truncate = true;

  std::size_t write(std::string_view bytes) override {
    const std::size_t n = std::min({bytes.size(), room, per_write});
    content.append(bytes.substr(0, n));
    if (room != std::string::npos) room -= n;
    return n;
  }
  bool truncate(std::uint64_t size) override {
    if (!can_truncate) return false;
    content.resize(size);
    room = std::string::npos;  // cutting frees the space
    return true;
  }
};

TEST(LineAppend, WholeLineAcrossPartialWrites) {
  FakeFile file;
  file.per_write = 3;
  LineAppender appender;
  EXPECT_TRUE(appender.append(file, "0123456789\n", 0));
  EXPECT_EQ(file.content, "0123456789\n");
}

TEST(LineAppend, FailedWriteLeavesNoHalfLine) {
  struct Case {
    const char* name;
    std::size_t room;
    bool can_truncate;
    std::optional<std::uint64_t> size_known;
    const char* after_failure;  // the file after the failed "second" line
    const char* after_next;     // ... and after the next line, with room again
  } cases[] = {
      {"full disk, cut back", 4, true, 6, "first\n", "first\nthird\n"},
      {"nothing written at all", 0, true, 6, "first\n", "first\nthird\n"},
      {"cannot cut back: next line starts fresh", 4, false, 6, "first\nseco", "first\nseco\nthird\n"},
      {"size unknown: next line starts fresh", 4, true, std::nullopt, "first\nseco", "first\nseco\nthird\n"},
  };
  for (const auto& c : cases) {
    FakeFile file;
    LineAppender appender;
    ASSERT_TRUE(appender.append(file, "first\n", 0));
    file.room = c.room;
    file.can_truncate = c.can_truncate;
    EXPECT_FALSE(appender.append(file, "second\n", c.size_known)) << c.name;
    EXPECT_EQ(file.content, c.after_failure) << c.name;
    file.room = std::string::npos;
    EXPECT_TRUE(appender.append(file, "third\n", file.content.size())) << c.name;
    EXPECT_EQ(file.content, c.after_next) << c.name;
  }
}

TEST(LineAppend, FenceStaysUntilItIsWritten) {
  FakeFile file;
  file.can_truncate = false;
  LineAppender appender;
  file.room = 2;
  EXPECT_FALSE(appender.append(file, "abcd\n", std::nullopt));  // "ab" stays
  file.room = 0;
  EXPECT_FALSE(appender.append(file, "efgh\n", std::nullopt));  // nothing, not even the fence
  file.room = 3;
  EXPECT_FALSE(appender.append(file, "ijkl\n", std::nullopt));  // the fence and "ij"
  file.room = std::string::npos;
  EXPECT_TRUE(appender.append(file, "mnop\n", std::nullopt));
  EXPECT_EQ(file.content, "ab\nij\nmnop\n");
}

}  // namespace
}  // namespace lumenwick
