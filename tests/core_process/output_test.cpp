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
      if (i != first) body += '\n';
      body += numbered(i) + "\n";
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

// A client follows the buffer by its cursor: each page holds what came after it,
// says how many entries it can no longer give, and hands the next cursor.
TEST(RecentLines, PagesAfterACursorSayWhatWasMissed) {
  RecentLines recent;
  EXPECT_EQ(recent.after(0).next, 0u);
  EXPECT_TRUE(recent.after(0).entries.empty());
  for (int i = 1; i <= 130; ++i) recent.append(numbered(i) + "\n", i % 2 ? EntrySource::core : EntrySource::helper, 7);
  ASSERT_EQ(recent.last_seq(), 130u);
  struct Case {
    std::uint64_t after;
    std::uint64_t first;  // seq of the first entry given; 0 for none
    std::size_t count;
    std::uint64_t missed;
    std::uint64_t next;
  };
  const Case cases[] = {
      {0, 31, 100, 30, 130},    // the oldest 30 have gone
      {29, 31, 100, 1, 130},    // only entry 30 is gone
      {30, 31, 100, 0, 130},    // exactly at the buffer's start
      {100, 101, 30, 0, 130},
      {129, 130, 1, 0, 130},
      {130, 0, 0, 0, 130},      // nothing new: the cursor stays
      {500, 31, 100, 30, 130},  // from before a restart: the buffer whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const RecentPage page = recent.after(c.after);
    ASSERT_EQ(page.entries.size(), c.count);
    EXPECT_EQ(page.missed, c.missed);
    EXPECT_EQ(page.next, c.next);
    for (std::size_t i = 0; i < page.entries.size(); ++i) {
      const RecentEntry& entry = page.entries[i];
      EXPECT_EQ(entry.seq, c.first + i);
      EXPECT_EQ(entry.text, numbered(static_cast<int>(entry.seq)) + "\n");
      EXPECT_EQ(entry.source, entry.seq % 2 ? EntrySource::core : EntrySource::helper);
      EXPECT_EQ(entry.run, 7u);
      if (i > 0) EXPECT_GE(entry.time, page.entries[i - 1].time);
    }
  }
}

