#pragma once
// Who is calling on a connection, as its owner process's token tells it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenwick {

// Well-known SIDs the rule looks at.
inline constexpr std::string_view SYSTEM_SID = "S-1-5-18";
inline constexpr std::string_view ADMINISTRATORS_SID = "S-1-5-32-544";
inline constexpr std::string_view INTERACTIVE_SID = "S-1-5-4";
inline constexpr std::string_view SERVICE_SID = "S-1-5-6";
inline constexpr std::string_view NETWORK_SID = "S-1-5-2";
inline constexpr std::string_view BATCH_SID = "S-1-5-3";

// Mandatory integrity levels (the RID of the token's label).
inline constexpr std::uint32_t INTEGRITY_UNTRUSTED = 0x0000;
inline constexpr std::uint32_t INTEGRITY_LOW = 0x1000;
inline constexpr std::uint32_t INTEGRITY_MEDIUM = 0x2000;
inline constexpr std::uint32_t INTEGRITY_HIGH = 0x3000;
inline constexpr std::uint32_t INTEGRITY_SYSTEM = 0x4000;

struct TokenGroup {
  std::string sid;
  bool enabled = false;
  bool deny_only = false;  // counts only to deny access
};

struct CallerFacts {
  std::string user_sid;
  std::uint32_t session = 0;
  std::uint32_t integrity = INTEGRITY_UNTRUSTED;
  bool app_container = false;
  bool restricted = false;  // has restricting SIDs
  bool elevated = false;
  std::vector<TokenGroup> groups;
  std::string image_path;
  std::uint32_t pid = 0;

  // The group with this SID, or null.
  const TokenGroup* group(std::string_view sid) const {
    for (const auto& g : groups)
      if (g.sid == sid) return &g;
    return nullptr;
  }
};

// What the lookup found: the facts, or why the caller is unknown.
struct Caller {
  std::optional<CallerFacts> facts;
  std::string unidentified;  // e.g. "no process of this computer owns the connection"
};

// The caller's token as the system lookup holds it (caller_lookup_win.hpp).
struct CallerToken;

// The answer of a connection's caller lookup.
struct IdentifiedCaller {
  Caller caller;
  // An identification-level duplicate of the caller's token, for access
  // checks; null when the caller is unidentified.
  std::shared_ptr<const CallerToken> token;
};

}  // namespace lumenwick
