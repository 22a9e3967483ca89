#include "watchdog/session_win.hpp"

#include <wininet.h>
#include <wtsapi32.h>

#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick::watchdog {
namespace {

constexpr DWORD NO_CONSOLE_SESSION = 0xFFFFFFFF;

template <typename T>
Result<T> decode_raw(HKEY key, const wchar_t* name, Result<T> (*decode)(std::uint32_t, std::span<const std::uint8_t>)) {
  auto raw = read_raw_value(key, name);
  if (!raw) return std::move(raw).failure();
  return decode(raw->type, raw->bytes);
}

std::optional<std::string> read_optional_text(HKEY key, const wchar_t* name) {
  auto text = read_text_value(key, name);
  if (!text || text->empty()) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

std::optional<std::string> console_user_sid() {
  const DWORD session = ::WTSGetActiveConsoleSessionId();
  if (session == NO_CONSOLE_SESSION) return std::nullopt;
  HANDLE raw_token = nullptr;
  if (!::WTSQueryUserToken(session, &raw_token)) return std::nullopt;
  const win::UniqueHandle token(raw_token);  // NULL and INVALID_HANDLE_VALUE count as none
  if (!token) return std::nullopt;
  auto sid = win::token_user_sid(token.get());
  if (!sid) return std::nullopt;
  return std::move(sid).value();
}

std::wstring user_settings_path(const std::string& sid) {
  return win::to_wide(sid) + L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

Result<win::UniqueKey> open_user_key(const std::string& sid, REGSAM access) {
  const std::wstring path = user_settings_path(sid);
  HKEY key = nullptr;
  const LSTATUS status = ::RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, access, &key);
  if (status != ERROR_SUCCESS) return os_error(static_cast<std::uint32_t>(status));
  return win::UniqueKey(key);
}

Result<RawValue> read_raw_value(HKEY key, const wchar_t* name) {
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(buffer.size());
    const LSTATUS status = ::RegQueryValueExW(key, name, nullptr, &type, buffer.data(), &size);
    if (status == ERROR_MORE_DATA) {
      // A value that keeps growing still converges: never retry with the same size.
      buffer.resize(size > buffer.size() ? size : buffer.size() * 2);
      continue;
    }
    if (status != ERROR_SUCCESS) return os_error(static_cast<std::uint32_t>(status));
    if (!is_known_value_type(type)) return os_error(ERROR_CODE_BAD_FILE_TYPE);
    buffer.resize(size);
    return RawValue{type, std::move(buffer)};
  }
}

Result<std::uint32_t> read_number_value(HKEY key, const wchar_t* name) {
  return decode_raw<std::uint32_t>(key, name, &decode_number_value);
}

Result<std::string> read_text_value(HKEY key, const wchar_t* name) {
  return decode_raw<std::string>(key, name, &decode_text_value);
}

Result<ProxySnapshot> read_proxy_snapshot(const std::string& sid) {
  auto opened = open_user_key(sid, KEY_QUERY_VALUE);
  if (!opened) return std::move(opened).failure();
  const HKEY key = opened->get();

  ProxySnapshot snapshot;
  const auto enable = read_number_value(key, L"ProxyEnable");
  snapshot.proxy_enabled = enable && *enable != 0;
  snapshot.proxy_server = read_optional_text(key, L"ProxyServer");
  snapshot.auto_config_url = read_optional_text(key, L"AutoConfigURL");
  return snapshot;
}

Result<void> disable_user_proxy(const std::string& sid) {
  auto opened = open_user_key(sid, KEY_SET_VALUE);
  if (!opened) return std::move(opened).failure();
  const HKEY key = opened->get();

  const DWORD off = 0;
  const LSTATUS status =
      ::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&off), sizeof off);
  if (status != ERROR_SUCCESS) return os_error(static_cast<DWORD>(status));
  // Running programs keep the old settings until WinINet is told; the results tell nothing useful.
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  return {};
}

}  // namespace lumenwick::watchdog
