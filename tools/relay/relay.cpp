// A Windows program of the prefix that forwards every connection it accepts on
// 127.0.0.1:LISTEN_PORT to 127.0.0.1:TARGET_PORT (default 47992), byte for byte
// both ways: the service finds this process as the connection's owner, where a
// Linux client (curl) is not found at all. Prints "listening on 127.0.0.1:N"
// once it accepts, then runs until killed.
//
// relay LISTEN_PORT [--target PORT] [--restricted]
//
// --restricted: runs the relay as a child whose token has the Administrators
// group deny-only (CreateRestrictedToken), and waits for it.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "forwarding.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"

namespace {

using lumenwick::win::UniqueHandle;

// Connections forwarded at once; a further one is closed at once.
constexpr int MAX_PAIRS = 64;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay: %s (error %lu)\n", what.c_str(), ::GetLastError());
  std::exit(2);
}

struct Options {
  unsigned short listen_port = 0;
  unsigned short target_port = 47992;
  bool restricted = false;
};

unsigned short port_of(const wchar_t* text) {
  const long value = std::wcstol(text, nullptr, 10);
  if (value <= 0 || value > 65535) fail("not a port: " + lumenwick::win::to_utf8(text));
  return static_cast<unsigned short>(value);
}

Options parse(int argc, wchar_t** argv) {
  if (argc < 2) fail("usage: relay LISTEN_PORT [--target PORT] [--restricted]");
  Options o;
  o.listen_port = port_of(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--target" && i + 1 < argc) o.target_port = port_of(argv[++i]);
    else if (arg == L"--restricted") o.restricted = true;
    else fail("unknown option " + lumenwick::win::to_utf8(arg));
  }
  return o;
}

std::atomic<int> pairs{0};

void forward(SOCKET client, unsigned short target_port) {
  lumenwick::tools::relay_connection(client, target_port);
  --pairs;
}

[[noreturn]] void relay(const Options& o) {
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) fail("WSAStartup");
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) fail("socket");
  const BOOL exclusive = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  const sockaddr_in address = lumenwick::tools::loopback(o.listen_port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(listener, SOMAXCONN) != 0) fail("listen");
  std::printf("listening on 127.0.0.1:%u, pid %lu\n", o.listen_port, ::GetCurrentProcessId());
  std::fflush(stdout);
  for (;;) {
    const SOCKET client = ::accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    if (pairs >= MAX_PAIRS) {
      ::closesocket(client);
      continue;
    }
    ++pairs;
    try {
      std::thread(forward, client, o.target_port).detach();
    } catch (...) {
      ::closesocket(client);
      --pairs;
    }
  }
}

// The same relay, as a child whose Administrators group is deny-only.
int run_restricted_child(const Options& o) {
  UniqueHandle own;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY, own.put()))
    fail("OpenProcessToken");
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                  &administrators))
    fail("AllocateAndInitializeSid");
  SID_AND_ATTRIBUTES disable{administrators, 0};
  UniqueHandle restricted;
  if (!::CreateRestrictedToken(own.get(), 0, 1, &disable, 0, nullptr, 0, nullptr, restricted.put()))
    fail("CreateRestrictedToken");
  ::FreeSid(administrators);

  wchar_t image[MAX_PATH];
  if (::GetModuleFileNameW(nullptr, image, MAX_PATH) == 0) fail("GetModuleFileNameW");
  std::wstring command = L"\"" + std::wstring(image) + L"\" " + std::to_wstring(o.listen_port) + L" --target " +
                         std::to_wstring(o.target_port);
  // The child says where it listens on our own output.
  UniqueHandle output, error;
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetCurrentProcess(), output.put(), 0,
                    TRUE, DUPLICATE_SAME_ACCESS);
  ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(STD_ERROR_HANDLE), ::GetCurrentProcess(), error.put(), 0,
                    TRUE, DUPLICATE_SAME_ACCESS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output.get();
  startup.hStdError = error.get();
  PROCESS_INFORMATION created{};
  if (!::CreateProcessAsUserW(restricted.get(), image, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &created))
    fail("CreateProcessAsUserW");
  const UniqueHandle process(created.hProcess), thread(created.hThread);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const Options options = parse(argc, argv);
  if (options.restricted) return run_restricted_child(options);
  relay(options);
}
