#include "caller/caller_rule.hpp"

#include <cstdio>

#include "caller/tcp_owner.hpp"
#include "route/problem.hpp"

namespace lumenwick {
namespace {

CallerDecision allowed(CallerGround ground) { return CallerAllowed{ground}; }
CallerDecision refused(CallerRefusal kind, std::string why) { return CallerRefused{kind, std::move(why)}; }
CallerDecision sandboxed(std::string why) { return refused(CallerRefusal::sandboxed, std::move(why)); }

// A group merely listed in the token grants nothing: it must be enabled and not deny-only. An
// administrator's unelevated token typically carries Administrators as deny-only and fails here.
bool enabled(const CallerFacts& facts, std::string_view sid) {
  const TokenGroup* group = facts.group(sid);
  return group != nullptr && group->enabled && !group->deny_only;
}

// Tells a deny-only INTERACTIVE group from an absent or disabled one, and names the logon groups
// that hint at how the caller logged on.
std::string not_interactive(const CallerFacts& facts) {
  const TokenGroup* interactive = facts.group(INTERACTIVE_SID);
  std::string text = interactive != nullptr && interactive->deny_only
                         ? "the caller is not an interactive user: its INTERACTIVE group is deny-only"
                         : "the caller is not an interactive user: its token has no enabled INTERACTIVE group";
  constexpr std::pair<std::string_view, std::string_view> LOGONS[] = {
      {SERVICE_SID, "SERVICE"}, {NETWORK_SID, "NETWORK"}, {BATCH_SID, "BATCH"}};
  std::string logons;
  for (const auto& [sid, name] : LOGONS) {
    if (facts.group(sid) == nullptr) continue;
    if (!logons.empty()) logons += ", ";
    logons += name;
  }
  if (!logons.empty()) text += " (it has " + logons + ")";
  return text + ", and it is neither an administrator nor SYSTEM";
}

const char* ground_text(CallerGround ground) {
  switch (ground) {
    case CallerGround::system: return "as SYSTEM";
    case CallerGround::administrator: return "as an administrator";
    case CallerGround::interactive_user: return "as an interactive user";
  }
  return "";
}

}  // namespace

std::string_view refusal_code(CallerRefusal kind) {
  switch (kind) {
    case CallerRefusal::unidentified: return problem_code::CALLER_UNIDENTIFIED;
    case CallerRefusal::through_core: return problem_code::THROUGH_THE_CORE;
    case CallerRefusal::sandboxed: return problem_code::CALLER_SANDBOXED;
    case CallerRefusal::not_interactive: return problem_code::CALLER_NOT_INTERACTIVE;
    case CallerRefusal::started_by_another_user: return problem_code::STARTED_BY_ANOTHER_USER;
  }
  return problem_code::CALLER_UNIDENTIFIED;
}

HttpReply refusal_reply(const CallerRefused& refused) {
  return refusal_reply(FORBIDDEN, refusal_code(refused.kind), refused.text);
}

// Only exact levels have names; 0x2800, for example, is printed as "0x2800". The longest number,
// 0x and eight digits, fits the buffer with its terminator.
std::string integrity_name(std::uint32_t level) {
  switch (level) {
    case INTEGRITY_UNTRUSTED: return "Untrusted";
    case INTEGRITY_LOW: return "Low";
    case INTEGRITY_MEDIUM: return "Medium";
    case INTEGRITY_MEDIUM + 0x100: return "Medium Plus";
    case INTEGRITY_HIGH: return "High";
    case INTEGRITY_SYSTEM: return "System";
    case INTEGRITY_SYSTEM + 0x1000: return "Protected";
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", level);
  return text;
}

CallerDecision decide_caller(const Caller& caller, const std::optional<std::string>& core_owner) {
  if (const Unidentified* unknown = caller.unidentified()) {
    const auto kind = unknown->kind == UnidentifiedKind::through_core ? CallerRefusal::through_core
                                                                      : CallerRefusal::unidentified;
    return refused(kind, "the caller could not be identified: " + unknown->reason);
  }
  const CallerFacts& facts = *caller.facts();
  // A sandbox stays one whoever's token it was cut from: SYSTEM and administrators too.
  if (facts.app_container) return sandboxed("the caller runs in an AppContainer");
  if (facts.restricted) return sandboxed("the caller's token is restricted (it has restricting SIDs)");
  if (facts.integrity < INTEGRITY_MEDIUM)
    return sandboxed("the caller's integrity level is " + integrity_name(facts.integrity) +
                     "; Medium or higher is needed");
  if (facts.user_sid == SYSTEM_SID) return allowed(CallerGround::system);
  if (enabled(facts, ADMINISTRATORS_SID)) return allowed(CallerGround::administrator);
  if (!enabled(facts, INTERACTIVE_SID)) return refused(CallerRefusal::not_interactive, not_interactive(facts));
  if (core_owner && *core_owner != facts.user_sid)
    return refused(CallerRefusal::started_by_another_user, std::string(STARTED_BY_ANOTHER_USER));
  return allowed(CallerGround::interactive_user);
}

std::string caller_audit_line(std::string_view action, const Caller& caller, const TcpEndpoint& remote,
                              const CallerDecision& decision, std::string_view outcome) {
  std::string who;
  if (const CallerFacts* known = caller.facts()) {
    const CallerFacts& f = *known;
    who = f.user_sid + " (pid " + std::to_string(f.pid) + ", " + (f.image_path.empty() ? "image unknown" : f.image_path) +
          ")";
  } else {
    who = "an unidentified caller at " + endpoint_text(remote);
  }
  std::string line = "[caller] " + std::string(action);
  if (const CallerRefused* refused = decision.refused()) return line + " refused to " + who + ": " + refused->text;
  const CallerGround ground = decision.allowed()->ground;
  line += " by " + who + " " + ground_text(ground);
  const TokenGroup* administrators = caller.facts() ? caller.facts()->group(ADMINISTRATORS_SID) : nullptr;
  if (ground == CallerGround::interactive_user && administrators != nullptr && administrators->deny_only)
    line += " (Administrators deny-only)";
  if (!outcome.empty()) line += ": " + std::string(outcome);
  return line;
}

}  // namespace lumenwick
