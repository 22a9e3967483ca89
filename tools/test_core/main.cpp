// A stand-in core. Its single argument selects what it does:
//   bytes:HEX     write these bytes to standard error, then exit 0
//   ipc-out:N     write N "[ipc-out]" lines, then run until terminated
//   exit:N        exit with code N
//   stdout        one line to standard output and one to standard error, then run
//   replacer:DIR  attack the files under DIR (see `replace_forever`) until terminated
//   handle:HEX    say whether the handle value HEX is open in this process, then run
//   lines:HEX     write these bytes, then a numbered line every 100 ms until terminated
//   pipe:NAME     serve the named pipe NAME to any number of clients, never writing
//   hold:PATH     keep PATH open for writing until terminated
//   ipc-out-rate:N:R  write N numbered 100-byte "[ipc-out]" lines (with their line
//                 feed) at R bytes a second, then "[ipc-out] rate done", then run
//   spawn-and-exit  start a child (mode "quiet") that inherits standard error, say
//                 "spawned child pid=N", write "last words" without a line feed, exit 0
//   quiet         run until terminated
//   forward:PORT  listen on 127.0.0.1:PORT and relay each connection, byte for byte
//                 both ways, to the service on 127.0.0.1:47992, as a local proxy does;
//                 says "forwarding PORT" once it listens
//   record-line   write this process as a core record names it, then run
//   anything else the sample core: a greeting and an "[ipc-out]" line, then run
// Every mode first writes one greeting line with its process ID, its argument
// count, the argument and the mark below, so tests can tell which file ran.
#include <winsock2.h>
#include <windows.h>

#include <winioctl.h>

#include "forwarding.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

namespace {

// Tests make a rejected twin of this exe by patching GOOD into EVIL in a copy.
volatile const char MARK[] = "LUMENWICK-TEST-CORE-MARK:GOOD";

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

void write_to(DWORD which, std::string_view bytes) {
  const HANDLE h = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}
void err_line(const std::string& line) { write_to(STD_ERROR_HANDLE, line + "\n"); }

std::string mark() {
  std::string text;
  for (const volatile char* p = MARK; *p != '\0'; ++p) text += *p;
  return text.substr(text.find(':') + 1);
}

[[noreturn]] void run_until_terminated() {
  for (;;) ::Sleep(INFINITE);
}

// This process as the service's core record would name it (PID, creation time, the
// image's volume serial number and file index, no owner), for a record that names a
// process which is not the core.
std::string own_record_text() {
  FILETIME created, exited, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  const HANDLE image = ::CreateFileW(self, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(image, &info);
  ::CloseHandle(image);
  const auto wide = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  return "lumenwick-core 1 " + std::to_string(::GetCurrentProcessId()) + ' ' +
         std::to_string(wide(created.dwHighDateTime, created.dwLowDateTime)) + ' ' +
         std::to_string(info.dwVolumeSerialNumber) + ' ' + std::to_string(wide(info.nFileIndexHigh, info.nFileIndexLow)) +
         " -";
}

std::string from_hex(std::wstring_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::wcstoul(std::wstring(hex.substr(i, 2)).c_str(), nullptr, 16));
  return bytes;
}

// Junction `link` -> `target`; false where the file system has none.
bool point_junction(const std::wstring& link, const std::wstring& target) {
  ::RemoveDirectoryW(link.c_str());
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target;
  const std::size_t path_bytes = (substitute.size() + 1 + target.size() + 1) * sizeof(wchar_t);
  std::string buffer(8 + 8 + path_bytes, '\0');
  auto put16 = [&](std::size_t at, std::size_t v) {
    buffer[at] = static_cast<char>(v & 0xFF);
    buffer[at + 1] = static_cast<char>(v >> 8);
  };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, 4);
  put16(4, 8 + path_bytes);                                           // ReparseDataLength
  put16(8, 0);                                                        // SubstituteNameOffset
  put16(10, substitute.size() * sizeof(wchar_t));                     // SubstituteNameLength
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));               // PrintNameOffset
  put16(14, target.size() * sizeof(wchar_t));                         // PrintNameLength
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), target.c_str(),
              (target.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  return ok != FALSE;
}

std::string read_all(const std::wstring& path) {
  std::string content;
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return content;
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  ::CloseHandle(h);
  return content;
}

// Replaces the content of `path` in place; false when it cannot be opened for writing.
bool overwrite(const std::wstring& path, const std::string& content) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  ::SetEndOfFile(h);
  ::CloseHandle(h);
  return true;
}

