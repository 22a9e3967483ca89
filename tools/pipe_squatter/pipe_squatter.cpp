// Plays another local process on a named pipe, for tests of the pipe probe:
//
//   pipe_squatter serve NAME    creates an instance of NAME (default security, not
//                               first-instance-only), takes a client, reads what it
//                               sends and never answers
//   pipe_squatter connect NAME  connects to NAME as a client (waiting up to 10 s
//                               for an instance) and holds the connection
//
// Prints "ready" once the instance exists or the connection is made, then runs
// until killed. Exits 1 with a message when it cannot.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"

namespace {

using lumenwick::win::UniqueHandle;

int fail(const char* what) {
  std::fprintf(stderr, "pipe_squatter: %s: %s\n", what, lumenwick::win::last_os_error().text.c_str());
  return 1;
}

void ready() {
  std::printf("ready\n");
  std::fflush(stdout);
}

int serve(const std::wstring& name) {
  const UniqueHandle pipe(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                             PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
  if (!pipe) return fail("create");
  ready();
  ::ConnectNamedPipe(pipe.get(), nullptr);  // also fine when the client came first
  char buffer[64];
  DWORD n = 0;
  while (::ReadFile(pipe.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
  }
  ::Sleep(INFINITE);  // keeps the instance
  return 0;
}

int connect(const std::wstring& name) {
  const ULONGLONG end = ::GetTickCount64() + 10000;
  for (;;) {
    UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (client) {
      ready();
      ::Sleep(INFINITE);
    }
    if (::GetTickCount64() >= end) return fail("connect");
    ::Sleep(10);
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"serve") return serve(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"connect") return connect(argv[2]);
  std::fprintf(stderr, "usage: pipe_squatter serve|connect NAME\n");
  return 2;
}
