/*
 * Finds the user at the console and reads or switches off that user's proxy settings through
 * HKEY_USERS, where the SID text names the hive. Reads go from open_user_key through
 * read_raw_value, which fetches type and bytes, to the decoders in registry_value;
 * disable_user_proxy opens the same key for writing only. Failed registry calls come back as error
 * codes, except that read_proxy_snapshot folds a failed single value into "off" or absent.
 */
#include "watchdog/session_win.hpp"

#include <wininet.h>
#include <wtsapi32.h>

#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick::watchdog {
namespace {

constexpr DWORD NO_CONSOLE_SESSION = 0xFFFFFFFF;

template <typename T>
Decoded<T> decode_raw(HKEY key, const wchar_t* name, Decoded<T> (*decode)(std::uint32_t, std::span<const std::uint8_t>)) {
  auto raw = read_raw_value(key, name);
  if (const auto* error = std::get_if<OsErrorCode>(&raw)) return *error;
  const RawValue& value = std::get<RawValue>(raw);
  return decode(value.type, value.bytes);
}

std::optional<std::string> read_optional_text(HKEY key, const wchar_t* name) {
  auto text = read_text_value(key, name);
  auto* value = std::get_if<std::string>(&text);
  // A read error, a wrong type and an empty text all end as absent, so callers have one case to
  // test.
  if (value == nullptr || value->empty()) return std::nullopt;
  return std::move(*value);
}

}  // namespace

std::optional<std::string> console_user_sid() {
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == NO_CONSOLE_SESSION) return std::nullopt;
  HANDLE raw_token = nullptr;
  // Fails when nobody is logged on in that session, and needs a caller running as LocalSystem. The
  // token must be closed by the caller, hence the owning handle below.
  if (!::WTSQueryUserToken(session, &raw_token)) return std::nullopt;
  const win::UniqueHandle token(raw_token);  // NULL and INVALID_HANDLE_VALUE count as none
  if (!token) return std::nullopt;
  return win::token_user_sid(token.get());
}

std::wstring user_settings_path(const std::string& sid) {
  return win::to_wide(sid) + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

std::variant<win::UniqueKey, OsErrorCode> open_user_key(const std::string& sid, REGSAM access) {
  const std::wstring path = user_settings_path(sid);
  HKEY key = nullptr;
  // The hive is there only while the user's profile is loaded; otherwise the open fails and its
  // code is returned.
  const LSTATUS status = ::RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS) return OsErrorCode{static_cast<std::uint32_t>(status)};
  return win::UniqueKey(key);
}

std::variant<RawValue, OsErrorCode> read_raw_value(HKEY key, const wchar_t* name) {
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(buffer.size());
    const LSTATUS status = ::RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &size);
    // `size` now holds the bytes needed: a 5000-byte value fails at 2048 and fits on the next
    // turn.
    if (status == ERROR_MORE_DATA) {
      // A value that keeps growing still converges: never retry with the same size.
      buffer.resize(size > buffer.size() ? size : buffer.size() * 2);
      continue;
    }
    if (status != ERROR_SUCCESS) return OsErrorCode{static_cast<std::uint32_t>(status)};
    if (!is_known_value_type(type)) return OsErrorCode{ERROR_CODE_BAD_FILE_TYPE};
    // Cuts the unused rest of the buffer; left in place, it would make a 4-byte number fail the
    // size check.
    buffer.resize(size);
    return RawValue{type, std::move(buffer)};
  }
}

Decoded<std::uint32_t> read_number_value(HKEY key, const wchar_t* name) {
  return decode_raw<std::uint32_t>(key, name, &decode_number_value);
}

Decoded<std::string> read_text_value(HKEY key, const wchar_t* name) {
  return decode_raw<std::string>(key, name, &decode_text_value);
}

std::variant<ProxySnapshot, OsError> read_proxy_snapshot(const std::string& sid) {
  auto opened = open_user_key(sid, KEY_QUERY_VALUE);
  if (const auto* error = std::get_if<OsErrorCode>(&opened)) return os_error(error->code);
  // Borrowed: `opened` owns the key and must live until the last read.
  const HKEY key = std::get<win::UniqueKey>(opened).get();

  ProxySnapshot snapshot;
  const auto enable = read_number_value(key, L"ProxyEnable");
  const auto* number = std::get_if<std::uint32_t>(&enable);
  // A missing ProxyEnable, or one that is not a number, counts as off.
  snapshot.proxy_enabled = number != nullptr && *number != 0;
  snapshot.proxy_server = read_optional_text(key, L"ProxyServer");
  snapshot.auto_config_url = read_optional_text(key, L"AutoConfigURL");
  return snapshot;
}

std::optional<OsError> disable_user_proxy(const std::string& sid) {
  auto opened = open_user_key(sid, KEY_SET_VALUE);
  if (const auto* error = std::get_if<OsErrorCode>(&opened)) return os_error(error->code);
  const HKEY key = std::get<win::UniqueKey>(opened).get();

  const DWORD off = 0;
  const LSTATUS status =
      ::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
  if (status != ERROR_SUCCESS) return os_error(static_cast<DWORD>(status));
  // Running programs keep the old settings until WinINet is told; the results tell nothing useful.
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return std::nullopt;
}

}  // namespace lumenwick::watchdog
