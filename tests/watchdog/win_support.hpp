#pragma once
// Shared by the Wine tests: a private data directory, the stand-in client as a peer
// process, and registry values saved and put back.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/handle.hpp"

namespace lumenwick::watchdog::testing {

using Bytes = std::vector<std::uint8_t>;

// The test process's own user SID (the console user's under Wine).
std::string own_sid();

// "%ProgramData%\Lumenwick" of this test process: a fresh temporary folder, set once.
const std::wstring& test_data_dir();

// The stand-in desktop client, run with `args` after the data directory, until destroyed.
class StandinClient {
 public:
  explicit StandinClient(const std::wstring& args);
  ~StandinClient();
  StandinClient(const StandinClient&) = delete;
  StandinClient& operator=(const StandinClient&) = delete;
  DWORD pid() const { return pid_; }
  // Ends the process and waits until it is gone (its lock and port are released).
  void kill();

 private:
  win::UniqueHandle process_;
  DWORD pid_ = 0;
};

// One value's type and bytes, or absent.
struct StoredValue {
  DWORD type;
  Bytes bytes;
  bool operator==(const StoredValue&) const = default;
};
std::optional<StoredValue> get_value(HKEY root, const std::wstring& path, const wchar_t* name);
void set_value(HKEY root, const std::wstring& path, const wchar_t* name, const std::optional<StoredValue>& value);

// Puts the named values of a key back as they were when constructed.
class SavedValues {
 public:
  SavedValues(HKEY root, std::wstring path, std::vector<const wchar_t*> names);
  ~SavedValues();

 private:
  HKEY root_;
  std::wstring path_;
  std::vector<std::pair<const wchar_t*, std::optional<StoredValue>>> saved_;
};

Bytes wide_bytes(std::wstring_view text);
std::string read_file(const std::wstring& path);
bool file_exists(const std::wstring& path);

}  // namespace lumenwick::watchdog::testing

namespace lumenwick::watchdog::testing {
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
}  // namespace lumenwick::watchdog::testing
