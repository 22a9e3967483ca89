#pragma once
// The console user and that user's Internet Settings under HKEY_USERS.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/handle.hpp"
#include "watchdog/registry_value.hpp"
#include "watchdog/types.hpp"

namespace lumenwick::watchdog {

// SID text of the user at the physical console; absent on every failure.
std::optional<std::string> console_user_sid();

// "{sid}\Software\Microsoft\Windows\CurrentVersion\Internet Settings" under HKEY_USERS.
std::wstring user_settings_path(const std::string& sid);
Result<win::UniqueKey> open_user_key(const std::string& sid, REGSAM access);

struct RawValue {
  DWORD type;
  std::vector<std::uint8_t> bytes;
};
// Starts with 2048 bytes and grows to what the system reports.
Result<RawValue> read_raw_value(HKEY key, const wchar_t* name);
Result<std::uint32_t> read_number_value(HKEY key, const wchar_t* name);
Result<std::string> read_text_value(HKEY key, const wchar_t* name);

Result<ProxySnapshot> read_proxy_snapshot(const std::string& sid);
// "ProxyEnable" = REG_DWORD 0, then WinINet is told to reload; nothing else is written.
Result<void> disable_user_proxy(const std::string& sid);

}  // namespace lumenwick::watchdog
