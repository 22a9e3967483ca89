// The watchdog on the real machine under Wine, in-process: the system host against the
// stand-in client, the user's real Internet Settings (put back afterwards) and the
// helper log in a private data directory. The Preshutdown control is never delivered
// by Wine, so the pass is called here directly.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <regex>

#include "watchdog/session_win.hpp"
#include "watchdog/watchdog_win.hpp"
#include "win_support.hpp"

namespace lumenwick::watchdog {
namespace {

namespace asio = boost::asio;
using testing::get_value;
using testing::StandinClient;
using testing::StoredValue;

const std::wstring SETTINGS = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Port 0 lets the system choose a port. The acceptor closes on return, which leaves the number for
// the client to listen on.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

// Member order matters here: the data directory is redirected first, the registry values are saved
// before SetUp changes one, and the pool exists before the wiring takes its executor.
class SystemWatchdog : public ::testing::Test {
 protected:
  const std::wstring& data = testing::test_data_dir();
  testing::SavedValues saved{HKEY_CURRENT_USER, SETTINGS, {L"ProxyEnable", L"ProxyServer", L"AutoConfigURL"}};
  const std::uint16_t port = free_port();
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  asio::thread_pool pool{1};
  // Read through the lambda in wiring at each check, so a test can change the answer between two
  // assessments.
  bool core = false;
  WatchdogWiring wiring{[this] { return core; }, pool.get_executor()};

  // Removes any configuration script so that the tests start from the same settings; saved puts it
  // back.
  void SetUp() override { testing::set_value(HKEY_CURRENT_USER, SETTINGS, L"AutoConfigURL", std::nullopt); }

  std::wstring client_args() const { return L"--port " + std::to_wstring(port); }

  // Drives one coroutine to its end on a private context. run() returns once no work is left, and
  // an exception from the coroutine leaves through it into the test.
  template <typename T>
  T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    io.run();
    return std::move(*result);
  }
  // Reduces a verdict to text for comparison: a Bail gives its reason, and what is neither Pending
  // nor Bail is Cleanup.
  std::string assess_once(SystemHost& host, WatchdogState& state) {
    const Verdict v = run(assess(host, state, Trigger::Periodic));
    if (std::holds_alternative<Pending>(v)) return "Pending";
    if (const auto* bail = std::get_if<Bail>(&v)) return std::string(bail->reason);
    return "Cleanup";
  }
  std::optional<StoredValue> user_value(const wchar_t* name) { return get_value(HKEY_CURRENT_USER, SETTINGS, name); }
  std::string helper_log() { return testing::read_file(data + L"\\helper.log"); }
};

// The pass's 5 s budget is the deadline host's, tested on a fake clock; a wall
// clock here would only measure how loaded the machine is.
TEST_F(SystemWatchdog, PreShutdownPassSwitchesOffARunningClientsProxy) {
  StandinClient client(client_args());
  const std::string pid = std::to_string(client.pid());
  const auto server_before = user_value(L"ProxyServer");
  ASSERT_EQ(user_value(L"ProxyEnable"), (StoredValue{REG_DWORD, {1, 0, 0, 0}}));

  asio::io_context io;  // as the control handler does: private and single-threaded
  asio::co_spawn(io, pre_shutdown_pass(wiring), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();

  EXPECT_EQ(user_value(L"ProxyEnable"), (StoredValue{REG_DWORD, {0, 0, 0, 0}}));
  EXPECT_EQ(user_value(L"ProxyServer"), server_before);
  EXPECT_FALSE(testing::file_exists(data + L"\\proxy_owner.json"));
  const std::string log = helper_log();
  EXPECT_NE(log.find("\t[watchdog] observed alive: sid=" + *console_user_sid() + " pid=" + pid + " proxy=" + proxy +
                     "\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\t\\[watchdog\\] cleaned ProxyEnable=0 \\(direct\\): observed alive [0-9]+ms ago pid=" + pid + "\n")))
      << log;
}

// One host and one state run through all the steps, and each step builds on what the previous one
// left, so they cannot be reordered.
TEST_F(SystemWatchdog, AssessmentsAgainstTheRealMachine) {
  SystemHost host(wiring);
  WatchdogState state;
  const std::string sid = *console_user_sid();
  {
    StandinClient client(client_args());
    // Seeing the client alive also records its pid under the user's SID. The later Pending depends
    // on that observation.
    EXPECT_EQ(assess_once(host, state), "gui-alive");
    ASSERT_TRUE(state.observations.find(sid).has_value());
    EXPECT_EQ(state.observations.find(sid)->pid, client.pid());
  }
  // The client is gone and nothing serves its port.
  EXPECT_EQ(assess_once(host, state), "Pending");
  ASSERT_TRUE(state.pending.get().has_value());
  EXPECT_EQ(state.pending.get()->proxy_server, proxy);

  {
    asio::io_context io;
    // The test itself listens on the dead client's port, so the port is served but not by the
    // client.
    asio::ip::tcp::acceptor squatter(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    core = true;
    // With the port taken in both steps, the core check decides: a running core is reported first,
    // and without one the listener counts as alien.
    EXPECT_EQ(assess_once(host, state), "orphan-core-alive");
    core = false;
    EXPECT_EQ(assess_once(host, state), "alien-owner-on-same-port");
  }
  // The port is free again, as it was when the result was Pending, but after the alien listener
  // the old observation no longer counts.
  EXPECT_EQ(assess_once(host, state), "no-prior-observation-or-stale");

  {
    // A second client creates a fresh observation, so that the last check has something to see
    // removed.
    StandinClient client(client_args());
    EXPECT_EQ(assess_once(host, state), "gui-alive");
  }
  testing::set_value(HKEY_CURRENT_USER, SETTINGS, L"ProxyEnable", StoredValue{REG_DWORD, {0, 0, 0, 0}});
  EXPECT_EQ(assess_once(host, state), "ProxyEnable=0");
  // A proxy found switched off also makes the watchdog forget the observation.
  EXPECT_FALSE(state.observations.find(sid).has_value());
}

// With no check supplied the core is taken to be running, which is the answer that makes an
// assessment bail out rather than clean up.
TEST_F(SystemWatchdog, EmptyCoreCheckCountsAsRunning) {
  SystemHost host(WatchdogWiring{nullptr, pool.get_executor()});
  EXPECT_TRUE(host.core_running());
}

}  // namespace
}  // namespace lumenwick::watchdog
