#include "helper_log/data_dir_win.hpp"

#include <sddl.h>

#include "helper_log/log_line.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int TRUST_ATTEMPTS = 3;  // a user racing us gets a few moves aside, then the fallback

struct Descriptor {
  win::UniqueLocal memory;
  PSECURITY_DESCRIPTOR get() const { return memory.get(); }
};

std::optional<Descriptor> descriptor_of(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
    return std::nullopt;
  return Descriptor{win::UniqueLocal(sd)};
}

std::wstring parent_of(const std::wstring& path) {
  const auto cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

void create_parents(const std::wstring& dir) {
  if (dir.empty() || dir.back() == L':' || ::CreateDirectoryW(dir.c_str(), nullptr) ||
      ::GetLastError() != ERROR_PATH_NOT_FOUND)
    return;
  create_parents(parent_of(dir));
  ::CreateDirectoryW(dir.c_str(), nullptr);
}

// Created with the descriptor in place: there is no moment with inherited rights.
void create_folder(const std::wstring& path, const wchar_t* sddl) {
  create_parents(parent_of(path));
  auto sd = descriptor_of(sddl);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd ? sd->get() : nullptr, FALSE};
  if (sd) ::CreateDirectoryW(path.c_str(), &sa);
}

// Only the folder itself: the service never walks what users put in it.
void apply_descriptor(HANDLE dir, const wchar_t* sddl) {
  if (auto sd = descriptor_of(sddl))
    ::SetKernelObjectSecurity(dir, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd->get());
}

// The final path `path` has when its last component is no link: its parent's
// final path and its own name. A link further up (a relocated ProgramData) is
// the administrators' choice and is followed.
std::optional<std::wstring> expected_final_path(const std::wstring& path) {
  const win::UniqueHandle parent = win::open_no_follow(parent_of(path), FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING);
  if (!parent) return std::nullopt;
  auto parent_path = win::final_path(parent.get());
  if (!parent_path) return std::nullopt;
  return *parent_path + L"\\" + path.substr(path.find_last_of(L"\\/") + 1);
}

// By name: a rename never follows a link at its last component, and the fresh
// time-stamped name replaces nothing. True when the entry is gone from `path`.
bool move_aside(const std::wstring& path, const std::string& why, const LogNoteSink& note) {
  const auto cut = path.find_last_of(L"\\/");
  const std::wstring name = path.substr(cut + 1);
  const std::wstring aside = untrusted_name(name, unix_now_ms().value_or(0));
  const std::string what = "[helper-log] " + win::to_utf8(name) + " distrusted (" + why + ")";
  if (!::MoveFileExW(path.c_str(), (path.substr(0, cut + 1) + aside).c_str(), 0)) {
    note(message(win::last_os_error(what + "; it could not be moved aside")));
    return false;
  }
  note(what + ": moved aside as " + win::to_utf8(aside));
  return true;
}

// The folder at `path`, made trusted: created with `sddl` when missing; a
// distrusted one moved aside and made anew; a trusted one given `sddl` again.
std::optional<TrustedDir> trusted_folder(const std::wstring& path, const wchar_t* sddl, const LogNoteSink& note) {
  for (int attempt = 0; attempt < TRUST_ATTEMPTS; ++attempt) {
    win::UniqueHandle dir =
        win::open_no_follow(path, FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC, SHARE_ALL, OPEN_EXISTING);
    if (!dir) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        create_folder(path, sddl);
      } else if (!move_aside(path, message(os_error(error, "cannot be opened")), note)) {
        return std::nullopt;
      }
      continue;
    }
    const auto facts = win::handle_facts(dir.get());
    const auto expected = expected_final_path(path);
    if (!facts || !expected) return std::nullopt;
    const auto trusted =
        check_folder_trust(*facts, *expected, win::owner_sid(dir.get()).value_or(""), win::process_user_sid());
    if (!trusted) {
      dir.reset();
      if (move_aside(path, message(trusted.failure()), note)) continue;
      return std::nullopt;
    }
    apply_descriptor(dir.get(), sddl);
    return TrustedDir{path, facts->final_path};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> unix_now_ms() {
  FILETIME ft;
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::int64_t EPOCH_TICKS = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
  if (ticks < EPOCH_TICKS) return std::nullopt;
  return (ticks - EPOCH_TICKS) / 10000;
}

std::optional<std::wstring> data_dir() {
  const auto program_data = win::environment_variable(L"ProgramData");
  if (!program_data) return std::nullopt;
  return data_dir_from(*program_data);
}

std::optional<TrustedDir> trusted_data_dir(const LogNoteSink& note) {
  const auto path = data_dir();
  if (!path) return std::nullopt;
  return trusted_folder(*path, DATA_DIR_SDDL, note);
}

std::optional<std::wstring> fallback_log_dir() {
  wchar_t system[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return std::wstring(system, n) + L"\\config\\systemprofile\\AppData\\Local\\Lumenwick";
}

std::optional<TrustedDir> trusted_log_dir(const LogNoteSink& note, const std::wstring& fallback) {
  const auto path = data_dir();
  if (!path) return std::nullopt;
  if (auto dir = trusted_folder(*path, DATA_DIR_SDDL, note)) return dir;
  if (fallback.empty()) return std::nullopt;
  auto dir = trusted_folder(fallback, FALLBACK_DIR_SDDL, note);
  if (dir)
    note("[helper-log] the data directory " + win::to_utf8(*path) +
                    " cannot be made trusted: this log is in " + win::to_utf8(fallback));
  return dir;
}

namespace {

Result<void> check_own_file(HANDLE file, const TrustedDir& dir, const OwnFileRules& rules) {
  const auto facts = win::handle_facts(file);
  if (!facts) return Failure("of unknown kind");
  if (!rules.owner_checked) return check_file_trust(*facts, dir.final_path);
  return check_log_file_trust(*facts, dir.final_path, win::owner_sid(file).value_or(""), win::process_user_sid());
}

}  // namespace

win::UniqueHandle open_own_file(const TrustedDir& dir, std::wstring_view name, DWORD access, DWORD disposition,
                                const LogNoteSink& note, const OwnFileRules& rules) {
  const std::wstring path = dir.path + L"\\" + std::wstring(name);
  auto sd = rules.sddl ? descriptor_of(rules.sddl) : std::nullopt;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd ? sd->get() : nullptr, FALSE};
  const DWORD checks = FILE_READ_ATTRIBUTES | (rules.owner_checked ? READ_CONTROL : 0);
  // After one move aside only a file made now will do: a name that keeps failing
  // costs one move per open, not a loop.
  for (const DWORD how : {disposition, static_cast<DWORD>(CREATE_NEW)}) {
    win::UniqueHandle file = win::open_no_follow(path, access | checks, SHARE_ALL, how, sd ? &sa : nullptr);
    if (!file) return {};
    const auto trusted = check_own_file(file.get(), dir, rules);
    if (trusted) return file;
    file.reset();
    if (how == CREATE_NEW || !move_aside(path, message(trusted.failure()), note) || disposition == OPEN_EXISTING)
      return {};
  }
  return {};
}

}  // namespace lumenwick
