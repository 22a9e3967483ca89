#include "win_support.hpp"

#include <gtest/gtest.h>
#include <sddl.h>

#include <stdexcept>

#include "platform/win/text.hpp"

namespace lumenwick::watchdog::testing {

std::string own_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) throw std::runtime_error("OpenProcessToken");
  const win::UniqueHandle token(raw);
  // The first call is expected to fail and just reports the size needed; the second fills the
  // buffer.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    throw std::runtime_error("GetTokenInformation");
  wchar_t* text = nullptr;
  // The SID pointer points into buffer, so buffer has to outlive this call.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
    throw std::runtime_error("ConvertSidToStringSidW");
  const win::UniqueLocal owner(text);
  return win::to_utf8(text);
}

// The initialiser runs once per process and sets ProgramData as a side effect, so call this before
// code that looks the variable up.
const std::wstring& test_data_dir() {
  static const std::wstring dir = [] {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its result with a backslash. The process id separates test processes
    // running side by side: 4242 gives "lumenwick-watchdog-4242".
    const std::wstring base = std::wstring(temp) + L"lumenwick-watchdog-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(base.c_str(), nullptr);
    ::SetEnvironmentVariableW(L"ProgramData", base.c_str());
    const std::wstring data = base + L"\\Lumenwick";
    ::CreateDirectoryW(data.c_str(), nullptr);
    return data;
  }();
  return dir;
}

namespace {
// Wine maps the Unix root to drive Z:, so "/build/a.exe" becomes "Z:\build\a.exe".
std::wstring windows_path(std::string unix_path) {
  for (char& c : unix_path)
    if (c == '/') c = '\\';
  return L"Z:" + win::to_wide(unix_path);
}
}  // namespace

StandinClient::StandinClient(const std::wstring& args) {
  // Both pipe ends start out inheritable; the read end is then taken out, so the child receives
  // just the end it writes to.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe");
  const win::UniqueHandle reader(read_end);
  win::UniqueHandle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

  // The program and the data directory are quoted because their paths may hold spaces; args is
  // appended as is and is split into several arguments.
  std::wstring command = L"\"" + windows_path(STANDIN_CLIENT_EXE) + L"\" \"" + test_data_dir() + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // CreateProcessW may modify the command line, so it gets the string's own writable buffer.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    throw std::runtime_error(message(lumenwick::win::last_os_error("cannot start the stand-in client")));
  process_.reset(info.hProcess);
  ::CloseHandle(info.hThread);
  pid_ = info.dwProcessId;
  // Our copy of the write end must be closed, or the read below would wait forever if the child
  // died before printing; now it fails with a broken pipe.
  writer.reset();

  // It prints one line once everything is in place.
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (line.find('\n') == std::string::npos && ::ReadFile(reader.get(), &c, 1, &got, nullptr) && got == 1) line += c;
  // Tests for a prefix, so "ready" may be followed by "\r\n". An empty line from a child that
  // exited early fails as well.
  if (line.rfind("ready", 0) != 0) throw std::runtime_error("stand-in client failed: " + line);
}

StandinClient::~StandinClient() { kill(); }

// Can be called repeatedly: the reset handle turns later calls, including the destructor's, into
// no-ops.
void StandinClient::kill() {
  if (!process_) return;
  ::TerminateProcess(process_.get(), 9);
  ::WaitForSingleObject(process_.get(), 10000);
  process_.reset();
}

// Asks for the size, then the data. A key or value that cannot be read gives nullopt, whereas a
// stored value of zero length gives an empty byte vector.
std::optional<StoredValue> get_value(HKEY root, const std::wstring& path, const wchar_t* name) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return std::nullopt;
  const win::UniqueKey owner(key);
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  Bytes bytes(size);
  if (::RegQueryValueExW(key, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  bytes.resize(size);
  return StoredValue{type, bytes};
}

// The key is created if missing, even when value is empty and there is just a deletion to do.
// Deleting an absent value is not an error.
void set_value(HKEY root, const std::wstring& path, const wchar_t* name, const std::optional<StoredValue>& value) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("RegCreateKeyExW");
  const win::UniqueKey owner(key);
  if (!value) {
    ::RegDeleteValueW(key, name);
    return;
  }
  if (::RegSetValueExW(key, name, 0, value->type, value->bytes.data(), static_cast<DWORD>(value->bytes.size())) !=
      ERROR_SUCCESS)
    throw std::runtime_error("RegSetValueExW");
}

// The name pointers are kept, not copied, so they must outlive this object, as string literals do.
SavedValues::SavedValues(HKEY root, std::wstring path, std::vector<const wchar_t*> names)
    : root_(root), path_(std::move(path)) {
  for (const wchar_t* name : names) saved_.emplace_back(name, get_value(root_, path_, name));
}

// Values that did not exist at construction are deleted again.
SavedValues::~SavedValues() {
  for (const auto& [name, value] : saved_) set_value(root_, path_, name, value);
}

// Adds no terminator: L"a:1" gives 6 bytes, and a NUL is stored only if the view covers it.
Bytes wide_bytes(std::wstring_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return Bytes(p, p + text.size() * sizeof(wchar_t));
}

// Sharing read, write and delete lets a log be read while its writer still holds it open. A
// missing file reads as empty text.
std::string read_file(const std::wstring& path) {
  const win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string text;
  if (!file) return text;
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
  return text;
}

bool file_exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace lumenwick::watchdog::testing
