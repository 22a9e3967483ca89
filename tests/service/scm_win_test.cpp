// The SCM side in-process: Wine's ControlService hides the handler's return
// value and never delivers Preshutdown, so the handler is called directly here.
#include "service/scm_win.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace lumenwick {
namespace {

TEST(ControlHandler, AnswersEachControlAndActsInOrder) {
  struct Case {
    DWORD control;
    DWORD expected_return;
    std::vector<std::string> expected_actions;
  } cases[] = {
      {SERVICE_CONTROL_STOP, NO_ERROR, {"stop-pending", "fire"}},
      // The pass runs to its end before Stop pending is reported.
      {SERVICE_CONTROL_PRESHUTDOWN, NO_ERROR, {"pass", "stop-pending", "fire"}},
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR, {}},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_SHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_NETBINDADD, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_POWEREVENT, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_TIMECHANGE, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {128, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {255, ERROR_CALL_NOT_IMPLEMENTED, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> actions;
    const ControlActions recorder{[&] { actions.push_back("stop-pending"); }, [&] { actions.push_back("fire"); },
                                  [&] { actions.push_back("pass"); }};
    EXPECT_EQ(handle_control(c.control, recorder), c.expected_return) << c.control;
    EXPECT_EQ(actions, c.expected_actions) << c.control;
  }
}

TEST(ControlHandler, SecondStopFiresNothing) {
  auto signal = std::make_shared<ShutdownSignal>();
  int fired = 0;
  signal->on_fire([&] { ++fired; });
  put_shutdown_sender(std::make_unique<ShutdownSender>(signal));
  // The real slot and report; no status handle is stored, so no report is made.
  const ControlActions real{&report_stop_pending, &fire_shutdown, [] {}};
  EXPECT_EQ(handle_control(SERVICE_CONTROL_STOP, real), NO_ERROR);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(handle_control(SERVICE_CONTROL_STOP, real), NO_ERROR);
  EXPECT_EQ(fired, 1);
}

TEST(ShutdownSlot, ReplacingTheSenderCompletesTheOldSignal) {
  auto first = std::make_shared<ShutdownSignal>();
  auto second = std::make_shared<ShutdownSignal>();
  bool first_done = false, second_done = false;
  first->on_fire([&] { first_done = true; });
  second->on_fire([&] { second_done = true; });
  put_shutdown_sender(std::make_unique<ShutdownSender>(first));
  put_shutdown_sender(std::make_unique<ShutdownSender>(second));
  EXPECT_TRUE(first_done);  // a dropped sender completes its signal
  EXPECT_FALSE(second_done);
  fire_shutdown();
  EXPECT_TRUE(second_done);
  // A reaction registered after firing runs at once.
  bool late = false;
  second->on_fire([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(StatusHandle, FirstStoreWins) {
  const auto a = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x1234);
  const auto b = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5678);
  store_status_handle(a);
  store_status_handle(b);
  EXPECT_EQ(status_handle(), a);
}

TEST(ScmLog, WaitsAtMost500msForABlockedWrite) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> wrote{false};
  };
  auto gate = std::make_shared<Gate>();
  const auto start = std::chrono::steady_clock::now();
  scm_log_with("[scm] blocked", [gate](std::string_view) {
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->open; });
    gate->wrote = true;
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(450));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  EXPECT_FALSE(gate->wrote);
  {
    std::lock_guard lock(gate->m);
    gate->open = true;
  }
  gate->cv.notify_all();
  // The left-behind write still completes on its own.
  for (int i = 0; i < 200 && !gate->wrote; ++i) ::Sleep(10);
  EXPECT_TRUE(gate->wrote);
}

TEST(ScmLog, ReturnsAsSoonAsTheWriteIsDone) {
  std::string written;
  const auto start = std::chrono::steady_clock::now();
  scm_log_with("[scm] quick", [&](std::string_view text) { written = text; });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_EQ(written, "[scm] quick");
}

TEST(ScmLog, AThrowingWriteCountsAsEnded) {
  const auto start = std::chrono::steady_clock::now();
  scm_log_with("[scm] x", [](std::string_view) { throw std::runtime_error("disk gone"); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

}  // namespace
}  // namespace lumenwick
