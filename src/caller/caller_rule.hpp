#pragma once
// Who may start, stop and read the core: a pure function of the caller's facts
// and the running core's owner, so that every kind of caller can be tried in a
// table test (Wine shows only one kind).
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "caller/caller_facts.hpp"
#include "route/http.hpp"

namespace lumenwick {

inline constexpr unsigned FORBIDDEN = 403;
inline constexpr std::string_view STARTED_BY_ANOTHER_USER = "the core was started by another user";

enum class CallerGround { system, administrator, interactive_user };

// Why the rule refuses a caller; each kind has its problem code (refusal_code).
enum class CallerRefusal { unidentified, through_core, sandboxed, not_interactive, started_by_another_user };

struct CallerAllowed {
  CallerGround ground;
};
struct CallerRefused {
  CallerRefusal kind;
  std::string text;  // what was missing, the 403 body
};

class CallerDecision {
 public:
  CallerDecision() : CallerDecision(CallerRefused{CallerRefusal::unidentified, {}}) {}
  CallerDecision(CallerAllowed allowed) : outcome_(allowed) {}
  CallerDecision(CallerRefused refused) : outcome_(std::move(refused)) {}

  // Null when refused.
  const CallerAllowed* allowed() const { return std::get_if<CallerAllowed>(&outcome_); }
  // Null when allowed.
  const CallerRefused* refused() const { return std::get_if<CallerRefused>(&outcome_); }

 private:
  std::variant<CallerAllowed, CallerRefused> outcome_;
};

// The problem code of a refusal of this kind.
std::string_view refusal_code(CallerRefusal kind);

// A refused decision's 403.
HttpReply refusal_reply(const CallerRefused& refused);

// Allowed: SYSTEM; an enabled Administrators group; an interactive user (an
// enabled INTERACTIVE group, integrity Medium or higher, no AppContainer, no
// restricting SIDs). The sandbox refusals come first and hold for SYSTEM and
// administrators too. While
// a core runs, `core_owner` is the user SID of whoever started it, and only
// that user, an administrator or SYSTEM may act on it.
CallerDecision decide_caller(const Caller& caller, const std::optional<std::string>& core_owner);

// The helper.log line for a start, stop or refusal: the action ("start",
// "stop", "logs"), who asked (user SID, PID, image; or the connection's other
// end when unidentified), on what ground or why not, and for an allowed
// action its outcome.
std::string caller_audit_line(std::string_view action, const Caller& caller, const TcpEndpoint& remote,
                              const CallerDecision& decision, std::string_view outcome = {});

// A token's integrity level as the refusals name it: "Low", "Medium", ..., or
// the number in hex for a level between the named ones.
std::string integrity_name(std::uint32_t level);

}  // namespace lumenwick
