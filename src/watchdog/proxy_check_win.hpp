#pragma once
// The desktop client's two files in the data directory: its per-user lock and its marker.
// Every component on the way ("sessions", the user's folder, the file) is opened relative
// to its verified parent and must be what it claims: no reparse point, a disk file, at
// exactly its own path under the data directory; the user's folder and the marker must
// belong to that user, SYSTEM or Administrators. A user's folder that does not is
// moved aside (watchdog/squat.hpp).
#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

#include "watchdog/types.hpp"

namespace lumenwick::watchdog {

// Markers are a few hundred bytes; anything past this is not one and is not read.
inline constexpr std::size_t MAX_MARKER_BYTES = 1 << 20;

// One exclusive open and close: Free, Held (sharing violation), Absent (a component
// missing or unreadable) or Failed (anything else, or a component that fails its checks).
LockProbe probe_app_alive_lock(const std::string& sid);

// The marker's bytes and owner; absent when unknown, missing, unreadable, too large or
// failing its checks.
std::optional<OwnerMarker> read_owner_marker();
// Moves the marker aside when it passes the checks and neither `sid`, SYSTEM nor
// Administrators own it, with a watchdog line.
void set_aside_owner_marker(const std::string& sid);
// Deletes the marker through the handle that passed the checks, `sid` among its
// allowed owners; every failure is ignored.
void delete_owner_marker(const std::string& sid);

}  // namespace lumenwick::watchdog
