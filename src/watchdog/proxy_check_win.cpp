#include "watchdog/proxy_check_win.hpp"

#include <variant>

#include "helper_log/log_line.hpp"
#include "helper_log/log_writer_win.hpp"
#include "platform/file_trust.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"
#include "watchdog/squat.hpp"

namespace lumenwick::watchdog {
namespace {

using win::SHARE_ALL;

// Enough to check a folder and open entries under it: never data access, so no share
// mode of the client's own handles can conflict.
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_READ_ATTRIBUTES | READ_CONTROL;

// A folder or file of the data directory that passed its checks, and its final path.
struct Verified {
  win::UniqueHandle handle;
  std::wstring path;
};
struct NotOpened {
  DWORD error;
};
struct Untrusted {};
using Opened = std::variant<Verified, NotOpened, Untrusted>;

// `owner_user`: the user who, besides SYSTEM and Administrators, may own it; absent: anyone.
Opened verify(win::UniqueHandle handle, FileKind kind, const std::wstring& expected_path,
              const std::optional<std::string>& owner_user) {
  const auto facts = win::handle_facts(handle.get());
  if (!facts || !handle_is_trusted(*facts, kind, expected_path)) return Untrusted{};
  if (owner_user) {
    const auto owner = win::owner_sid(handle.get());
    if (!owner || !owner_is_trusted(*owner, *owner_user)) return Untrusted{};
  }
  return Verified{std::move(handle), facts->final_path};
}

// The code of the failure behind `result`, which is an OS error wherever an open fails.
NotOpened not_opened(const Result<win::UniqueHandle>& result) { return NotOpened{result.failure().os_error()->code}; }

Opened opened_or_error(Result<win::UniqueHandle> result, FileKind kind, const std::wstring& expected,
                       const std::optional<std::string>& owner_user) {
  if (!result) return not_opened(result);
  return verify(std::move(result).value(), kind, expected, owner_user);
}

// The data directory itself: its trust is settled when the service starts; here it only
// has to be a real folder on disk, and its final path is the root of every check below.
Opened open_data_dir(const std::wstring& path) {
  auto result = win::open_folder_by_path(path, FOLDER_ACCESS);
  if (!result) return not_opened(result);
  auto folder = std::move(result).value();
  const auto facts = win::handle_facts(folder.get());
  if (!facts || facts->reparse_point || !facts->directory || !facts->disk) return Untrusted{};
  return Verified{std::move(folder), facts->final_path};
}

Opened open_under(const Verified& parent, const std::wstring& name, FileKind kind, ACCESS_MASK access, DWORD share,
                  const std::optional<std::string>& owner_user = std::nullopt) {
  if (!is_single_component(name)) return Untrusted{};
  return opened_or_error(win::open_entry(parent.handle.get(), name, access, share), kind, parent.path + L"\\" + name,
                         owner_user);
}

// `handle`'s object renamed to "{name}.untrusted-{time}" in the data directory's
// folder `folder` ("" for the data directory itself); the new name, or absent.
std::optional<std::wstring> move_aside(HANDLE handle, const std::wstring& folder, const std::wstring& name) {
  const auto dir = data_dir();
  if (!dir) return std::nullopt;
  const std::wstring aside = untrusted_name(name, unix_now_ms().value_or(0));
  const std::wstring target = *dir + (folder.empty() ? L"" : L"\\" + folder) + L"\\" + aside;
  if (!win::rename_by_handle(handle, target, false)) return std::nullopt;
  return aside;
}

// The folder "sessions\<sid>", verified step by step. One that someone else made
// there (a folder of another owner, or a file) is moved aside: the user's client
// then makes its own, and until then there is no lock to find.
Opened open_user_folder(const Verified& data, const std::string& sid) {
  Opened sessions = open_under(data, L"sessions", FileKind::Directory, FOLDER_ACCESS, SHARE_ALL);
  const auto* verified = std::get_if<Verified>(&sessions);
  if (verified == nullptr) return sessions;
  const std::wstring name = win::to_wide(sid);
  if (!is_single_component(name)) return Untrusted{};
  const std::wstring expected = verified->path + L"\\" + name;
  const auto judge = [&](HANDLE folder) {
    const auto facts = win::handle_facts(folder);
    if (!facts) return SquatVerdict::Refuse;
    return user_folder_verdict(*facts, expected, win::owner_sid(folder).value_or(""), sid);
  };
  auto opened = win::open_entry(verified->handle.get(), name, FOLDER_ACCESS, SHARE_ALL);
  if (!opened) return not_opened(opened);
  auto folder = std::move(opened).value();
  switch (judge(folder.get())) {
    case SquatVerdict::Use:
      return Verified{std::move(folder), expected};
    case SquatVerdict::Refuse:
      return Untrusted{};
    case SquatVerdict::MoveAside:
      break;
  }
  const std::string owner = win::owner_sid(folder.get()).value_or("");
  folder.reset();
  // Judged again on the handle that renames it: what goes aside is what was judged.
  auto deletable = win::open_entry(verified->handle.get(), name, FOLDER_ACCESS | DELETE, SHARE_ALL);
  if (!deletable) return Untrusted{};
  const auto& handle = deletable.value();
  if (judge(handle.get()) != SquatVerdict::MoveAside) return Untrusted{};
  const auto aside = move_aside(handle.get(), L"sessions", name);
  if (!aside) return Untrusted{};
  watchdog_line("sessions\\" + sid + " was not that user's (owner " + (owner.empty() ? "unknown" : owner) +
                "): moved aside as " + win::to_utf8(*aside));
  return NotOpened{ERROR_FILE_NOT_FOUND};
}

Opened open_marker(ACCESS_MASK access, const std::optional<std::string>& owner_user) {
  const auto dir = data_dir();
  if (!dir) return Untrusted{};
  Opened data = open_data_dir(*dir);
  const auto* verified = std::get_if<Verified>(&data);
  if (verified == nullptr) return data;
  return open_under(*verified, L"proxy_owner.json", FileKind::File, access, SHARE_ALL, owner_user);
}

// Absent when a component could not be opened (normally: it does not exist), Failed
// when one is not what it claims; otherwise the verified value.
template <typename Next>
LockProbe then(const Opened& opened, Next next) {
  if (std::holds_alternative<NotOpened>(opened)) return LockProbe::Absent;
  if (std::holds_alternative<Untrusted>(opened)) return LockProbe::Failed;
  return next(std::get<Verified>(opened));
}

}  // namespace

LockProbe probe_app_alive_lock(const std::string& sid) {
  const auto dir = data_dir();
  if (!dir) return LockProbe::Failed;
  const std::wstring name = L"app_alive.lock";
  return then(open_data_dir(*dir), [&](const Verified& data) {
    return then(open_user_folder(data, sid), [&](const Verified& folder) {
      // Attributes only first (no share mode conflicts with that): the file must be a
      // plain file before the service opens it for writing.
      return then(open_under(folder, name, FileKind::File, FILE_READ_ATTRIBUTES, SHARE_ALL), [&](const Verified&) {
        // No sharing at all: any other open handle, whatever its own share mode, makes this fail.
        const Opened lock = open_under(folder, name, FileKind::File, GENERIC_READ | GENERIC_WRITE, 0);
        if (const auto* refused = std::get_if<NotOpened>(&lock))
          return refused->error == ERROR_SHARING_VIOLATION ? LockProbe::Held : LockProbe::Failed;
        return std::holds_alternative<Verified>(lock) ? LockProbe::Free : LockProbe::Failed;
      });
    });
  });
}

std::optional<OwnerMarker> read_owner_marker() {
  const Opened opened = open_marker(GENERIC_READ | READ_CONTROL, std::nullopt);
  const auto* marker = std::get_if<Verified>(&opened);
  if (marker == nullptr) return std::nullopt;
  // Whose it is, is decided with the console user at hand; unreadable counts as nobody's.
  OwnerMarker file{{}, win::owner_sid(marker->handle.get()).value_or("")};
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(marker->handle.get(), chunk, sizeof chunk, &got, nullptr)) return std::nullopt;
    if (got == 0) return file;
    if (file.text.size() + got > MAX_MARKER_BYTES) return std::nullopt;
    file.text.append(chunk, got);
  }
}

void set_aside_owner_marker(const std::string& sid) {
  const Opened opened = open_marker(DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, std::nullopt);
  const auto* marker = std::get_if<Verified>(&opened);
  if (marker == nullptr) return;
  const std::string owner = win::owner_sid(marker->handle.get()).value_or("");
  if (!marker_is_squatted(owner, sid)) return;
  if (const auto aside = move_aside(marker->handle.get(), L"", L"proxy_owner.json"))
    watchdog_line("proxy_owner.json was owned by " + owner + ", not by the console user " + sid +
                  " whose client is alive: moved aside as " + win::to_utf8(*aside));
}

void delete_owner_marker(const std::string& sid) {
  const Opened opened = open_marker(DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, sid);
  const auto* marker = std::get_if<Verified>(&opened);
  if (marker == nullptr) return;
  FILE_DISPOSITION_INFO dispose{TRUE};
  ::SetFileInformationByHandle(marker->handle.get(), FileDispositionInfo, &dispose, sizeof dispose);
}

}  // namespace lumenwick::watchdog
