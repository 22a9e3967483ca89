#pragma once
// Values that pass between the watchdog and the system adapters.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/os_error.hpp"

namespace lumenwick::watchdog {

enum class LockProbe { Absent, Free, Held, Failed };

struct ProxySnapshot {
  bool proxy_enabled = false;
  std::optional<std::string> proxy_server;     // absent when unreadable or empty
  std::optional<std::string> auto_config_url;  // absent when unreadable or empty
};

// The ownership marker's bytes and the SID text of the file's owner.
struct OwnerMarker {
  std::string text;
  std::string owner_sid;
};

// A failed registry or WinINet call: lumenwick::OsError.

}  // namespace lumenwick::watchdog
