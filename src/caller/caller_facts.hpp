#pragma once
// Who is calling on a connection, as its owner process's token tells it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

// Why a caller is unknown: no process could be named as its own, or its
// connection comes through the core and carries the core's identity.
enum class UnidentifiedKind { no_process, through_core };

struct Unidentified {
  UnidentifiedKind kind = UnidentifiedKind::no_process;
  std::string reason;  // e.g. "no process of this computer owns the connection"
};

// What the lookup found: the facts, or why the caller is unknown.
class Caller {
 public:
  Caller() = default;  // unidentified, for no reason yet
  static Caller identified(CallerFacts facts) { return Caller(std::move(facts)); }
  static Caller unknown(UnidentifiedKind kind, std::string reason) {
    return Caller(Unidentified{kind, std::move(reason)});
  }

  // Null when unidentified.
  const CallerFacts* facts() const { return std::get_if<CallerFacts>(&found_); }
  // Null when identified.
  const Unidentified* unidentified() const { return std::get_if<Unidentified>(&found_); }

 private:
  explicit Caller(std::variant<Unidentified, CallerFacts> found) : found_(std::move(found)) {}
  std::variant<Unidentified, CallerFacts> found_;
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