void settle(const wchar_t* from, const wchar_t* to) {
  while (!::MoveFileExW(from, to, 0)) ::Sleep(1);
}

// Keeps trying to make DIR\cur\core.exe and DIR\link\core.exe name the EVIL twin, one
// attack per round: overwrite the file in place, rename it away and move the twin in,
// swap the directory "cur" with "other", re-point the junction "link" between "good"
// and "evil". Each attack is undone at once, so that starts between rounds can pass.
// The test signals it through two events named by this process's ID (see
// `replacer_event`): it sets "ready" once every kind of attack has been tried, and
// when "stop" is set it writes what succeeded to DIR\replacer.txt and exits.
std::wstring replacer_event(const wchar_t* which) {
  return L"Local\\LumenwickReplacer-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + which;
}

void write_report(const std::wstring& path, const std::string& report) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  ::CloseHandle(h);
}

[[noreturn]] void replace_forever(const std::wstring& dir) {
  const HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, replacer_event(L"ready").c_str());
  const HANDLE stop = ::OpenEventW(SYNCHRONIZE, FALSE, replacer_event(L"stop").c_str());
  if (ready == nullptr || stop == nullptr) {
    err_line("replacer: the test's events are missing");
    ::ExitProcess(2);
  }
  const std::wstring cur = dir + L"\\cur", other = dir + L"\\other", parked = dir + L"\\parked";
  const std::wstring target = cur + L"\\core.exe", aside = cur + L"\\core.old", twin = dir + L"\\twin.exe";
  const std::string good = read_all(dir + L"\\good.exe"), evil = read_all(dir + L"\\evil.exe");
  ::CopyFileW((dir + L"\\evil.exe").c_str(), twin.c_str(), FALSE);
  long overwrites = 0, renames = 0, swaps = 0, repoints = 0;
  bool junctions = true;
  for (long round = 1;; ++round) {
    switch (round % 4) {
      case 0:
        if (overwrite(target, evil)) {
          ++overwrites;
          overwrite(target, good);
        }
        break;
      case 1:
        if (::MoveFileExW(target.c_str(), aside.c_str(), 0)) {
          ++renames;
          const bool moved_in = ::MoveFileExW(twin.c_str(), target.c_str(), 0);
          ::Sleep(0);
          if (moved_in) settle(target.c_str(), twin.c_str());
          settle(aside.c_str(), target.c_str());
        }
        break;
      case 2:
        if (::MoveFileExW(cur.c_str(), parked.c_str(), 0)) {
          if (::MoveFileExW(other.c_str(), cur.c_str(), 0)) {
            ++swaps;
            ::Sleep(0);
            settle(cur.c_str(), other.c_str());
          }
          settle(parked.c_str(), cur.c_str());
        }
        break;
      default:
        if (junctions) {
          const bool evil_first = point_junction(dir + L"\\link", dir + L"\\evil");
          ::Sleep(0);
          const bool ok = point_junction(dir + L"\\link", dir + L"\\good") && evil_first;
          if (ok) ++repoints;
          if (!ok && repoints == 0) junctions = false;
        }
    }
    if (round == 4) ::SetEvent(ready);
    if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) {
      write_report(dir + L"\\replacer.txt", "rounds=" + std::to_string(round) +
                                                 " overwrites=" + std::to_string(overwrites) +
                                                 " renames=" + std::to_string(renames) + " swaps=" +
                                                 std::to_string(swaps) + " repoints=" + std::to_string(repoints) + "\n");
      ::ExitProcess(0);
    }
    ::Sleep(1);
  }
}

// Paced by the clock, not by sleeps between lines: a late wake-up writes what is
// due at once, so the average rate holds whatever the timer's resolution.
[[noreturn]] void write_at_rate(const std::wstring& count_and_rate) {
  wchar_t* end = nullptr;
  const unsigned long long total = std::wcstoull(count_and_rate.c_str(), &end, 10);
  const double rate = *end == L':' ? std::wcstod(end + 1, nullptr) : 0;
  constexpr std::size_t LINE_BYTES = 100;
  LARGE_INTEGER frequency, start, now;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&start);
  std::string chunk;
  for (unsigned long long written = 0; written < total && rate > 0;) {
    ::QueryPerformanceCounter(&now);
    const double seconds = static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
    auto due = static_cast<unsigned long long>(seconds * rate / LINE_BYTES) + 1;
    if (due > total) due = total;
    chunk.clear();
    for (; written < due; ++written) {
      char head[32];
      std::snprintf(head, sizeof head, "[ipc-out] rate %010llu ", written + 1);
      std::string line = head;
      line.append(LINE_BYTES - 1 - line.size(), 'r');
      chunk += line + "\n";
    }
    if (!chunk.empty()) write_to(STD_ERROR_HANDLE, chunk);
    ::Sleep(1);
  }
  err_line("[ipc-out] rate done");
  run_until_terminated();
}

