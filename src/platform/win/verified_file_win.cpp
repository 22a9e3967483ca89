#include "platform/win/verified_file.hpp"

#include <winternl.h>

#include <cstring>
#include <vector>

#include "platform/win/text.hpp"

namespace lumenwick::win {
namespace {

constexpr ULONG OPEN_EXISTING_ONLY = 1;  // FILE_OPEN
constexpr ULONG COMPLETE_IF_OPLOCKED = 0x100;  // FILE_COMPLETE_IF_OPLOCKED
constexpr NTSTATUS OPLOCK_BREAK_IN_PROGRESS = 0x108;  // STATUS_OPLOCK_BREAK_IN_PROGRESS, a success code

SECURITY_QUALITY_OF_SERVICE identification_only() {
  SECURITY_QUALITY_OF_SERVICE sqos{};
  sqos.Length = sizeof sqos;
  sqos.ImpersonationLevel = SecurityIdentification;
  sqos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  sqos.EffectiveOnly = FALSE;
  return sqos;
}

// `status` is the system's own answer, success codes included.
Result<UniqueHandle> create_relative(HANDLE parent, std::wstring_view name, ACCESS_MASK access,
                                                    DWORD share, ULONG options, NTSTATUS& status) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.data());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  SECURITY_QUALITY_OF_SERVICE sqos = identification_only();
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
  attributes.SecurityQualityOfService = &sqos;
  IO_STATUS_BLOCK status_block{};
  HANDLE raw = nullptr;
  status = ::NtCreateFile(&raw, access | SYNCHRONIZE, &attributes, &status_block, nullptr, 0, share, OPEN_EXISTING_ONLY,
                          options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return os_error(::RtlNtStatusToDosError(status));
  return UniqueHandle(raw);
}

}  // namespace

UniqueHandle open_no_follow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                            SECURITY_ATTRIBUTES* security) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW refuses folders, and without
  // SECURITY_SQOS_PRESENT it ignores the identification level.
  return UniqueHandle(::CreateFileW(path.c_str(), access, share, security, disposition,
                                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS |
                                        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                    nullptr));
}

Result<UniqueHandle> open_folder_by_path(const std::wstring& path, ACCESS_MASK access) {
  UniqueHandle folder = open_no_follow(path, access, SHARE_ALL, OPEN_EXISTING);
  if (!folder) return last_os_error();
  return folder;
}

Result<UniqueHandle> open_entry(HANDLE parent, std::wstring_view name, ACCESS_MASK access, DWORD share) {
  // An oplock that another program holds on the entry never makes the open wait for
  // its break (which that program may never acknowledge).
  return open_entry_without_waiting(parent, name, access, share, 0);
}

Result<UniqueHandle> open_entry_without_waiting(HANDLE parent, std::wstring_view name,
                                                               ACCESS_MASK access, DWORD share, ULONG options) {
  NTSTATUS status = 0;
  auto opened = create_relative(parent, name, access, share, options | COMPLETE_IF_OPLOCKED, status);
  // The handle is good, but using it would wait until the holder lets go: the entry
  // counts as held, like a sharing violation.
  if (status == OPLOCK_BREAK_IN_PROGRESS) return os_error(ERROR_SHARING_VIOLATION);
  return opened;
}

Result<std::wstring> final_path(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return last_os_error();
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.assign(n, L'\0');  // n is the size needed, with the terminator
  }
  return os_error(ERROR_INSUFFICIENT_BUFFER);  // it grew again between the two calls
}

Result<HandleFacts> handle_facts(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return last_os_error();
  auto path = final_path(handle);
  if (!path) return std::move(path).failure();
  HandleFacts facts;
  facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.disk = ::GetFileType(handle) == FILE_TYPE_DISK;
  facts.links = info.nNumberOfLinks;
  facts.final_path = std::move(*path);
  return facts;
}

Result<void> rename_by_handle(HANDLE handle, const std::wstring& new_path, bool replace) {
  const std::size_t name_bytes = new_path.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, new_path.data(), name_bytes);
  if (!::SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size())))
    return last_os_error();
  return {};
}

Result<void> delete_by_handle(HANDLE handle) {
  FILE_DISPOSITION_INFO info{TRUE};
  if (!::SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof info)) return last_os_error();
  return {};
}

}  // namespace lumenwick::win
