// Recent lines, the line sink and the output mirror's bounded queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core_process/line_sink.hpp"
#include "core_process/recent_lines.hpp"

namespace lumenwick {
namespace {

using namespace std::chrono_literals;

std::string numbered(int i) { return "line " + std::to_string(i); }

TEST(RecentLines, KeepsTheLastHundredEntriesInOrder) {
  for (const int total : {100, 150}) {
    SCOPED_TRACE(total);
    RecentLines recent;
    for (int i = 1; i <= total; ++i) recent.append(numbered(i) + "\n");
    const auto entries = recent.snapshot();
    ASSERT_EQ(entries.size(), RECENT_LINES_CAPACITY);
    const int first = total - 99;
    std::string body;
    for (int i = first; i <= total; ++i) {
      EXPECT_EQ(entries[static_cast<std::size_t>(i - first)], numbered(i) + "\n");
      body += (i == first ? "" : "\n") + numbered(i) + "\n";
    }
    EXPECT_EQ(recent.joined(), body);
    EXPECT_EQ(recent.joined(), body);  // reading changes nothing
  }
}

TEST(RecentLines, LogsReplyJoinsEntriesWithOneExtraLineFeed) {
  RecentLines recent;
  EXPECT_EQ(logs_reply(recent).body, "");
  recent.append("a\n");
  EXPECT_EQ(logs_reply(recent).body, "a\n");
  recent.append("b\n");
  const HttpReply reply = logs_reply(recent);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.content_type, std::optional<std::string>("text/plain"));
  EXPECT_EQ(reply.body, "a\n\nb\n");
}

// A log that records what the worker wrote and can be held shut to play a blocked file.
class FakeLog {
 public:
  void write(std::string_view line) {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  void hold() { set_open(false); }
  void release() { set_open(true); }
  // Waits (bounded, so a fault fails instead of hanging) until `n` writes began / finished.
  bool wait_entered(std::size_t n) { return wait([&] { return entered_ >= n; }); }
  bool wait_written(std::size_t n) { return wait([&] { return lines_.size() >= n; }); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  OutputMirror::LogFunction function() {
    return [this](std::string_view line) { write(line); };
  }

 private:
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  template <typename Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  std::size_t entered_ = 0;
  std::vector<std::string> lines_;
};

class LineSinkTest : public ::testing::Test {
 protected:
  LineSinkTest()
      : sink(recent, [this] {
          ++mirrors_made;
          return std::make_unique<OutputMirror>(log.function(), recent);
        }) {}

  FakeLog log;  // outlives the sink, whose mirror writes to it until joined
  RecentLines recent;
  int mirrors_made = 0;
  LineSink sink;
};

TEST_F(LineSinkTest, MirrorsOnlyLinesWithTheExactPrefix) {
  const std::vector<std::pair<std::string, bool>> lines = {
      {"[ipc-out] ready", true}, {"[IPC-OUT] ready", false}, {"[ipc-out", false},
      {" [ipc-out] x", false},   {"[ipc-out]", true},        {"[ipc-out]x", true},
      {"", false},               {"ready [ipc-out]", false},
  };
  std::vector<std::string> mirrored;
  std::string body;
  for (const auto& [line, mirror] : lines) {
    sink.put(line);
    if (mirror) mirrored.push_back(line);
    body += (body.empty() ? "" : "\n") + line + "\n";
  }
  ASSERT_TRUE(log.wait_written(mirrored.size()));
  EXPECT_EQ(log.lines(), mirrored);
  EXPECT_EQ(recent.joined(), body);
  EXPECT_EQ(mirrors_made, 1);
}

// A carriage return or an escape sequence from the core could forge a line on a terminal.
TEST_F(LineSinkTest, TheLogGetsControlCharactersEscapedAndTheRecentLinesKeepThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[ipc-out] tab\tstays", "[ipc-out] tab\tstays"},
      {"[ipc-out] a\rb", "[ipc-out] a\\x0db"},
      {"[ipc-out] \x1b[2J\x7f", "[ipc-out] \\x1b[2J\\x7f"},
      {std::string("[ipc-out] nul\0end", 17), "[ipc-out] nul\\x00end"},
      {"[ipc-out] \xC2\x9b csi \xC2\xA0 nbsp \xC3\xA9", "[ipc-out] \\x9b csi \xC2\xA0 nbsp \xC3\xA9"},
      {"[ipc-out] \\x41 as typed", "[ipc-out] \\x41 as typed"},
  };
  std::string body;
  std::vector<std::string> logged;
  for (const auto& [line, in_log] : cases) {
    sink.put(line);
    body += (body.empty() ? "" : "\n") + line + "\n";
    logged.push_back(in_log);
  }
  ASSERT_TRUE(log.wait_written(cases.size()));
  EXPECT_EQ(log.lines(), logged);
  EXPECT_EQ(recent.joined(), body);
}

TEST_F(LineSinkTest, CreatesTheMirrorAtTheFirstPrefixedLineOnly) {
  sink.put("plain");
  sink.put("[ipc-ou]");
  EXPECT_EQ(mirrors_made, 0);
  sink.put("[ipc-out] one");
  sink.put("[ipc-out] two");
  EXPECT_EQ(mirrors_made, 1);
}

TEST_F(LineSinkTest, DropsLinesBeyondTheQueueWhileTheLogBlocks) {
  log.hold();
  sink.put("[ipc-out] 0");
  ASSERT_TRUE(log.wait_entered(1));  // the worker holds line 0 and waits on the log
  for (int i = 1; i <= 70; ++i) sink.put("[ipc-out] " + std::to_string(i));  // must not block
  EXPECT_EQ(recent.snapshot().size(), 71u);
  log.release();
  ASSERT_TRUE(log.wait_written(1 + MIRROR_QUEUE_CAPACITY));
  std::vector<std::string> expected;
  for (int i = 0; i <= 64; ++i) expected.push_back("[ipc-out] " + std::to_string(i));
  EXPECT_EQ(log.lines(), expected);
}

TEST(OutputMirror, StaysDisabledWhenItsWorkerCannotStart) {
  RecentLines recent;
  int log_calls = 0;
  const auto refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  int mirrors_made = 0;
  LineSink sink(recent, [&] {
    ++mirrors_made;
    return std::make_unique<OutputMirror>([&](std::string_view) { ++log_calls; }, recent, refuse);
  });
  sink.put("[ipc-out] a");
  sink.put("[ipc-out] b");
  const std::string failure = "[ipc-out-mirror] disabled: worker spawn failed: " +
                              std::make_error_code(std::errc::resource_unavailable_try_again).message() + "\n";
  EXPECT_EQ(recent.snapshot(), (std::vector<std::string>{"[ipc-out] a\n", failure, "[ipc-out] b\n"}));
  EXPECT_EQ(mirrors_made, 1);
  EXPECT_EQ(log_calls, 0);
}

TEST(OutputMirror, WritesEverythingQueuedBeforeItEnds) {
  FakeLog log;
  RecentLines recent;
  {
    OutputMirror mirror(log.function(), recent);
    ASSERT_TRUE(mirror.active());
    log.hold();
    EXPECT_TRUE(mirror.offer("[ipc-out] a"));
    ASSERT_TRUE(log.wait_entered(1));
    EXPECT_TRUE(mirror.offer("[ipc-out] b"));
    log.release();
  }
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[ipc-out] a", "[ipc-out] b"}));
}

}  // namespace
}  // namespace lumenwick