// A log that records what the worker wrote, batch by batch, and can be held shut to
// play a blocked file.
class FakeLog {
 public:
  void write(const std::vector<std::string>& batch) {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lines_.insert(lines_.end(), batch.begin(), batch.end());
    batch_sizes_.push_back(batch.size());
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
  std::vector<std::size_t> batch_sizes() {
    std::lock_guard lock(mutex_);
    return batch_sizes_;
  }
  OutputMirror::LogFunction function() {
    return [this](const std::vector<std::string>& batch) { write(batch); };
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
  std::vector<std::size_t> batch_sizes_;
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

// The log writer escapes every line it writes (helper_log's format); the mirror
// must hand the core's bytes on unchanged, and the recent lines keep them too.
TEST_F(LineSinkTest, ControlCharactersReachTheLogWriterAndTheRecentLinesUnchanged) {
  const std::vector<std::string> lines = {
      "[ipc-out] tab\tstays", "[ipc-out] a\rb", "[ipc-out] \x1b[2J\x7f", std::string("[ipc-out] nul\0end", 17),
      "[ipc-out] \xC2\x9b csi", "[ipc-out] \\x41 as typed",
  };
  std::string body;
  for (const auto& line : lines) {
    sink.put(line);
    body += (body.empty() ? "" : "\n") + line + "\n";
  }
  ASSERT_TRUE(log.wait_written(lines.size()));
  EXPECT_EQ(log.lines(), lines);
  EXPECT_EQ(recent.joined(), body);
}

TEST_F(LineSinkTest, CreatesTheMirrorAtTheFirstPrefixedLineOnly) {
  sink.put("plain");
  sink.put("[ipc-ou]");
  sink.put_all({"plain", "", "[IPC-OUT] x"});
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
  ASSERT_TRUE(log.wait_written(1 + MIRROR_QUEUE_CAPACITY + 1));
  std::vector<std::string> expected;
  for (int i = 0; i <= 64; ++i) expected.push_back("[ipc-out] " + std::to_string(i));
  expected.push_back("[ipc-out-mirror] 6 lines dropped");  // 65..70, said once
  EXPECT_EQ(log.lines(), expected);
  // What waited went in one write: the held line, then the 64 queued and the note.
  EXPECT_EQ(log.batch_sizes(), (std::vector<std::size_t>{1, MIRROR_QUEUE_CAPACITY + 1}));
  // Counted from nothing again: later losses get their own note.
  log.hold();
  sink.put("[ipc-out] a");
  ASSERT_TRUE(log.wait_entered(3));
  for (int i = 0; i < 66; ++i) sink.put("[ipc-out] b" + std::to_string(i));
  log.release();
  ASSERT_TRUE(log.wait_written(expected.size() + 1 + 64 + 1));
  EXPECT_EQ(log.lines().back(), "[ipc-out-mirror] 2 lines dropped");
}

// A read of the core's output is one entry of the queue however many lines it holds,
// so a burst of short lines beyond the queue's 64 places is kept; a read that finds
// the queue full is counted by its mirrored lines.
TEST_F(LineSinkTest, KeepsAReadOfManyLinesAsOneEntryWhileTheLogBlocks) {
  log.hold();
  sink.put("[ipc-out] held");
  ASSERT_TRUE(log.wait_entered(1));
  std::vector<std::string> read, expected_recent = {"[ipc-out] held\n"}, expected = {"[ipc-out] held"};
  for (int i = 0; i < 90; ++i) {
    if (i % 30 == 0) read.push_back("plain " + std::to_string(i));
    read.push_back("[ipc-out] r" + std::to_string(i));
    expected.push_back(read.back());
  }
  for (const auto& line : read) expected_recent.push_back(line + "\n");
  sink.put_all(read);
  EXPECT_EQ(recent.snapshot(), expected_recent);  // every line, in order
  for (std::size_t i = 1; i < MIRROR_QUEUE_CAPACITY; ++i) {  // fills the other places
    const std::string a = "[ipc-out] e" + std::to_string(i) + "a", b = "[ipc-out] e" + std::to_string(i) + "b";
    sink.put_all({a, b});
    expected.insert(expected.end(), {a, b});
  }
  sink.put_all({"[ipc-out] lost a", "plain kept", "[ipc-out] lost b"});  // must not block
  EXPECT_EQ(recent.snapshot().back(), "[ipc-out] lost b\n");
  log.release();
  expected.push_back("[ipc-out-mirror] 2 lines dropped");
  ASSERT_TRUE(log.wait_written(expected.size()));
  EXPECT_EQ(log.lines(), expected);
  EXPECT_EQ(log.batch_sizes(), (std::vector<std::size_t>{1, expected.size() - 1}));
}

// The note comes with the batch that follows the loss, counting the lines refused.
TEST(OutputMirror, ReportsALossInTheNextBatch) {
  FakeLog log;
  RecentLines recent;
  OutputMirror mirror(log.function(), recent);
  log.hold();
  ASSERT_TRUE(mirror.offer("[ipc-out] first"));
  ASSERT_TRUE(log.wait_entered(1));
  for (std::size_t i = 0; i < MIRROR_QUEUE_CAPACITY; ++i) ASSERT_TRUE(mirror.offer("[ipc-out] q"));
  EXPECT_FALSE(mirror.offer("[ipc-out] lost"));
  log.release();
  ASSERT_TRUE(log.wait_written(1 + MIRROR_QUEUE_CAPACITY + 1));
  EXPECT_EQ(log.lines().back(), "[ipc-out-mirror] 1 lines dropped");
  EXPECT_EQ(dropped_note(3), "[ipc-out-mirror] 3 lines dropped");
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
    return std::make_unique<OutputMirror>([&](const std::vector<std::string>&) { ++log_calls; }, recent, refuse);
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