constexpr u_short SERVICE_PORT = 47992;

// Relays to the service as a local proxy core does; its sockets stay its own.
[[noreturn]] void forward_forever(u_short port) {
  using namespace lumenwick::tools;
  WSADATA wsa;
  const SOCKET listener = ::WSAStartup(MAKEWORD(2, 2), &wsa) == 0 ? private_socket() : INVALID_SOCKET;
  const sockaddr_in address = loopback(port);
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    err_line("forward failed: " + std::to_string(::WSAGetLastError()));
    ::ExitProcess(2);
  }
  err_line("forwarding " + std::to_string(port));
  for (;;) {
    const SOCKET client = ::accept(listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(client), HANDLE_FLAG_INHERIT, 0);
    std::thread(relay_connection, client, SERVICE_PORT).detach();
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring arg = argc > 1 ? argv[1] : L"";
  err_line("Hello from the Lumenwick test core: pid=" + std::to_string(::GetCurrentProcessId()) +
           " argc=" + std::to_string(argc) + " mark=" + mark() + " arg=[" + utf8(arg) + "]");
  const std::wstring_view mode(arg);
  if (mode.starts_with(L"bytes:")) {
    write_to(STD_ERROR_HANDLE, from_hex(mode.substr(6)));
    return 0;
  }
  if (mode.starts_with(L"exit:")) return static_cast<int>(std::wcstoul(arg.c_str() + 5, nullptr, 10));
  if (mode.starts_with(L"ipc-out:")) {
    const unsigned long n = std::wcstoul(arg.c_str() + 8, nullptr, 10);
    for (unsigned long i = 1; i <= n; ++i) err_line("[ipc-out] line " + std::to_string(i));
    run_until_terminated();
  }
  if (mode == L"stdout") {
    write_to(STD_OUTPUT_HANDLE, "to stdout\n");
    err_line("to stderr");
    run_until_terminated();
  }
  if (mode.starts_with(L"replacer:")) replace_forever(arg.substr(9));
  if (mode.starts_with(L"handle:")) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(arg.c_str() + 7, nullptr, 16));
    DWORD flags = 0;
    const bool open = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
    err_line(std::string("handle ") + (open ? "open" : "not open"));
    run_until_terminated();
  }
  if (mode.starts_with(L"pipe:")) {
    for (;;) {
      const HANDLE pipe = ::CreateNamedPipeW(arg.c_str() + 5, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                             PIPE_UNLIMITED_INSTANCES, 0, 0, 0, nullptr);
      if (pipe == INVALID_HANDLE_VALUE) run_until_terminated();
      ::ConnectNamedPipe(pipe, nullptr);  // and kept open, silent, for good
    }
  }
  if (mode.starts_with(L"hold:")) {
    const HANDLE held = ::CreateFileW(arg.c_str() + 5, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    err_line(held == INVALID_HANDLE_VALUE ? "hold failed" : "holding");
    run_until_terminated();
  }
  if (mode.starts_with(L"ipc-out-rate:")) write_at_rate(arg.substr(13));
  if (mode == L"quiet") run_until_terminated();
  // Ends by itself, with exit code 3, once the file PATH is gone: a test can have it
  // exit while a request waits for that.
  if (mode.starts_with(L"exit-when-gone:")) {
    while (::GetFileAttributesW(arg.c_str() + 15) != INVALID_FILE_ATTRIBUTES) ::Sleep(20);
    return 3;
  }
  if (mode.starts_with(L"forward:"))
    forward_forever(static_cast<u_short>(std::wcstoul(arg.c_str() + 8, nullptr, 10)));
  if (mode == L"record-line") {
    err_line(own_record_text());
    run_until_terminated();
  }
  if (mode == L"spawn-and-exit") {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" quiet";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    if (!::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
      err_line("spawn failed");
      return 1;
    }
    err_line("spawned child pid=" + std::to_string(child.dwProcessId));
    write_to(STD_ERROR_HANDLE, "last words");
    return 0;
  }
  if (mode.starts_with(L"lines:")) {
    write_to(STD_ERROR_HANDLE, from_hex(mode.substr(6)));
    for (unsigned long i = 1;; ++i) {
      err_line("later line " + std::to_string(i));
      ::Sleep(100);
    }
  }
  err_line("[ipc-out] sample core ready");
  run_until_terminated();
}
