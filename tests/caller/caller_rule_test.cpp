// Who may start, stop and read the core, over facts made here: under Wine every
// process has the same token (an elevated administrator), so services, other
// users and sandboxes exist only in this table.
#include "caller/caller_rule.hpp"
#include "route/problem.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <vector>

namespace lumenwick {
namespace {

// Both SIDs share everything up to the last number, 1001 against 1002, so the ownership cases tell
// the two users apart only if the rule compares the whole SID. ALICE is the default for user_token
// and filtered_admin_token, BOB for admin_token, so a default administrator is another user than a
// core owner of ALICE.
const std::string ALICE = "S-1-5-21-1-2-3-1001";
const std::string BOB = "S-1-5-21-1-2-3-1002";

// A plain interactive user at Medium integrity, not an administrator.
CallerFacts user_token(const std::string& sid = ALICE) {
  // Fields not set here, such as app_container and restricted, keep the defaults of CallerFacts.
  // The plain user is expected to be allowed, so those defaults have to mean an ordinary token
  // outside any sandbox.
  CallerFacts f;
  f.user_sid = sid;
  f.session = 1;
  f.integrity = INTEGRITY_MEDIUM;
  // Each entry is the SID, then enabled, then deny-only, the same order add_group uses.
  // INTERACTIVE stands second among the groups that ordinary users hold, so the rule has to search
  // the list for it.
  f.groups = {{"S-1-1-0", true, false}, {std::string(INTERACTIVE_SID), true, false}, {"S-1-5-11", true, false},
              {"S-1-5-32-545", true, false}};
  // The path and the PID below appear word for word in the expected audit lines at the end of the
  // file; change them together.
  f.image_path = "C:\\Program Files\\Lumenwick\\client.exe";
  f.pid = 4242;
  return f;
}

// Takes the facts by value, so the change lands on a copy and the result can be nested straight
// into a table row. This lets a row state only what differs from a base token.
CallerFacts with(CallerFacts f, const std::function<void(CallerFacts&)>& change) {
  change(f);
  return f;
}
// Appends without looking for an entry with the same SID. To change the flags of a group the token
// already has, drop it first, or both entries stay in the list.
void add_group(CallerFacts& f, std::string_view sid, bool enabled, bool deny_only) {
  f.groups.push_back({std::string(sid), enabled, deny_only});
}
// Removes every entry with this SID, and does nothing when there is none.
void drop_group(CallerFacts& f, std::string_view sid) {
  std::erase_if(f.groups, [&](const TokenGroup& g) { return g.sid == sid; });
}

// An elevated administrator; its filtered (UAC) twin has Administrators deny-only.
CallerFacts admin_token(const std::string& sid = BOB) {
  // Starts from the interactive user, so INTERACTIVE stays enabled beside Administrators. The rows
  // that expect the administrator ground therefore also show that it is preferred to the
  // interactive one.
  return with(user_token(sid), [](CallerFacts& f) {
    f.integrity = INTEGRITY_HIGH;
    f.elevated = true;
    add_group(f, ADMINISTRATORS_SID, true, false);
  });
}
CallerFacts filtered_admin_token(const std::string& sid = ALICE) {
  // The group is added as not enabled and deny-only, while integrity stays Medium. The expected
  // ground is thus interactive_user, and against another user's core this token gets no
  // administrator's exception.
  return with(user_token(sid), [](CallerFacts& f) { add_group(f, ADMINISTRATORS_SID, false, true); });
}
// A service logon: SERVICE instead of INTERACTIVE, System integrity.
CallerFacts service_token(const std::string& sid) {
  // The logon group is swapped rather than added to, because a leftover INTERACTIVE entry would
  // let LocalService and NetworkService pass as interactive users. With SYSTEM's SID the same
  // token is allowed on the SID's account, without INTERACTIVE.
  return with(user_token(sid), [](CallerFacts& f) {
    drop_group(f, INTERACTIVE_SID);
    add_group(f, SERVICE_SID, true, false);
    f.integrity = INTEGRITY_SYSTEM;
    f.session = 0;
  });
}

Caller known(CallerFacts facts) { return Caller::identified(std::move(facts)); }

// One row of the rule table. The allowed flag selects which of the last two fields is read:
// refused rows carry interactive_user as a mere filler for the ground, and allowed rows carry a
// null refusal_part.
struct RuleCase {
  const char* name;
  Caller caller;
  // Empty when no user is recorded as having started the core; then the comparison of users cannot
  // refuse anyone.
  std::optional<std::string> core_owner;
  bool allowed;
  CallerGround ground;       // when allowed
  const char* refusal_part;  // when refused
};

TEST(CallerRule, AllowsSystemAdministratorsAndInteractiveUsersOnly) {
  using enum CallerGround;
  const std::vector<RuleCase> cases = {
      {"an interactive user", known(user_token()), std::nullopt, true, interactive_user, nullptr},
      {"an interactive user at High integrity", known(with(user_token(), [](auto& f) { f.integrity = INTEGRITY_HIGH; })),
       std::nullopt, true, interactive_user, nullptr},
      {"a filtered administrator counts as an interactive user", known(filtered_admin_token()), std::nullopt, true,
       interactive_user, nullptr},
      {"an elevated administrator", known(admin_token()), std::nullopt, true, administrator, nullptr},
      {"Administrators present but disabled is no administrator, and without INTERACTIVE no user",
       known(with(service_token("S-1-5-21-9-9-9-500"), [](auto& f) { add_group(f, ADMINISTRATORS_SID, false, false); })),
       std::nullopt, false, interactive_user, "no enabled INTERACTIVE group (it has SERVICE)"},
      {"SYSTEM, a service logon", known(service_token(std::string(SYSTEM_SID))), std::nullopt, true, system, nullptr},
      {"LocalService", known(service_token("S-1-5-19")), std::nullopt, false, interactive_user,
       "the caller is not an interactive user: its token has no enabled INTERACTIVE group (it has SERVICE), and it is "
       "neither an administrator nor SYSTEM"},
      {"NetworkService", known(service_token("S-1-5-20")), std::nullopt, false, interactive_user, "(it has SERVICE)"},
      {"a network logon",
       known(with(user_token(), [](auto& f) {
         drop_group(f, INTERACTIVE_SID);
         add_group(f, NETWORK_SID, true, false);
       })),
       std::nullopt, false, interactive_user, "(it has NETWORK)"},
      {"a batch logon (scheduled task)",
       known(with(user_token(), [](auto& f) {
         drop_group(f, INTERACTIVE_SID);
         add_group(f, BATCH_SID, true, false);
       })),
       std::nullopt, false, interactive_user, "(it has BATCH)"},
      {"INTERACTIVE made deny-only", known(with(user_token(), [](auto& f) {
         // The enabled entry from user_token has to go first, otherwise it would remain beside the
         // deny-only one and the row would no longer test deny-only alone.
         drop_group(f, INTERACTIVE_SID);
         // Enabled and deny-only are both set, so a rule that looked only at the enabled flag
         // would wrongly accept this token.
         add_group(f, INTERACTIVE_SID, true, true);
       })),
       std::nullopt, false, interactive_user, "its INTERACTIVE group is deny-only"},
      {"Low integrity", known(with(user_token(), [](auto& f) { f.integrity = INTEGRITY_LOW; })), std::nullopt,
       false, interactive_user, "the caller's integrity level is Low; Medium or higher is needed"},
      {"Untrusted integrity", known(with(user_token(), [](auto& f) { f.integrity = INTEGRITY_UNTRUSTED; })),
       std::nullopt, false, interactive_user, "is Untrusted;"},
      {"between Low and Medium", known(with(user_token(), [](auto& f) { f.integrity = 0x1800; })), std::nullopt,
       false, interactive_user, "is 0x1800;"},
      {"an administrator at Low integrity", known(with(admin_token(), [](auto& f) { f.integrity = INTEGRITY_LOW; })),
       std::nullopt, false, interactive_user, "is Low"},
      {"an AppContainer", known(with(user_token(), [](auto& f) {
         f.app_container = true;
         // Low integrity would be refused by itself. The expected text names the AppContainer, so
         // this row also fixes which of the two reasons is reported.
         f.integrity = INTEGRITY_LOW;
       })),
       std::nullopt, false, interactive_user, "the caller runs in an AppContainer"},
      {"an administrator in an AppContainer", known(with(admin_token(), [](auto& f) { f.app_container = true; })),
       std::nullopt, false, interactive_user, "AppContainer"},
      {"a restricted token", known(with(user_token(), [](auto& f) { f.restricted = true; })), std::nullopt, false,
       interactive_user, "the caller's token is restricted"},
      {"a restricted administrator", known(with(admin_token(), [](auto& f) { f.restricted = true; })), std::nullopt,
       false, interactive_user, "restricted"},
      {"unidentified", Caller::unknown(UnidentifiedKind::no_process, "no process is named as the owner of the connection (PID 0)"),
       std::nullopt, false, interactive_user,
       "the caller could not be identified: no process is named as the owner of the connection (PID 0)"},
      // The core belongs to the user who started it.
      {"the owner acts on its own core", known(user_token(ALICE)), ALICE, true, interactive_user, nullptr},
      {"another user while the core runs", known(user_token(BOB)), ALICE, false, interactive_user,
       "the core was started by another user"},
      {"another user's filtered administrator token is still another user", known(filtered_admin_token(BOB)), ALICE,
       false, interactive_user, "the core was started by another user"},
      {"an administrator acts on anyone's core", known(admin_token(BOB)), ALICE, true, administrator, nullptr},
      {"SYSTEM acts on anyone's core", known(service_token(std::string(SYSTEM_SID))), ALICE, true, system, nullptr},
      // The sandbox refusals come before the SYSTEM and administrator grounds.
      {"SYSTEM in an AppContainer", known(with(service_token(std::string(SYSTEM_SID)), [](auto& f) {
         // Integrity stays at System here, so the AppContainer flag is the only thing that can
         // refuse this token.
         f.app_container = true;
       })),
       std::nullopt, false, interactive_user, "AppContainer"},
      {"SYSTEM with restricting SIDs", known(with(service_token(std::string(SYSTEM_SID)), [](auto& f) {
         f.restricted = true;
       })),
       std::nullopt, false, interactive_user, "restricted"},
      {"SYSTEM lowered to Low integrity", known(with(service_token(std::string(SYSTEM_SID)), [](auto& f) {
         // Only the level changes and the user is still SYSTEM, so the integrity check has to run
         // before the SYSTEM ground is granted.
         f.integrity = INTEGRITY_LOW;
       })),
       std::nullopt, false, interactive_user, "is Low"},
      {"a sandbox is refused as a sandbox, not as another user",
       known(with(user_token(BOB), [](auto& f) { f.restricted = true; })), ALICE, false, interactive_user,
       "restricted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallerDecision decision = decide_caller(c.caller, c.core_owner);
    // Null when the caller is allowed, so this one pointer tells both the verdict and, on refusal,
    // the reason.
    const CallerRefused* refused = decision.refused();
    ASSERT_EQ(refused == nullptr, c.allowed) << refused->text;
    // The assertion above ends the test on a mismatch, so from here on the row and the decision
    // agree and the else branch has a refusal to read.
    if (c.allowed) {
      EXPECT_EQ(decision.allowed()->ground, c.ground);
    } else {
      // Only a part of the text has to match, so a row can pin a whole sentence, as LocalService
      // does, or just the words that set it apart, such as "is Low".
      EXPECT_NE(refused->text.find(c.refusal_part), std::string::npos) << refused->text;
    }
  }
}

// Each refusal says its kind, and the kind its problem code; the 403 carries the
// text unchanged.
TEST(CallerRule, EveryRefusalHasAKindAndACode) {
  struct Case {
    const char* name;
    Caller caller;
    std::optional<std::string> core_owner;
    CallerRefusal kind;
    const char* code;
  };
  // The AppContainer, the restricting SIDs and Low integrity have different texts but share one
  // kind and one code. A client that reads the code sees only that the caller is sandboxed; the
  // text tells which reason applied.
  const std::vector<Case> cases = {
      {"no process", Caller::unknown(UnidentifiedKind::no_process, "PID 0"), std::nullopt, CallerRefusal::unidentified,
       "caller-unidentified"},
      {"through the core", Caller::unknown(UnidentifiedKind::through_core, "it is the core"), std::nullopt,
       CallerRefusal::through_core, "through-the-core"},
      {"an AppContainer", known(with(user_token(), [](auto& f) { f.app_container = true; })), std::nullopt,
       CallerRefusal::sandboxed, "caller-sandboxed"},
      {"restricting SIDs", known(with(admin_token(), [](auto& f) { f.restricted = true; })), std::nullopt,
       CallerRefusal::sandboxed, "caller-sandboxed"},
      {"Low integrity", known(with(user_token(), [](auto& f) { f.integrity = INTEGRITY_LOW; })), std::nullopt,
       CallerRefusal::sandboxed, "caller-sandboxed"},
      {"a service", known(with(user_token(), [](auto& f) { drop_group(f, INTERACTIVE_SID); })), std::nullopt,
       CallerRefusal::not_interactive, "caller-not-interactive"},
      {"another user's core", known(user_token(BOB)), ALICE, CallerRefusal::started_by_another_user,
       "started-by-another-user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CallerDecision decision = decide_caller(c.caller, c.core_owner);
    // Has to stop the test on failure, because the lines below dereference the refusal.
    ASSERT_TRUE(decision.refused());
    EXPECT_EQ(decision.refused()->kind, c.kind);
    EXPECT_EQ(refusal_code(c.kind), c.code);
    const HttpReply reply = refusal_reply(*decision.refused());
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, decision.refused()->text);
    EXPECT_EQ(reply.code, c.code);
    // The code must also be listed in PROBLEM_CODES, so a new refusal code needs an entry there as
    // well as in refusal_code.
    EXPECT_NE(std::find(PROBLEM_CODES.begin(), PROBLEM_CODES.end(), reply.code), PROBLEM_CODES.end());
  }
}

TEST(CallerAudit, NamesTheCallerTheGroundOrTheReasonAndTheOutcome) {
  // Only the line for the unidentified caller shows this address and port. The identified callers
  // are named by SID, PID and image instead.
  TcpEndpoint remote;
  remote.address = {127, 0, 0, 1};
  remote.port = 50123;
  const Caller alice = known(user_token(ALICE));
  // Same user, PID and image as alice, so the two start lines differ only by the note
  // "(Administrators deny-only)".
  const Caller filtered = known(filtered_admin_token(ALICE));
  const Caller unknown = Caller::unknown(UnidentifiedKind::no_process, "no process is named as the owner of the connection (PID 0)");
  struct AuditCase {
    const char* action;
    Caller caller;
    std::optional<std::string> owner;
    // Left empty in the refused rows, whose line ends with the refusal text instead. In the last
    // row the caller is allowed with an empty outcome, and the line then ends after the ground,
    // without a colon.
    const char* outcome;
    std::string line;
  };
  const std::vector<AuditCase> cases = {
      {"start", alice, std::nullopt, "the core was launched",
       "[caller] start by S-1-5-21-1-2-3-1001 (pid 4242, C:\\Program Files\\Lumenwick\\client.exe) as an interactive "
       "user: the core was launched"},
      {"start", filtered, std::nullopt, "the core was launched",
       "[caller] start by S-1-5-21-1-2-3-1001 (pid 4242, C:\\Program Files\\Lumenwick\\client.exe) as an interactive "
       "user (Administrators deny-only): the core was launched"},
      {"stop", known(admin_token(BOB)), ALICE, "the core was stopped",
       "[caller] stop by S-1-5-21-1-2-3-1002 (pid 4242, C:\\Program Files\\Lumenwick\\client.exe) as an "
       "administrator: the core was stopped"},
      {"logs", known(user_token(BOB)), ALICE, "",
       "[caller] logs refused to S-1-5-21-1-2-3-1002 (pid 4242, C:\\Program Files\\Lumenwick\\client.exe): the core "
       "was started by another user"},
      {"stop", unknown, std::nullopt, "",
       "[caller] stop refused to an unidentified caller at 127.0.0.1:50123: the caller could not be identified: no "
       "process is named as the owner of the connection (PID 0)"},
      {"start", known(with(user_token(), [](auto& f) { f.image_path.clear(); })), std::nullopt, "",
       "[caller] start by S-1-5-21-1-2-3-1001 (pid 4242, image unknown) as an interactive user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The decision comes from decide_caller itself, and the whole line is compared. Rewording a
    // refusal in the rule therefore breaks the refused rows here too, not only the table of the
    // first test.
    EXPECT_EQ(caller_audit_line(c.action, c.caller, remote, decide_caller(c.caller, c.owner), c.outcome), c.line);
  }
}

}  // namespace
}  // namespace lumenwick
