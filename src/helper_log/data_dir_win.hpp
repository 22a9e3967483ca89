#pragma once
// The data directory as the service can trust it, and the service's own files in
// it. Users may create entries there, so nothing is used before its handle shows
// it is what it claims; what fails is moved aside, never written or renamed onto.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/handle.hpp"

namespace lumenwick {

// The data directory's descriptor, protected from inheritance: SYSTEM and
// Administrators full control; Users read and traverse it, and create files and
// folders in it and in its folders (the desktop client needs that); CREATOR
// OWNER full control on what a user creates.
inline constexpr wchar_t DATA_DIR_SDDL[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;0x6;;;BU)(A;OICIIO;FA;;;CO)";

// The fallback log folder's descriptor: SYSTEM and Administrators only.
inline constexpr wchar_t FALLBACK_DIR_SDDL[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// Where lines for the helper log about what was moved aside go; the log writer keeps
// them until a log is open.
using LogNoteSink = std::function<void(std::string note)>;

struct TrustedDir {
  std::wstring path;        // as composed from ProgramData
  std::wstring final_path;  // as the system resolves it: files must lie below it
};

// Milliseconds since 1970 from the precise clock; absent before 1970.
std::optional<std::int64_t> unix_now_ms();

// "%ProgramData%\Lumenwick", absent when the variable is missing, empty or not
// valid Unicode. Creates nothing.
std::optional<std::wstring> data_dir();

// The data directory, created with its parents and DATA_DIR_SDDL when missing.
// An existing one that is a reparse point, not a folder, or owned by anyone but
// SYSTEM, Administrators or this process's account is moved aside (see
// untrusted_name) and a fresh one made; a trusted one gets DATA_DIR_SDDL again.
// A distrusted entry that cannot be moved aside is left alone and never taken
// over: its maker may hold handles that a new owner and descriptor do not
// revoke. Absent when there is no data directory or none could be made trusted.
std::optional<TrustedDir> trusted_data_dir(const LogNoteSink& note);

// "<system folder>\config\systemprofile\AppData\Local\Lumenwick": the SYSTEM
// account's own folder, below folders that users cannot change.
std::optional<std::wstring> fallback_log_dir();

// Where the log goes: the trusted data directory; when the data directory is known
// but cannot be made trusted, the folder `fallback` (created with FALLBACK_DIR_SDDL
// and held to the same checks), with a note saying so. Absent when ProgramData
// names no data directory, or neither could be had.
std::optional<TrustedDir> trusted_log_dir(const LogNoteSink& note, const std::wstring& fallback);

// What open_own_file asks of a log besides: its owner (check_log_file_trust), and
// the descriptor a file it makes is created with (null: inherited).
struct OwnFileRules {
  bool owner_checked = false;
  const wchar_t* sddl = nullptr;
};

// Opens `name` in `dir` (access plus FILE_READ_ATTRIBUTES, shared for reading,
// writing and deleting) and checks it through its handle: a disk file, no
// reparse point, one link, its final path inside the directory, and with
// `rules.owner_checked` its owner. A file that fails is moved aside; with
// OPEN_ALWAYS a fresh one is then created in its place. Empty when the file is
// absent, cannot be opened, or was moved aside.
win::UniqueHandle open_own_file(const TrustedDir& dir, std::wstring_view name, DWORD access, DWORD disposition,
                                const LogNoteSink& note, const OwnFileRules& rules = {});

}  // namespace lumenwick
