// One assessment's cost on the real machine (under Wine: the real registry, files,
// sockets and helper log), per path through the assessment, against a bare registry
// read and a bare file open measured in the same run. The user's settings are a
// test subkey of the user's own hive; the data directory is a temporary folder.
#include <windows.h>
#include <sddl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "bench_host.hpp"
#include "helper_log/log_line.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"
#include "watchdog/proxy_check_win.hpp"
#include "watchdog/session_win.hpp"
#include "watchdog/watchdog_win.hpp"

namespace lumenwick::watchdog::bench {
namespace {

// The text SID of the user running the bench. It names the lock directory, roots the test subkey
// and serves as the real owner of the files.
std::string own_sid() {
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
  const win::UniqueHandle token(raw);
  // The first query has no buffer, so it only reports the size needed; the second fills a buffer
  // of that size. The SID inside TOKEN_USER points into this buffer, which must therefore live
  // until the conversion to text is done.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  ::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  // The conversion allocates the text with LocalAlloc, so it is owned here and released after the
  // UTF-8 copy is made.
  const win::UniqueLocal owner(text);
  return win::to_utf8(text);
}

// The system host, but the user it finds at the console is the bench's test subkey;
// that user's files are those of the real user `files_sid`, who owns them.
class BenchHost final : public WatchdogHost {
 public:
  BenchHost(WatchdogWiring wiring, std::string sid, std::string files_sid)
      : inner_(std::move(wiring)), sid_(std::move(sid)), files_sid_(std::move(files_sid)) {}
  std::optional<std::string> console_user_sid() override {
    (void)inner_.console_user_sid();  // its cost is part of every assessment
    return sid_;
  }
  LockProbe probe_app_alive_lock(const std::string&) override { return inner_.probe_app_alive_lock(files_sid_); }
  std::optional<OwnerMarker> read_owner_marker() override {
    auto marker = inner_.read_owner_marker();
    if (marker && marker->owner_sid == files_sid_) marker->owner_sid = sid_;
    return marker;
  }
  void delete_owner_marker(const std::string&) override {}
  Result<ProxySnapshot> read_proxy_snapshot(const std::string& sid) override {
    return inner_.read_proxy_snapshot(sid);
  }
  Result<void> disable_user_proxy(const std::string&) override { return {}; }
  boost::asio::awaitable<bool> port_accepts(std::vector<ProxyEndpoint> endpoints, milliseconds limit) override {
    return inner_.port_accepts(std::move(endpoints), limit);
  }
  bool core_running() override { return inner_.core_running(); }
  MonoTime now() override { return inner_.now(); }
  std::int64_t unix_now_ms() override { return inner_.unix_now_ms(); }
  boost::asio::awaitable<void> sleep_for(milliseconds d) override { return inner_.sleep_for(d); }
  void log(std::string_view message) override { inner_.log(message); }

 private:
  SystemHost inner_;
  std::string sid_;
  std::string files_sid_;
};

// A port nobody listens on: a connection there is refused at once.
std::uint16_t closed_port(boost::asio::io_context& io) {
  // Port 0 lets the system choose a free port. The acceptor closes on return, which leaves that
  // number without a listener.
  boost::asio::ip::tcp::acceptor spare(io, {boost::asio::ip::address_v4::loopback(), 0});
  return spare.local_endpoint().port();
}

void create_path(const std::wstring& dir) {
  // The search starts at index 3 to step over a drive root such as "C:\". For "C:\a\b" the loop
  // creates "C:\a" and the last call "C:\a\b"; a directory that already exists just makes its call
  // fail, and the result is not needed.
  for (std::size_t cut = dir.find(L'\\', 3); cut != std::wstring::npos; cut = dir.find(L'\\', cut + 1))
    ::CreateDirectoryW(dir.substr(0, cut).c_str(), nullptr);
  ::CreateDirectoryW(dir.c_str(), nullptr);
}

// Creating the key also creates missing parent keys, so the first call builds the whole test
// subkey; later calls open it and replace the value.
void put_dword(const std::wstring& path, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ::RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  ::RegCloseKey(key);
}

// The size of a REG_SZ value is in bytes and includes the final null: 14 characters take (14 + 1)
// * 2 = 30 bytes.
void put_text(const std::wstring& path, const wchar_t* name, const std::string& text) {
  const std::wstring wide = win::to_wide(text);
  HKEY key = nullptr;
  ::RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
  ::RegCloseKey(key);
}

}  // namespace
}  // namespace lumenwick::watchdog::bench

