#pragma once
// Who is calling on a connection, as its owner process's token tells it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_identity.hpp"
#include "platform/well_known_sids.hpp"

namespace lumenwick {

// Mandatory integrity levels (the RID of the token's label).
inline constexpr std::uint32_t INTEGRITY_UNTRUSTED = 0x0000;
inline constexpr std::uint32_t INTEGRITY_LOW = 0x1000;
inline constexpr std::uint32_t INTEGRITY_MEDIUM = 0x2000;
inline constexpr std::uint32_t INTEGRITY_HIGH = 0x3000;
inline constexpr std::uint32_t INTEGRITY_SYSTEM = 0x4000;

// A process as the system names it over time: PIDs are reused, so only the
// creation time (100 ns units since 1601) tells two holders of one PID apart.
struct ProcessStamp {
  std::uint32_t pid = 0;
  std::uint64_t created = 0;
  bool operator==(const ProcessStamp&) const = default;
};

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
  // Where the process comes from, for telling a forwarder: its creation time, its
  // image file, and its parent, grandparent... as far as they still run (as their
  // PIDs say; whether each is still the same process is for the reader to judge).
  std::uint64_t created = 0;
  std::optional<FileIdentity> image_file;
  std::vector<ProcessStamp> ancestors;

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
