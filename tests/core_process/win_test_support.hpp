#pragma once
// Shared by the Windows tests: a private temp folder, the test core, collected lines.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/text.hpp"

namespace lumenwick::testing {

// A fresh folder under %TEMP%, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    ::GetTempPathW(MAX_PATH + 1, base);
    static unsigned counter = 0;
    path_ = std::wstring(base) + L"lumenwick-core-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter);
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~TempDir() { remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }
  std::string utf8(const std::wstring& name = L"") const { return win::to_utf8(name.empty() ? path_ : *this / name); }

  static void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    const HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring full = dir + L"\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
          remove_tree(full);
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          ::RemoveDirectoryW(full.c_str());
        else
          ::DeleteFileW(full.c_str());
      } while (::FindNextFileW(find, &found));
      ::FindClose(find);
    }
    ::RemoveDirectoryW(dir.c_str());
  }

 private:
  std::wstring path_;
};

inline void write_file(const std::wstring& path, const std::string& content) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written = 0;
  ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  ::CloseHandle(h);
}

inline std::string read_file(const std::wstring& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) content.append(buffer, n);
  ::CloseHandle(h);
  return content;
}

// The test core, copied once per process into the prefix's C: drive, where an
// installed core would be. The build tree may lie below a folder that any Linux user
// can write (/tmp), and Wine's invented descriptors follow the Unix mode bits, so
// the core's location rule would rightly refuse the core where it was built.
inline std::wstring test_core_path() {
  static const std::wstring copy = [] {
    std::wstring built = L"Z:" + win::to_wide(TEST_CORE_UNIX_PATH);
    for (auto& c : built)
      if (c == L'/') c = L'\\';
    const std::wstring root = L"C:\\lumenwick-tests";
    const std::wstring folder = root + L"\\" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(root.c_str(), nullptr);
    ::CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring path = folder + L"\\lumenwick_test_core.exe";
    if (!::CopyFileW(built.c_str(), path.c_str(), FALSE)) std::abort();
    return path;
  }();
  return copy;
}

// Lines handed to a sink, from any thread.
class Lines {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // A sink that keeps `lines` alive for the stderr reader threads that hold it.
  static std::function<void(std::vector<std::string>)> sink(std::shared_ptr<Lines> lines) {
    return [lines = std::move(lines)](std::vector<std::string> read) {
      for (auto& line : read) lines->add(std::move(line));
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The first line from index `from` on that starts with `prefix`, waiting up to 20 s
  // (only a bound against hanging: a fault makes this fail, never slow).
  std::optional<std::string> wait_for(const std::string& prefix, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) {
          found = lines_[i];
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// This process's own token as an impersonation token: the caller of a start
// made by the test itself, which may read whatever the test may.
inline HANDLE own_caller_token() {
  static const HANDLE token = [] {
    HANDLE primary = nullptr, copy = nullptr;
    ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &primary);
    ::DuplicateTokenEx(primary, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityIdentification, TokenImpersonation,
                       &copy);
    ::CloseHandle(primary);
    return copy;  // kept for the whole run
  }();
  return token;
}

inline constexpr char GREETING[] = "Hello from the Lumenwick test core: ";

// The process ID in a greeting line.
inline DWORD greeting_pid(const std::string& line) {
  const auto at = line.find("pid=");
  return at == std::string::npos ? 0 : static_cast<DWORD>(std::stoul(line.substr(at + 4)));
}

}  // namespace lumenwick::testing
