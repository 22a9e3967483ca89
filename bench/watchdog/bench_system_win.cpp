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
#include "watchdog/session_win.hpp"
#include "watchdog/watchdog_win.hpp"

namespace lumenwick::watchdog::bench {
namespace {

std::string own_sid() {
  HANDLE raw = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw);
  const win::UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  ::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
  const win::UniqueLocal owner(text);
  return win::to_utf8(text);
}

// The system host, but the user it finds at the console is the bench's test subkey.
class BenchHost final : public WatchdogHost {
 public:
  BenchHost(WatchdogWiring wiring, std::string sid) : inner_(std::move(wiring)), sid_(std::move(sid)) {}
  std::optional<std::string> console_user_sid() override {
    (void)inner_.console_user_sid();  // its cost is part of every assessment
    return sid_;
  }
  LockProbe probe_app_alive_lock(const std::string& sid) override { return inner_.probe_app_alive_lock(sid); }
  std::optional<OwnerMarker> read_owner_marker() override { return inner_.read_owner_marker(); }
  void delete_owner_marker(const std::string&) override {}
  std::variant<ProxySnapshot, OsError> read_proxy_snapshot(const std::string& sid) override {
    return inner_.read_proxy_snapshot(sid);
  }
  std::optional<OsError> disable_user_proxy(const std::string&) override { return std::nullopt; }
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
};

void create_path(const std::wstring& dir) {
  for (std::size_t cut = dir.find(L'\\', 3); cut != std::wstring::npos; cut = dir.find(L'\\', cut + 1))
    ::CreateDirectoryW(dir.substr(0, cut).c_str(), nullptr);
  ::CreateDirectoryW(dir.c_str(), nullptr);
}

void put_dword(const std::wstring& path, const wchar_t* name, DWORD value) {
  HKEY key = nullptr;
  ::RegCreateKeyExW(HKEY_USERS, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  ::RegCloseKey(key);
}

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
  const std::wstring program_data = std::wstring(temp) + L"lumenwick-bench-" + std::to_wstring(::GetCurrentProcessId());
  ::CreateDirectoryW(program_data.c_str(), nullptr);
  ::SetEnvironmentVariableW(L"ProgramData", program_data.c_str());
  const std::wstring data = program_data + L"\\Lumenwick";

  const std::string test_root = own_sid() + "\\Software\\LumenwickBench";
  const std::string sid = test_root;
  const std::wstring settings = user_settings_path(sid);
  const std::wstring lock_dir = data + L"\\sessions\\" + win::to_wide(sid);
  create_path(lock_dir);
  const std::wstring lock_path = lock_dir + L"\\app_alive.lock";

  // A port nobody listens on: the probe is refused at once.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor spare(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::uint16_t port = spare.local_endpoint().port();
  spare.close();
  const std::string proxy = "127.0.0.1:" + std::to_string(port);
  put_dword(settings, L"ProxyEnable", 1);
  put_text(settings, L"ProxyServer", proxy);
  const nlohmann::json marker = {{"schema_version", 2}, {"host", "127.0.0.1"}, {"port", port}, {"pid", 4242},
                                 {"proxy_server", proxy}, {"set_at", format_timestamp(1714557600000)}};
  const std::wstring marker_path = data + L"\\proxy_owner.json";
  {
    const std::string text = marker.dump();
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
  const double file_us = per_call_us(rounds, [&] {
    const win::UniqueHandle f(::CreateFileW(marker_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  });

  boost::asio::thread_pool pool(1);
  BenchHost host(WatchdogWiring{[] { return false; }, pool.get_executor()}, sid);
  WatchdogState state;
  const Observation observed{4242, proxy, "127.0.0.1", port, host.now()};
  auto renew = [&] { state.observations.put(sid, Observation{observed.pid, proxy, "127.0.0.1", port, host.now()}); };

  std::printf("watchdog assessment, real registry and files, %d rounds each\n", rounds);
  std::printf("reference: bare registry read %.2f us, bare file open %.2f us\n", registry_us, file_us);
  print_header("registry us");
  {
    // The client holds its lock: the probe meets a sharing violation; the marker is read and logged.
    const win::UniqueHandle held(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    print_row("client alive (gui-alive)", per_assessment_us(host, state, Trigger::Periodic, rounds, "gui-alive"),
              registry_us);
  }
  ::DeleteFileW(lock_path.c_str());
  state.observations.remove(sid);
  print_row("nothing observed (no-prior-observation-or-stale)",
            per_assessment_us(host, state, Trigger::Periodic, rounds, "no-prior-observation-or-stale"), registry_us);
  print_row("residue, dead port (Pending)",
            per_assessment_us(host, state, Trigger::Periodic, rounds, "Pending", renew), registry_us);
  put_dword(settings, L"ProxyEnable", 0);
  print_row("proxy off (ProxyEnable=0)",
            per_assessment_us(host, state, Trigger::Periodic, rounds, "ProxyEnable=0", renew), registry_us);

  ::RegDeleteTreeW(HKEY_USERS, win::to_wide(test_root).c_str());
  pool.join();
}
