// Plays the desktop client for tests: holds "sessions\<SID>\app_alive.lock" open in the
// data directory, writes a schema-2 "proxy_owner.json", points the user's proxy at
// 127.0.0.1:<port> and optionally listens there. Prints "ready" and runs until killed.
//
// standin_client DATA_DIR [--port N] [--share none|all] [--listen] [--host H]
//                [--proxy TEXT] [--schema N] [--sid SID] [--no-registry] [--no-marker]
//
// The data directory is an argument: under Wine a service sees ProgramData as
// C:\users\Public while console programs see C:\ProgramData.
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper_log/log_line.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"

namespace {

using lumenwick::win::to_utf8;
using lumenwick::win::to_wide;
using lumenwick::win::UniqueHandle;

// Settings for one run. The registry and marker steps are on unless switched off; listening is off
// unless asked for.
struct Options {
  std::wstring data_dir;
  int port = 7890;
  bool share_all = false;
  bool listen = false;
  bool registry = true;
  bool marker = true;
  int schema = 2;
  std::string host = "127.0.0.1";
  // Empty only while parse runs, so write_marker and set_proxy dereference it without a check.
  std::optional<std::string> proxy;
  std::optional<std::string> sid;
};

// Ends the process, so callers need no path for carrying on after a failure.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "standin_client: %s\n", what.c_str());
  std::exit(2);
}

Options parse(int argc, wchar_t** argv) {
  if (argc < 2) fail("usage: standin_client DATA_DIR [options]");
  Options o;
  o.data_dir = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::wstring arg = argv[i];
    // Advances the loop's own index, so the value is not read again as an option: with "--port" at
    // i = 2 it returns argv[3] and leaves i at 3, and the loop goes on at 4.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + to_utf8(arg));
      return to_utf8(argv[++i]);
    };
    if (arg == L"--port") o.port = std::stoi(value());
    else if (arg == L"--share") o.share_all = value() == "all";
    else if (arg == L"--listen") o.listen = true;
    else if (arg == L"--host") o.host = value();
    else if (arg == L"--proxy") o.proxy = value();
    else if (arg == L"--schema") o.schema = std::stoi(value());
    else if (arg == L"--sid") o.sid = value();
    else if (arg == L"--no-registry") o.registry = false;
    else if (arg == L"--no-marker") o.marker = false;
    else fail("unknown option " + to_utf8(arg));
  }
  if (!o.proxy) o.proxy = "127.0.0.1:" + std::to_string(o.port);
  return o;
}

std::string own_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) fail("OpenProcessToken");
  const UniqueHandle token(raw);
  // A SID varies in length, so the first query passes no buffer and is expected to fail, giving
  // just the size; the second one fills the buffer.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The SID pointer in TOKEN_USER points into this same buffer, which must therefore outlive the
  // conversion to text.
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) fail("GetTokenInformation");
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) fail("SID text");
  // The text was allocated by the system for the caller; this owner keeps it until the return
  // value has been built.
  const lumenwick::win::UniqueLocal owner(text);
  return to_utf8(text);
}

// The open handle is the lock, so the caller must keep it. Directories are made parent first,
// since CreateDirectoryW creates one level. Their results are ignored because they may already
// exist; a missing path shows up when the file is opened.
UniqueHandle hold_lock(const Options& o, const std::string& sid) {
  const std::wstring sessions = o.data_dir + L"\\sessions";
  const std::wstring user_dir = sessions + L"\\" + to_wide(sid);
  ::CreateDirectoryW(o.data_dir.c_str(), nullptr);
  ::CreateDirectoryW(sessions.c_str(), nullptr);
  ::CreateDirectoryW(user_dir.c_str(), nullptr);
  const std::wstring path = user_dir + L"\\app_alive.lock";
  // With 0, another open for reading, writing or deleting fails with a sharing violation while
  // this handle lives.
  const DWORD share = o.share_all ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0;
  UniqueHandle lock(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!lock) fail(message(lumenwick::win::last_os_error("cannot open the lock")));
  return lock;
}

void write_marker(const Options& o) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // --proxy changes just proxy_server; host and port keep their own values.
  const nlohmann::json marker = {{"schema_version", o.schema}, {"host", o.host},
                                 {"port", o.port},             {"pid", ::GetCurrentProcessId()},
                                 {"proxy_server", *o.proxy},   {"set_at", lumenwick::format_timestamp(now.count())}};
  const std::string text = marker.dump();
  const std::wstring path = o.data_dir + L"\\proxy_owner.json";
  // CREATE_ALWAYS empties an earlier marker, so a shorter text leaves no old tail behind.
  const UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (!file || !::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
    fail(message(lumenwick::win::last_os_error("cannot write the marker")));
}

// Writes to the hive of the account running this process; --sid does not redirect it.
void set_proxy(const Options& o) {
  HKEY raw = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                        nullptr, 0, KEY_SET_VALUE, nullptr, &raw, nullptr) != ERROR_SUCCESS)
    fail("cannot open Internet Settings");
  const lumenwick::win::UniqueKey key(raw);
  const DWORD on = 1;
  const std::wstring server = to_wide(*o.proxy);
  ::RegSetValueExW(key.get(), L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on), sizeof on);
  ::RegSetValueExW(key.get(), L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                   static_cast<DWORD>((server.size() + 1) * sizeof(wchar_t)));
}

// Accepts and drops connections, as a proxy listener that nobody uses.
void serve(int port) {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Has to be set before bind; it keeps other sockets from sharing the port.
  BOOL exclusive = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  // Done on the calling thread, so the port already takes connections when serve returns.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0)
    fail(message(lumenwick::win::last_os_error("cannot listen on port " + std::to_string(port))));
  // Captures the socket by value because the detached thread outlives this call.
  std::thread([listener] {
    for (;;) {
      const SOCKET peer = ::accept(listener, nullptr, nullptr);
      if (peer != INVALID_SOCKET) ::closesocket(peer);
    }
  }).detach();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const Options o = parse(argc, argv);
  const std::string sid = o.sid ? *o.sid : own_sid();
  // Held in a named variable until the process ends; a discarded result would release the lock at
  // once.
  const UniqueHandle lock = hold_lock(o, sid);
  // Comes before the proxy and marker steps, so a busy port ends the run with both untouched.
  if (o.listen) serve(o.port);
  if (o.registry) set_proxy(o);
  if (o.marker) write_marker(o);
  std::printf("ready pid=%lu sid=%s\n", ::GetCurrentProcessId(), sid.c_str());
  // Output to a pipe is buffered and the sleep below does not end, so without the flush a waiting
  // test would not see the line.
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
