// The core's runs: numbering across launches and a service restart, and each end
// noted once, by whichever report comes first.
#include <gtest/gtest.h>

#include <vector>

#include "core_process/core_runs.hpp"

namespace lumenwick {
namespace {

const RunStart CORE{4242, 1000, "S-1-5-21-0-0-0-1000"};

TEST(CoreRuns, EveryLaunchIsANewRunAndARecordedRunIsContinued) {
  CoreRuns runs;
  EXPECT_EQ(runs.latest().state, CoreState::none);
  EXPECT_EQ(runs.latest().run, 0u);
  EXPECT_EQ(runs.launched(CORE), 1u);
  EXPECT_EQ(runs.launched(CORE), 2u);

  CoreRuns restarted;  // the next instance of the service
  restarted.continue_from(5);
  EXPECT_EQ(restarted.adopted(CORE, 5), 5u);
  EXPECT_FALSE(restarted.latest().output_captured);
  EXPECT_EQ(restarted.launched(CORE), 6u);
  EXPECT_TRUE(restarted.latest().output_captured);

  // A record written before runs were counted names run 0: the taken-back core gets the next.
  CoreRuns from_old_record;
  from_old_record.continue_from(0);
  EXPECT_EQ(from_old_record.adopted(CORE, 0), 1u);
  EXPECT_EQ(from_old_record.launched(CORE), 2u);
}

TEST(CoreRuns, OnlyTheFirstReportOfTheLatestRunsEndCounts) {
  std::vector<CoreRunFacts> noted;
  CoreRuns runs([&](const CoreRunFacts& ended) { noted.push_back(ended); });
  const auto first = runs.launched(CORE);
  const auto second = runs.launched(CORE);
  EXPECT_FALSE(runs.ended(first, 1, CoreEnd::replaced, 2000));  // not the latest: nothing to say of it
  runs.stopping(second, CoreEnd::stop);
  // The wait that sees the process go may come before the stop's own report.
  EXPECT_TRUE(runs.ended(second, 1, CoreEnd::itself, 3000));
  EXPECT_FALSE(runs.ended(second, 1, CoreEnd::itself, 3001));
  ASSERT_EQ(noted.size(), 1u);
  const CoreRunFacts latest = runs.latest();
  EXPECT_EQ(latest.state, CoreState::exited);
  EXPECT_EQ(latest.run, second);
  EXPECT_EQ(latest.exit_code, std::optional<std::uint32_t>(1));
  EXPECT_EQ(latest.ended_by, CoreEnd::stop);
  EXPECT_EQ(latest.ended_at_ms, 3000);
  EXPECT_EQ(latest.owner_sid, CORE.owner_sid);

  runs.stopping(second, CoreEnd::replaced);  // too late: it has ended
  EXPECT_EQ(runs.latest().ended_by, CoreEnd::stop);
  const auto third = runs.launched(CORE);  // a new run is not stopping because an old one was
  EXPECT_TRUE(runs.ended(third, 0, CoreEnd::itself, 4000));
  EXPECT_EQ(runs.latest().ended_by, CoreEnd::itself);
}

TEST(CoreRuns, SystemTimesBecomeUnixMilliseconds) {
  EXPECT_EQ(unix_ms_from_filetime(116444736000000000ULL), 0);             // 1970-01-01
  EXPECT_EQ(unix_ms_from_filetime(116444736000000000ULL + 12345678), 1234);  // 100 ns units cut to ms
}

TEST(CoreRuns, TheEndLineSaysPidRunExitCodeAndHow) {
  struct Case {
    CoreEnd by;
    std::optional<std::uint32_t> code;
    const char* line;
  };
  const std::vector<Case> cases = {
      {CoreEnd::itself, 3, "[helper] the core (PID 4242, run 2) exited by itself with exit code 3"},
      {CoreEnd::stop, 1, "[helper] the core (PID 4242, run 2) was stopped with exit code 1"},
      {CoreEnd::replaced, 1, "[helper] the core (PID 4242, run 2) was replaced by a new one with exit code 1"},
      {CoreEnd::itself, std::nullopt, "[helper] the core (PID 4242, run 2) exited by itself; its exit code is unknown"},
  };
  for (const auto& c : cases) {
    CoreRunFacts ended;
    ended.state = CoreState::exited;
    ended.pid = 4242;
    ended.run = 2;
    ended.exit_code = c.code;
    ended.ended_by = c.by;
    EXPECT_EQ(core_ended_line(ended), c.line);
  }
}

}  // namespace
}  // namespace lumenwick
