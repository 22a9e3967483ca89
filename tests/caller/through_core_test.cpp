// Whether a caller comes through the core, over process facts made here: under
// Wine a forwarding core is shown end to end, but a reused PID or a chain of
// children the core started is only reachable in this table.
#include "caller/through_core.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "caller/caller_rule.hpp"

namespace lumenwick {
namespace {

const RunningCore CORE{{700, 5000}, {0xABCD, 42}};

CallerFacts process(std::uint32_t pid, std::uint64_t created, std::vector<ProcessStamp> ancestors = {},
                    std::optional<FileIdentity> image = FileIdentity{0xABCD, 43}) {
  CallerFacts f;
  f.user_sid = std::string(SYSTEM_SID);
  f.integrity = INTEGRITY_SYSTEM;
  f.pid = pid;
  f.created = created;
  f.image_file = image;
  f.ancestors = std::move(ancestors);
  return f;
}

TEST(ThroughCore, TheCoreItsDescendantsAndItsFileButNoReusedPid) {
  struct Case {
    const char* name;
    CallerFacts facts;
    const char* why;  // null: not through the core
  };
  const std::vector<Case> cases = {
      {"the core itself", process(700, 5000), "(PID 700) is the core"},
      {"the core's PID reused by a later process", process(700, 9000), nullptr},
      {"another process of the core's file", process(800, 100, {}, CORE.image), "(PID 800) runs the core's file"},
      {"the same file index on another volume", process(800, 100, {}, FileIdentity{0x1234, 42}), nullptr},
      {"an image that cannot be told", process(800, 100, {}, std::nullopt), nullptr},
      {"a child of the core", process(801, 6000, {{700, 5000}, {4, 10}}), "(PID 801) was started by the core"},
      {"a grandchild of the core", process(802, 7000, {{801, 6000}, {700, 5000}}), "was started by the core"},
      {"a parent PID that the core holds now, but younger than its child",
       process(803, 4000, {{700, 5000}}), nullptr},
      {"a chain broken by a reused PID before it reaches the core",
       process(804, 7000, {{801, 7500}, {700, 5000}}), nullptr},
      {"an ancestor with the core's PID but another creation time", process(805, 7000, {{700, 4000}}), nullptr},
      {"the core's own parent (the service) is not below it", process(10, 1000, {{4, 10}}), nullptr},
      {"an unrelated process", process(900, 8000, {{600, 3000}, {4, 10}}), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto own = check_not_through_core(c.facts, CORE);
    ASSERT_EQ(!own, c.why != nullptr) << (own ? std::string() : message(own.failure()));
    if (c.why) {
      const std::string why = message(own.failure());
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
  }
}

// SYSTEM is allowed on its own ground; through the core it is a stranger, and its
// refusal and audit line say so.
TEST(ThroughCore, MakesTheCallerUnidentifiedOnlyWhileItsCoreRuns) {
  const Caller forwarded = Caller::identified(process(700, 5000));
  EXPECT_TRUE(decide_caller(judged_caller(forwarded, std::nullopt), std::nullopt).allowed());

  const Caller judged = judged_caller(forwarded, CORE);
  ASSERT_FALSE(judged.facts());
  const CallerDecision decision = decide_caller(judged, std::nullopt);
  ASSERT_TRUE(decision.refused());
  EXPECT_EQ(decision.refused()->kind, CallerRefusal::through_core);
  EXPECT_EQ(decision.refused()->text,
            "the caller could not be identified: the connection comes through the core: the connection's owner "
            "(PID 700) is the core, so it carries the core's identity, not the requester's");
  TcpEndpoint remote;
  remote.address = {127, 0, 0, 1};
  remote.port = 50200;
  EXPECT_EQ(caller_audit_line("stop", judged, remote, decision),
            "[caller] stop refused to an unidentified caller at 127.0.0.1:50200: " + decision.refused()->text);

  const Caller other = Caller::identified(process(900, 8000));
  EXPECT_TRUE(judged_caller(other, CORE).facts());
}

}  // namespace
}  // namespace lumenwick
