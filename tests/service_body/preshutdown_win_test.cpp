// Preshutdown through the service's real control handler. Wine never delivers
// the control, so the handler is called here as the dispatcher would call it.
#include <gtest/gtest.h>

#include <optional>

#include "win_support.hpp"
#include "service/scm_win.hpp"
#include "service_body/service_main_win.hpp"

namespace lumenwick {
namespace {

using watchdog::testing::get_value;
using watchdog::testing::StoredValue;

const std::wstring SETTINGS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The pass's 5 s budget is the deadline host's, tested on a fake clock.
TEST(Preshutdown, CleansARecordedProxyBeforeTheStopSteps) {
  (void)watchdog::testing::test_data_dir();  // points ProgramData at a private folder
  watchdog::testing::SavedValues saved{HKEY_CURRENT_USER, SETTINGS, {L"ProxyEnable", L"ProxyServer", L"AutoConfigURL"}};
  watchdog::testing::set_value(HKEY_CURRENT_USER, SETTINGS, L"AutoConfigURL", std::nullopt);
  watchdog::testing::StandinClient client(L"--port 47001");
  ASSERT_EQ(get_value(HKEY_CURRENT_USER, SETTINGS, L"ProxyEnable"), (StoredValue{REG_DWORD, {1, 0, 0, 0}}));

  // What the registry holds when the handler fires the shutdown signal.
  std::optional<StoredValue> at_fire;
  bool fired = false;
  auto signal = std::make_shared<ShutdownSignal>();
  signal->on_fire([&] {
    fired = true;
    at_fire = get_value(HKEY_CURRENT_USER, SETTINGS, L"ProxyEnable");
  });
  put_shutdown_sender(std::make_unique<ShutdownSender>(signal));

  EXPECT_EQ(service_control_handler(SERVICE_CONTROL_PRESHUTDOWN, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(fired);
  EXPECT_EQ(at_fire, (StoredValue{REG_DWORD, {0, 0, 0, 0}}));
  EXPECT_EQ(get_value(HKEY_CURRENT_USER, SETTINGS, L"ProxyServer"),
            (StoredValue{REG_SZ, watchdog::testing::wide_bytes(std::wstring(L"127.0.0.1:47001") + L'\0')}));
}

}  // namespace
}  // namespace lumenwick