int main(int argc, char** argv) {
  using namespace lumenwick;
  using namespace lumenwick::watchdog;
  using namespace lumenwick::watchdog::bench;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;

  // As in the service: no standard error, so log lines go to the helper log only.
  ::SetStdHandle(STD_ERROR_HANDLE, nullptr);
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  // The process id keeps runs at the same time in separate folders. ProgramData is changed for
  // this process only, and before the host is built or the lock is probed.
  const std::wstring program_data = std::wstring(temp) + L"lumenwick-bench-" + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(program_data.c_str(), nullptr);
  ::SetEnvironmentVariableW(L"ProgramData", program_data.c_str());
  const std::wstring data = program_data + L"\\Lumenwick";

  // Below HKEY_USERS this path is a subkey of the user's own hive. Used as the SID, it puts the
  // settings written here under the test root, which is deleted as one tree at the end.
  const std::string test_root = own_sid() + "\\Software\\LumenwickBench";
  const std::string sid = test_root;
  const std::wstring settings = user_settings_path(sid);
  const std::wstring lock_dir = data + L"\\sessions\\" + win::to_wide(own_sid());
  // This also creates the data directory itself, which the marker file below needs.
  create_path(lock_dir);
  const std::wstring lock_path = lock_dir + L"\\app_alive.lock";

  boost::asio::io_context io;
  // One dead port goes into the registry, the marker and the observation, so the three agree.
  const std::uint16_t port = closed_port(io);
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  put_dword(settings, L"ProxyEnable", 1);
  put_text(settings, L"ProxyServer", proxy);
  const nlohmann::json marker = {{"schema_version", 2}, {"host", "127.0.0.1"}, {"port", port}, {"pid", 4242},
                                 {"proxy_server", proxy}, {"set_at", format_timestamp(1714557600000)}};
  const std::wstring marker_path = data + L"\\proxy_owner.json";
  {
    const std::string text = marker.dump();
    // Share mode 0 refuses other opens while this handle lives. The enclosing block closes it
    // before the marker is opened for reading below.
    const win::UniqueHandle f(
        ::CreateFileW(marker_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    ::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }

  const double registry_us = per_call_us(rounds, [&] {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_USERS, settings.c_str(), 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      DWORD value = 0;
      DWORD size = sizeof value;
      ::RegQueryValueExW(key, L"ProxyEnable", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
      ::RegCloseKey(key);
    }
  });
  // The handle closes at the end of each call, so open and close are both timed.
  const double file_us = per_call_us(rounds, [&] {
    const win::UniqueHandle f(::CreateFileW(marker_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  });

  // The lock probe with every component verified, against a bare probe by full path.
  win::UniqueHandle(::CreateFileW(lock_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr)).reset();  // there, and held by nobody
  // The open asks for exclusive use, so each call must close its handle before the next. The file
  // exists and is free for both probes, which makes their times comparable.
  const double bare_probe_us = per_call_us(rounds, [&] {
    if (::GetFileAttributesW(lock_path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    const win::UniqueHandle f(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  });
  const std::string files_sid = own_sid();
  const double verified_probe_us = per_call_us(rounds, [&] { (void)probe_app_alive_lock(files_sid); });
  std::printf("lock probe: verified %.2f us, bare by path %.2f us: %.3fx\n", verified_probe_us, bare_probe_us,
              verified_probe_us / bare_probe_us);

  // The single thread whose executor is given to the system host; it is joined at the end of main.
  boost::asio::thread_pool pool(1);
  BenchHost host(WatchdogWiring{[] { return false; }, pool.get_executor()}, sid, own_sid());
  WatchdogState state;
  const Observation observed{4242, proxy, "127.0.0.1", port, host.now()};
  // The real clock moves on during a run, so each renewal stamps the present time instead of
  // reusing the stamp in `observed`. It runs before each round, outside the timed part.
  auto renew = [&] { state.observations.put(sid, Observation{observed.pid, proxy, "127.0.0.1", port, host.now()}); };

  std::printf("watchdog assessment, real registry and files, %d rounds each\n", rounds);
  std::printf("reference: bare registry read %.2f us, bare file open %.2f us\n", registry_us, file_us);
  print_header("registry us");
  {
    // The client holds its lock: the probe meets a sharing violation; the marker is read and logged.
    const win::UniqueHandle held(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Measured while `held` is in scope. The lock file can be deleted only after that block has
    // closed the handle, which does not share deletion.
    print_row("client alive (gui-alive)", per_assessment_us(host, state, Trigger::Periodic, rounds, "gui-alive"),
              registry_us);
  }
  ::DeleteFileW(lock_path.c_str());
  // Clears whatever the previous case may have left for this user, since the next one must start
  // with no observation.
  state.observations.remove(sid);
  print_row("nothing observed (no-prior-observation-or-stale)",
            per_assessment_us(host, state, Trigger::Periodic, rounds, "no-prior-observation-or-stale"), registry_us);
  print_row("residue, dead port (Pending)",
            per_assessment_us(host, state, Trigger::Periodic, rounds, "Pending", renew), registry_us);
  {
    // The port probe alone: the client's endpoint, against it and two more the registry
    // names (one a name to resolve, one IPv6), all dead, tried at once in one budget.
    const std::string three = "http=" + proxy + ";https=localhost:" + std::to_string(closed_port(io)) +
                              ";socks=[::1]:" + std::to_string(closed_port(io));
    // Registry and observation get the same text, so they still match when the number of endpoints
    // changes. `renew` would not do here: it always stores the single-endpoint text.
    const auto probe_times = [&](const std::string& text) {
      put_text(settings, L"ProxyServer", text);
      return per_assessment_times(host, state, Trigger::Periodic, rounds, "Pending", [&] {
        state.observations.put(sid, Observation{observed.pid, text, "127.0.0.1", port, host.now()});
      });
    };
    const AssessmentTimes one_endpoint = probe_times(proxy);
    const AssessmentTimes three_endpoints = probe_times(three);
    print_row("residue, 1 probe endpoint (Pending)", one_endpoint.mean_us, registry_us);
    print_row("residue, 3 probe endpoints (Pending)", three_endpoints.mean_us, registry_us);
    // The limit is in milliseconds and the times in microseconds, hence the factor 1000. The
    // slowest whole assessment is compared, not the probe alone, so "inside" covers the other
    // steps too.
    std::printf("3 endpoints against 1: %.3fx; slowest assessment %.0f us and %.0f us, budget %lld us: %s\n",
                three_endpoints.mean_us / one_endpoint.mean_us, one_endpoint.max_us, three_endpoints.max_us,
                static_cast<long long>(PORT_PROBE_LIMIT.count()) * 1000,
                std::max(one_endpoint.max_us, three_endpoints.max_us) < PORT_PROBE_LIMIT.count() * 1000.0 ? "inside"
                                                                                                         : "OVER");
    // Puts back the text that `renew` stores, so registry and observation agree again for the last
    // case.
    put_text(settings, L"ProxyServer", proxy);
  }
  // Comes last because the cases before it need the proxy switched on.
  put_dword(settings, L"ProxyEnable", 0);
  print_row("proxy off (ProxyEnable=0)",
            per_assessment_us(host, state, Trigger::Periodic, rounds, "ProxyEnable=0", renew), registry_us);

  ::RegDeleteTreeW(HKEY_USERS, win::to_wide(test_root).c_str());
  pool.join();
}
