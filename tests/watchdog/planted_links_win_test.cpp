// Links a user could plant in the data directory, planted from Linux by plant_links.sh
// in one folder per case, each a data directory of its own. Under Wine a Unix link to a
// folder shows as a reparse point; one to a file shows no reparse bit and opens (and
// deletes) its target, so only its final path gives it away. What Wine cannot show
// (owners other than the prefix's user, junctions, SQOS levels) is decided on plain
// values in tests/platform/file_trust_test.cpp.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"
#include "watchdog/proxy_check_win.hpp"
#include "watchdog/watchdog_win.hpp"

namespace lumenwick::watchdog {
namespace {

namespace asio = boost::asio;

std::wstring env(const wchar_t* name) { return win::environment_variable(name).value_or(L""); }

std::string read_file(const std::wstring& path) {
  const win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ, win::SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string text;
  char chunk[4096];
  DWORD got = 0;
  while (file && ::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  return text;
}

class PlantedLinks : public ::testing::Test {
 protected:
  const std::wstring fixture = env(L"LUMENWICK_LINK_FIXTURE");
  const std::string sid = win::to_utf8(env(L"LUMENWICK_LINK_SID"));
  asio::thread_pool pool{1};

  void SetUp() override { ASSERT_FALSE(fixture.empty() || sid.empty()) << "run through plant_links.sh"; }

  // Makes the case's folder the data directory and returns that directory.
  std::wstring use(const wchar_t* name) {
    ::SetEnvironmentVariableW(L"ProgramData", (fixture + L"\\" + name).c_str());
    return data(name);
  }
  std::wstring data(const wchar_t* name) const { return fixture + L"\\" + name + L"\\Lumenwick"; }
  std::wstring lock_of(const wchar_t* name) const {
    return data(name) + L"\\sessions\\" + win::to_wide(sid) + L"\\app_alive.lock";
  }
  // Held open with no sharing, as the client holds its lock.
  static win::UniqueHandle hold(const std::wstring& path) {
    return win::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  }

  // One Periodic assessment by the system host; returns the verdict and the state.
  std::string assess_once(WatchdogState& state) {
    SystemHost host(WatchdogWiring{[] { return false; }, pool.get_executor()});
    asio::io_context io;
    std::string verdict;
    asio::co_spawn(io, assess(host, state, Trigger::Periodic), [&](std::exception_ptr e, Verdict v) {
      if (e) std::rethrow_exception(e);
      if (const auto* bail = std::get_if<Bail>(&v)) verdict = bail->reason;
      else verdict = std::holds_alternative<Pending>(v) ? "Pending" : "Cleanup";
    });
    io.run();
    return verdict;
  }
};

// The same fixture without links: what the cases below must not see.
TEST_F(PlantedLinks, PlainFilesAreSeen) {
  use(L"plain");
  const auto held = hold(lock_of(L"plain"));
  ASSERT_TRUE(held);
  WatchdogState state;
  EXPECT_EQ(assess_once(state), "gui-alive");
  EXPECT_TRUE(state.observations.find(sid).has_value());
}

TEST_F(PlantedLinks, LinkedFoldersGiveNoObservation) {
  for (const wchar_t* name : {L"user_link", L"sessions_link"}) {
    use(name);
    // The client's lock behind the link is held: followed, it would say "gui-alive".
    const auto held = hold(lock_of(L"elsewhere"));
    ASSERT_TRUE(held);
    EXPECT_EQ(probe_app_alive_lock(sid), LockProbe::Failed) << win::to_utf8(name);
    WatchdogState state;
    EXPECT_EQ(assess_once(state), "lock-probe-failed") << win::to_utf8(name);
    EXPECT_FALSE(state.observations.find(sid).has_value()) << win::to_utf8(name);
  }
}

TEST_F(PlantedLinks, ALinkedMarkerIsNeitherReadNorDeleted) {
  struct Case {
    const wchar_t* name;
    std::wstring target;
  };
  for (const Case& c : {Case{L"marker_link", data(L"elsewhere") + L"\\proxy_owner.json"},
                        Case{L"marker_to_log", data(L"marker_to_log") + L"\\helper.log"}}) {
    const std::wstring dir = use(c.name);
    const std::string before = read_file(c.target);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(read_owner_marker(), std::nullopt) << win::to_utf8(c.name);
    const auto held = hold(lock_of(c.name));
    WatchdogState state;
    EXPECT_EQ(assess_once(state), "gui-alive");
    EXPECT_FALSE(state.observations.find(sid).has_value()) << win::to_utf8(c.name);
    delete_owner_marker(sid);
    EXPECT_EQ(read_file(c.target), before) << win::to_utf8(c.name);
    EXPECT_NE(::GetFileAttributesW((dir + L"\\proxy_owner.json").c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

}  // namespace
}  // namespace lumenwick::watchdog
