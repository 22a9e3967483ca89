// The registry side under Wine: values of odd types and lengths written with
// RegSetValueExW, the switch-off write, and a write refused by the key's DACL. The
// settings live under a test subkey of the user's own hive, so "sid" below is a path.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "failure_text.hpp"
#include "platform/win/text.hpp"
#include "watchdog/session_win.hpp"
#include "win_support.hpp"

namespace lumenwick::watchdog {
namespace {

using testing::Bytes;
using testing::get_value;
using testing::set_value;
using testing::StoredValue;
using testing::wide_bytes;
using testing::operator+;

class UserSettings : public ::testing::Test {
 protected:
  // Declared before sid and key_path because members are initialised in declaration order and both
  // derive from it.
  const std::string test_root = testing::own_sid() + "\\Software\\LumenwickWatchdogTest";
  const std::string sid = test_root;  // the key is then {test_root}\Software\...\Internet Settings
  const std::wstring key_path = user_settings_path(sid);

  // The tree is deleted first so that values left by an aborted run cannot reach this one. The
  // result is ignored, since the tree is normally absent.
  void SetUp() override {
    ::RegDeleteTreeW(HKEY_USERS, win::to_wide(test_root).c_str());
    HKEY key = nullptr;
    // RegCreateKeyExW also creates the missing parent keys, so one call builds the whole path.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_USERS, key_path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  void TearDown() override { ::RegDeleteTreeW(HKEY_USERS, win::to_wide(test_root).c_str()); }

  void put(const wchar_t* name, DWORD type, const Bytes& bytes) {
    set_value(HKEY_USERS, key_path, name, StoredValue{type, bytes});
  }
  std::optional<StoredValue> stored(const wchar_t* name) { return get_value(HKEY_USERS, key_path, name); }
  ProxySnapshot snapshot() {
    auto read = read_proxy_snapshot(sid);
    if (!read) {
      ADD_FAILURE() << message(read.failure());
      return {};
    }
    return std::move(read).value();
  }
};

// One registry value as written, and the snapshot expected when it is the sole value in the key.
// An empty optional means the setting counts as absent.
struct ValueCase {
  const char* name;
  const wchar_t* value_name;
  DWORD type;
  Bytes bytes;
  bool enabled;
  std::optional<std::string> server;
  std::optional<std::string> auto_config;
};
// googletest finds this by argument lookup and prints the case name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ValueDecoding : public UserSettings, public ::testing::WithParamInterface<ValueCase> {};

// SetUp leaves the key empty, so the two settings not written must come back as off or absent.
// This also catches a value read under the wrong name.
TEST_P(ValueDecoding, OneValueAsStored) {
  const ValueCase& c = GetParam();
  put(c.value_name, c.type, c.bytes);
  const ProxySnapshot s = snapshot();
  EXPECT_EQ(s.proxy_enabled, c.enabled);
  EXPECT_EQ(s.proxy_server, c.server);
  EXPECT_EQ(s.auto_config_url, c.auto_config);
}

// 20 + 1500 + 15 = 1535 characters, so 3070 bytes in UTF-16 before any NUL, which is past 2048.
const std::string LONG_SERVER = "http=127.0.0.1:7890;" + std::string(1500, 'a') + "=127.0.0.1:7890";

INSTANTIATE_TEST_SUITE_P(
    Registry, ValueDecoding,
    ::testing::Values(
        ValueCase{"dword 1", L"ProxyEnable", REG_DWORD, {1, 0, 0, 0}, true, {}, {}},
        ValueCase{"dword 0", L"ProxyEnable", REG_DWORD, {0, 0, 0, 0}, false, {}, {}},
        ValueCase{"dword 0x100", L"ProxyEnable", REG_DWORD, {0, 1, 0, 0}, true, {}, {}},
        ValueCase{"text 1", L"ProxyEnable", REG_SZ, wide_bytes(std::wstring_view(L"1", 2)), false, {}, {}},
        ValueCase{"8-byte dword", L"ProxyEnable", REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false, {}, {}},
        ValueCase{"2-byte dword", L"ProxyEnable", REG_DWORD, {1, 0}, false, {}, {}},
        ValueCase{"big-endian 1", L"ProxyEnable", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, true, {}, {}},
        ValueCase{"qword 1", L"ProxyEnable", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false, {}, {}},
        ValueCase{"binary 1", L"ProxyEnable", REG_BINARY, {1, 0, 0, 0}, false, {}, {}},
        ValueCase{"type number 1000", L"ProxyEnable", 1000, {1, 0, 0, 0}, false, {}, {}},
        ValueCase{"server with its NUL", L"ProxyServer", REG_SZ, wide_bytes(std::wstring_view(L"127.0.0.1:7890", 15)),
                  false, "127.0.0.1:7890", {}},
        ValueCase{"server without NUL", L"ProxyServer", REG_SZ, wide_bytes(L"127.0.0.1:7890"), false,
                  "127.0.0.1:7890", {}},
        ValueCase{"server with two trailing NULs", L"ProxyServer", REG_SZ,
                  wide_bytes(std::wstring_view(L"127.0.0.1:7890\0\0", 16)), false, "127.0.0.1:7890", {}},
        ValueCase{"server of only NULs", L"ProxyServer", REG_SZ, wide_bytes(std::wstring_view(L"\0\0\0", 3)), false,
                  {}, {}},
        ValueCase{"empty server", L"ProxyServer", REG_SZ, {}, false, {}, {}},
        ValueCase{"server with an odd byte", L"ProxyServer", REG_SZ, wide_bytes(L"a:1") + Bytes{0x41}, false, "a:1",
                  {}},
        ValueCase{"multi-string server", L"ProxyServer", REG_MULTI_SZ,
                  wide_bytes(std::wstring_view(L"a:1\0b:2\0\0", 9)), false, "a:1\nb:2", {}},
        ValueCase{"expandable server kept as is", L"ProxyServer", REG_EXPAND_SZ,
                  wide_bytes(std::wstring_view(L"%TEMP%:1", 9)), false, "%TEMP%:1", {}},
        ValueCase{"server stored as binary", L"ProxyServer", REG_BINARY, wide_bytes(L"a:1"), false, {}, {}},
        ValueCase{"server stored as dword", L"ProxyServer", REG_DWORD, {1, 0, 0, 0}, false, {}, {}},
        ValueCase{"server with a lone surrogate", L"ProxyServer", REG_SZ, wide_bytes(L"a\xD800:1"), false,
                  "a\uFFFD:1", {}},
        ValueCase{"server over 2048 bytes", L"ProxyServer", REG_SZ, wide_bytes(win::to_wide(LONG_SERVER)), false,
                  LONG_SERVER, {}},
        ValueCase{"configuration script", L"AutoConfigURL", REG_SZ, wide_bytes(std::wstring_view(L"http://w/p", 11)),
                  false, {}, "http://w/p"},
        ValueCase{"empty configuration script", L"AutoConfigURL", REG_SZ, wide_bytes(std::wstring_view(L"", 1)),
                  false, {}, {}}));

TEST_F(UserSettings, RawValueOver2048BytesIsReadCompletely) {
  const Bytes big(5000, 0x5A);
  put(L"Blob", REG_BINARY, big);
  HKEY key = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_USERS, key_path.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  const win::UniqueKey owner(key);
  const auto raw = read_raw_value(key, L"Blob");
  ASSERT_TRUE(raw) << message(raw.failure());
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(raw->bytes, big);
  EXPECT_EQ(error_code(read_raw_value(key, L"Missing")), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  put(L"Odd", 12, {1});
  EXPECT_EQ(error_code(read_raw_value(key, L"Odd")), 222u);
}

TEST_F(UserSettings, MissingKeyIsAReadError) {
  auto read = read_proxy_snapshot(sid + "\\Nobody");
  ASSERT_FALSE(read);
  EXPECT_EQ(error_code(read), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(message(read.failure()), lumenwick::os_error(ERROR_FILE_NOT_FOUND).text);
}

// What ProxyEnable holds before the switch-off. The cases differ in type, because the write has to
// replace the type as well as the data.
struct DisableCase {
  const char* name;
  StoredValue before;
};
void PrintTo(const DisableCase& c, std::ostream* os) { *os << c.name; }

class DisableUserProxy : public UserSettings, public ::testing::WithParamInterface<DisableCase> {};

TEST_P(DisableUserProxy, WritesDwordZeroAndLeavesTheAddress) {
  const StoredValue server{REG_SZ, wide_bytes(std::wstring_view(L"127.0.0.1:7890", 15))};
  const StoredValue script{REG_SZ, wide_bytes(std::wstring_view(L"http://w/p", 11))};
  put(L"ProxyEnable", GetParam().before.type, GetParam().before.bytes);
  put(L"ProxyServer", server.type, server.bytes);
  put(L"AutoConfigURL", script.type, script.bytes);

  EXPECT_TRUE(disable_user_proxy(sid));
  EXPECT_EQ(stored(L"ProxyEnable"), (StoredValue{REG_DWORD, {0, 0, 0, 0}}));
  EXPECT_EQ(stored(L"ProxyServer"), server);
  EXPECT_EQ(stored(L"AutoConfigURL"), script);
}

INSTANTIATE_TEST_SUITE_P(Registry, DisableUserProxy,
                         ::testing::Values(DisableCase{"dword", {REG_DWORD, {1, 0, 0, 0}}},
                                           DisableCase{"big-endian", {REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}}},
                                           DisableCase{"text", {REG_SZ, wide_bytes(std::wstring_view(L"1", 2))}}));

TEST_F(UserSettings, DisableCreatesProxyEnableWhenMissing) {
  EXPECT_TRUE(disable_user_proxy(sid));
  EXPECT_EQ(stored(L"ProxyEnable"), (StoredValue{REG_DWORD, {0, 0, 0, 0}}));
}

TEST_F(UserSettings, DisableOnAMissingKeyFailsAndCreatesNothing) {
  const auto done = disable_user_proxy(sid + "\\Nobody");
  ASSERT_FALSE(done);
  EXPECT_EQ(error_code(done), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  HKEY key = nullptr;
  EXPECT_EQ(::RegOpenKeyExW(HKEY_USERS, user_settings_path(sid + "\\Nobody").c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(UserSettings, WriteRefusedByTheKeysDaclGivesError5) {
  put(L"ProxyEnable", REG_DWORD, {1, 0, 0, 0});
  HKEY raw = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_USERS, key_path.c_str(), 0, WRITE_DAC | READ_CONTROL, &raw), ERROR_SUCCESS);
  const win::UniqueKey key(raw);  // keeps WRITE_DAC to put the DACL back
  auto set_dacl = [&](const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
    const win::UniqueLocal owner(sd);
    ASSERT_EQ(::RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
  };
  set_dacl(L"D:P(A;;KR;;;WD)");  // read only, for everyone

  const auto done = disable_user_proxy(sid);
  set_dacl(L"D:P(A;;KA;;;WD)");
  ASSERT_FALSE(done);
  EXPECT_EQ(error_code(done), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  const std::string text = message(done.failure());
  EXPECT_EQ(text, lumenwick::os_error(ERROR_ACCESS_DENIED).text);
  EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
  EXPECT_EQ(stored(L"ProxyEnable"), (StoredValue{REG_DWORD, {1, 0, 0, 0}}));
  // Reading still works under the same DACL.
  set_dacl(L"D:P(A;;KR;;;WD)");
  EXPECT_TRUE(snapshot().proxy_enabled);
  set_dacl(L"D:P(A;;KA;;;WD)");
}

TEST(ConsoleUserSid, IsTheConsoleUsersSidTextEveryTime) {
  const auto first = console_user_sid();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "S-1-5-21-0-0-0-1000");  // Wine's console user: the desktop user of the prefix
  // Guards against a length that counts the terminator, which would leave a NUL inside the string
  // and spoil paths built from it.
  EXPECT_EQ(first->find('\0'), std::string::npos);
  EXPECT_EQ(console_user_sid(), first);
  HKEY hive = nullptr;
  // The SID must name a loaded hive, since the settings path is resolved under HKEY_USERS.
  EXPECT_EQ(::RegOpenKeyExW(HKEY_USERS, win::to_wide(*first).c_str(), 0, KEY_READ, &hive), ERROR_SUCCESS);
  if (hive != nullptr) ::RegCloseKey(hive);
}

}  // namespace
}  // namespace lumenwick::watchdog
