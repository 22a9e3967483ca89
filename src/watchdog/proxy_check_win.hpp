#pragma once
// The desktop client's two files in the data directory: its per-user lock and its marker.
#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

#include "watchdog/types.hpp"

namespace lumenwick::watchdog {

// Markers are a few hundred bytes; anything past this is not one and is not read.
inline constexpr std::size_t MAX_MARKER_BYTES = 1 << 20;

// "{data dir}\sessions\{sid}\app_alive.lock"; absent when the data directory is unknown.
std::optional<std::wstring> app_alive_lock_path(const std::string& sid);
// "{data dir}\proxy_owner.json"; absent when the data directory is unknown.
std::optional<std::wstring> owner_marker_path();

// One exclusive open and close: Free, Held (sharing violation), Absent or Failed.
LockProbe probe_lock_file(const std::wstring& path);
LockProbe probe_app_alive_lock(const std::string& sid);

// The marker's bytes; absent when unknown, missing, unreadable or too large.
std::optional<std::string> read_owner_marker();
// Deletes the marker; every failure is ignored.
void delete_owner_marker();

}  // namespace lumenwick::watchdog
