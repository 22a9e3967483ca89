// The service's own recovery settings against Wine's real SCM, on a throwaway
// service that is never started.
#include "service/recovery_win.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/win/handle.hpp"

namespace lumenwick {
namespace {

class ThrowawayService : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ASSERT_TRUE(manager_) << ::GetLastError();
    service_.reset(::CreateServiceW(manager_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    L"C:\\windows\\system32\\cmd.exe", nullptr, nullptr, nullptr, nullptr,
                                    nullptr));
    ASSERT_TRUE(service_) << ::GetLastError();
  }
  void TearDown() override {
    if (service_) ::DeleteService(service_.get());
  }

  // The stored value of one SERVICE_CONFIG_* kind, as raw bytes.
  std::vector<BYTE> query(DWORD level) const {
    DWORD needed = 0;
    ::QueryServiceConfig2W(service_.get(), level, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    EXPECT_TRUE(::QueryServiceConfig2W(service_.get(), level, buffer.data(), needed, &needed)) << ::GetLastError();
    return buffer;
  }

  const std::wstring name_ = L"LumenwickRecoveryTest" + std::to_wstring(::GetCurrentProcessId());
  win::UniqueServiceHandle manager_;
  win::UniqueServiceHandle service_;
};

// Wine's SCM does not know SERVICE_CONFIG_FAILURE_ACTIONS_FLAG (Windows has it since
// Vista) and answers 124: that one failure, reported as such, is all it may give.
void expect_applied(const Result<void>& done) {
  if (!done) {
    EXPECT_EQ(message(done.failure()), "setting the failure actions flag failed: Invalid level. (os error 124)");
  }
}

TEST_F(ThrowawayService, GetsThePreshutdownTimeOut) {
  expect_applied(configure_recovery(name_.c_str()));
  const auto stored = query(SERVICE_CONFIG_PRESHUTDOWN_INFO);
  ASSERT_GE(stored.size(), sizeof(SERVICE_PRESHUTDOWN_INFO));
  EXPECT_EQ(reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(stored.data())->dwPreshutdownTimeout, 15000u);
}

// The flag is handed to the SCM: stored where the SCM knows it (Windows), refused
// as an unknown level where it does not (Wine), and then the one reported failure.
TEST_F(ThrowawayService, SetsTheFailureActionsFlag) {
  const auto done = configure_recovery(name_.c_str());
  expect_applied(done);
  SERVICE_FAILURE_ACTIONS_FLAG stored{};
  DWORD needed = 0;
  const bool read = ::QueryServiceConfig2W(service_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                           reinterpret_cast<BYTE*>(&stored), sizeof stored, &needed);
  const DWORD error = read ? 0 : ::GetLastError();
  if (read) {
    EXPECT_TRUE(done) << message(done.failure());
    EXPECT_TRUE(stored.fFailureActionsOnNonCrashFailures);
  } else {
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_LEVEL));
    EXPECT_FALSE(done) << "the SCM does not know the flag, yet setting it was not reported";
  }
}

TEST(Recovery, AMissingServiceIsAReportedFailure) {
  const auto done = configure_recovery(L"LumenwickNoSuchService");
  ASSERT_FALSE(done);
  const std::string text = message(done.failure());
  EXPECT_EQ(text.rfind("OpenServiceW failed: ", 0), 0u) << text;
  EXPECT_NE(text.find("(os error 1060)"), std::string::npos) << text;
}

// Wine accepts failure actions, stores none and cannot query them (124), so what
// the SCM is handed is checked here instead of read back.
// The actions also follow a Stopped report with a non-zero Win32 exit code: a
// failed body (a bind failure) reports 1066 with service-specific 1, which the
// end-to-end bind-failure check reads back from the SCM; a normal stop reports 0.
TEST(Recovery, FailureActionsAlsoFollowAStopWithAnError) {
  EXPECT_TRUE(recovery_failure_actions_flag().fFailureActionsOnNonCrashFailures);
}

TEST(Recovery, RestartsAfter5s5s60sAndForgetsFailuresAfterADay) {
  const SERVICE_FAILURE_ACTIONSW info = recovery_failure_actions();
  EXPECT_EQ(info.dwResetPeriod, 86400u);
  EXPECT_EQ(info.lpRebootMsg, nullptr);
  EXPECT_EQ(info.lpCommand, nullptr);
  ASSERT_EQ(info.cActions, 3u);
  const std::pair<SC_ACTION_TYPE, DWORD> expected[] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  for (DWORD i = 0; i < info.cActions; ++i) {
    EXPECT_EQ(info.lpsaActions[i].Type, expected[i].first) << i;
    EXPECT_EQ(info.lpsaActions[i].Delay, expected[i].second) << i;
  }
}

// Wine's SCM stores the image path as given: an unquoted one is quoted once, then left.
TEST_F(ThrowawayService, AnUnquotedImagePathIsQuotedOnce) {
  const std::wstring program = L"C:\\Program Files\\Lumenwick Test\\lumenwick_helper.exe";
  ASSERT_TRUE(::ChangeServiceConfigW(service_.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     program.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  const auto first = quote_image_path(name_.c_str(), program);
  ASSERT_TRUE(first) << message(first.failure());
  EXPECT_EQ(first->action, ImagePathAction::quoted);
  EXPECT_EQ(first->registered, L"\"" + program + L"\"");
  DWORD size = 0;
  ::QueryServiceConfigW(service_.get(), nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(::QueryServiceConfigW(service_.get(), config, size, &size));
  EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"" + program + L"\"");
  const auto again = quote_image_path(name_.c_str(), program);
  ASSERT_TRUE(again) << message(again.failure());
  EXPECT_EQ(again->action, ImagePathAction::left_as_it_is);
}

}  // namespace
}  // namespace lumenwick
