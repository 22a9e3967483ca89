// The typed status and log documents: every core state, every kind of asker,
// and texts no JSON parser would take as they came.
#include "core_process/core_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumenwick {
namespace {

using nlohmann::json;

const std::string ALICE = "S-1-5-21-1-2-3-1001", BOB = "S-1-5-21-1-2-3-1002";
constexpr std::int64_t T0 = 1767225600000;  // 2026-01-01T00:00:00.000Z

CoreRunFacts running(std::string owner, bool owner_admin = false) {
  CoreRunFacts core;
  core.state = CoreState::running;
  core.run = 7;
  core.pid = 4242;
  core.started_at_ms = T0 + 1234;
  core.owner_sid = std::move(owner);
  core.owner_is_administrator = owner_admin;
  return core;
}

TEST(CoreStatus, StartedByIsRelativeToTheAskerAndNamesNoAccount) {
  struct Case {
    const char* name;
    CoreRunFacts core;
    std::string asking;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"my own core", running(ALICE), ALICE, "you"},
      {"another user's", running(BOB), ALICE, "another user"},
      {"an administrator's", running(BOB, true), ALICE, "an administrator"},
      {"the administrator asks about their own", running(BOB, true), BOB, "you"},
      {"started by SYSTEM", running("S-1-5-18"), ALICE, "SYSTEM"},
      {"SYSTEM asks about its own", running("S-1-5-18"), "S-1-5-18", "you"},
      {"an asker without a SID is nobody's owner", running(""), "", "another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(started_by(c.core, c.asking), c.expected);
    const json document = json::parse(status_json({"1.0.0", 10, T0}, c.core, c.asking));
    EXPECT_EQ(document["core"]["started_by"], c.expected);
    EXPECT_EQ(document.dump().find("S-1-5-21"), std::string::npos) << "a SID reached the document";
  }
}

TEST(CoreStatus, EachStateHasItsMembers) {
  const ServiceFacts service{"1.2.3", 10, T0};
  const json none = json::parse(status_json(service, CoreRunFacts{}, ALICE));
  EXPECT_EQ(none["service"], json({{"version", "1.2.3"}, {"api", 1}, {"pid", 10}, {"started_at", "2026-01-01T00:00:00.000Z"}}));
  EXPECT_EQ(none["core"], json({{"state", "none"}, {"run", 0}}));

  const json live = json::parse(status_json(service, running(ALICE), ALICE));
  EXPECT_EQ(live["core"], json({{"state", "running"}, {"run", 7}, {"pid", 4242},
                                {"started_at", "2026-01-01T00:00:01.234Z"}, {"started_by", "you"},
                                {"output_captured", true}}));

  CoreRunFacts ended = running(ALICE);
  ended.state = CoreState::exited;
  ended.exit_code = 3;
  ended.ended_at_ms = T0 + 5000;
  ended.output_captured = false;
  for (const CoreEnd how : {CoreEnd::stop, CoreEnd::replaced, CoreEnd::itself}) {
    ended.ended_by = how;
    const json core = json::parse(status_json(service, ended, BOB))["core"];
    EXPECT_EQ(core["state"], "exited");
    EXPECT_EQ(core["exit_code"], 3);
    EXPECT_EQ(core["ended_at"], "2026-01-01T00:00:05.000Z");
    EXPECT_EQ(core["ended_by"], core_end_name(how));
    EXPECT_EQ(core["output_captured"], false);
    EXPECT_EQ(core["started_by"], "another user");
  }
  // An end whose code could not be read still says it ended.
  ended.exit_code.reset();
  EXPECT_TRUE(json::parse(status_json(service, ended, ALICE))["core"]["exit_code"].is_null());
}

TEST(StatusQuery, ReadsAfterStateAndWaitAndRefusesTheRest) {
  struct Case {
    const char* target;
    std::optional<std::uint64_t> after;
    CoreState state;
    unsigned wait;
    const char* refusal;  // empty: read
  };
  const std::vector<Case> cases = {
      {"/v1/status", std::nullopt, CoreState::running, 0, ""},
      {"/v1/status?after=3&wait=60", 3, CoreState::running, 60, ""},
      {"/v1/status?wait=5&state=exited&after=0", 0, CoreState::exited, 5, ""},
      {"/v1/status?after=3&wait=61", std::nullopt, CoreState::running, 0, "wait must be 0 to 60 seconds"},
      {"/v1/status?wait=-1", std::nullopt, CoreState::running, 0, "wait must be 0 to 60 seconds"},
      {"/v1/status?after=x", std::nullopt, CoreState::running, 0, "after must be a run number"},
      {"/v1/status?after=", std::nullopt, CoreState::running, 0, "after must be a run number"},
      {"/v1/status?state=gone", std::nullopt, CoreState::running, 0, "state must be none, running or exited"},
      {"/v1/status?after", std::nullopt, CoreState::running, 0, "a query parameter has no value: after"},
      {"/v1/status?since=1", std::nullopt, CoreState::running, 0, "unknown query parameter: since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto query = read_status_query(c.target);
    if (*c.refusal != '\0') {
      ASSERT_FALSE(query);
      EXPECT_EQ(message(query.failure()), c.refusal);
      continue;
    }
    ASSERT_TRUE(query) << message(query.failure());
    EXPECT_EQ(query->after, c.after);
    EXPECT_EQ(query->state, c.state);
    EXPECT_EQ(query->wait_seconds, c.wait);
  }
}

TEST(StatusQuery, AWaitEndsWhenTheRunOrItsStateIsNoLongerTheNamedOne) {
  CoreRunFacts core = running(ALICE);  // run 7
  StatusQuery query;
  EXPECT_TRUE(status_differs(query, core));  // no run named: nothing to wait for
  query.after = 7;
  EXPECT_FALSE(status_differs(query, core));
  core.state = CoreState::exited;
  EXPECT_TRUE(status_differs(query, core));
  query.state = CoreState::exited;
  EXPECT_FALSE(status_differs(query, core));
  core.run = 8;
  EXPECT_TRUE(status_differs(query, core));
}

TEST(CoreStatus, StopSaysWhetherACoreRanAndTheLatestRun) {
  EXPECT_EQ(json::parse(stop_json(false, CoreRunFacts{})), json({{"outcome", "none-running"}, {"run", 0}, {"exit_code", nullptr}}));
  CoreRunFacts stopped = running(ALICE);
  stopped.state = CoreState::exited;
  stopped.exit_code = 1;
  EXPECT_EQ(json::parse(stop_json(true, stopped)), json({{"outcome", "stopped"}, {"run", 7}, {"exit_code", 1}}));
  EXPECT_EQ(json::parse(stop_json(false, stopped))["outcome"], "none-running");
}

TEST(CoreStatus, LogPagesCarryEveryEntryAsItsOwnLine) {
  RecentLines recent;
  recent.append("[ipc-out] one\n", EntrySource::core, 3);
  recent.append("not \xff valid \xc3\n", EntrySource::core, 3);
  recent.append("quote \" and \\ and \x01\n", EntrySource::helper, 0);
  const json page = json::parse(logs_page_json(recent.after(0)));
  ASSERT_EQ(page["entries"].size(), 3u);
  EXPECT_EQ(page["next"], 3);
  EXPECT_EQ(page["missed"], 0);
  EXPECT_EQ(page["entries"][0]["seq"], 1);
  EXPECT_EQ(page["entries"][0]["source"], "core");
  EXPECT_EQ(page["entries"][0]["run"], 3);
  EXPECT_EQ(page["entries"][0]["text"], "[ipc-out] one");
  EXPECT_EQ(page["entries"][1]["text"], "not \xef\xbf\xbd valid \xef\xbf\xbd");
  EXPECT_EQ(page["entries"][2]["source"], "helper");
  EXPECT_EQ(page["entries"][2]["text"], "quote \" and \\ and \x01");
  EXPECT_EQ(page["entries"][0]["time"].get<std::string>().size(), std::string("2026-01-01T00:00:00.000Z").size());

  const json empty = json::parse(logs_page_json(recent.after(3)));
  EXPECT_TRUE(empty["entries"].empty());
  EXPECT_EQ(empty["next"], 3);
}

}  // namespace
}  // namespace lumenwick
