/*
 * Opens a folder by path and then its entries relative to that handle, and reads the facts and
 * owner of whatever was opened. Failures of the opens come back as Windows error codes, with
 * NTSTATUS values translated, while the two readers only report absence. Neither open checks what
 * kind of object it got: a link or a plain file opens as well, and handle_facts is what tells them
 * apart.
 */
#include "platform/win/verified_open.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <winternl.h>

#include <vector>

#include "platform/win/text.hpp"

namespace lumenwick::win {
namespace {

constexpr ULONG OPEN_EXISTING_ONLY = 1;  // FILE_OPEN

SECURITY_QUALITY_OF_SERVICE identification_only() {
  SECURITY_QUALITY_OF_SERVICE sqos{};
  sqos.Length = sizeof sqos;
  sqos.ImpersonationLevel = SecurityIdentification;
  sqos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  sqos.EffectiveOnly = FALSE;
  return sqos;
}

std::optional<std::wstring> final_path(HANDLE handle) {
  std::vector<wchar_t> buffer(MAX_PATH);
  // Success returns the length without the terminator, which is below the buffer's size; otherwise
  // n is the room needed. For 300 characters the first call returns 301, the buffer grows to 302
  // and the next call returns 300. Looping covers a path that grows between two calls.
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(n + 1);  // n is the size needed, terminator included
  }
}

}  // namespace

std::variant<UniqueHandle, DWORD> open_folder_by_path(const std::wstring& path, ACCESS_MASK access) {
  UniqueHandle folder(::CreateFileW(path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT |
                                        SECURITY_IDENTIFICATION,
                                    nullptr));
  if (!folder) return ::GetLastError();
  return folder;
}

std::variant<UniqueHandle, DWORD> open_entry(HANDLE parent, std::wstring_view name, ACCESS_MASK access, DWORD share) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<wchar_t*>(name.data());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  SECURITY_QUALITY_OF_SERVICE sqos = identification_only();
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent, nullptr);
  // InitializeObjectAttributes has just nulled this field, so the assignment must follow it, and
  // sqos must outlive the call below.
  attributes.SecurityQualityOfService = &sqos;
  IO_STATUS_BLOCK status_block{};
  HANDLE raw = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&raw, access | SYNCHRONIZE, &attributes, &status_block, nullptr, 0, share, OPEN_EXISTING_ONLY,
                     FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) return ::RtlNtStatusToDosError(status);
  return UniqueHandle(raw);
}

std::optional<HandleFacts> handle_facts(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  auto path = final_path(handle);
  if (!path) return std::nullopt;
  HandleFacts facts;
  facts.reparse_point = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.disk = ::GetFileType(handle) == FILE_TYPE_DISK;
  facts.final_path = std::move(*path);
  return facts;
}

std::optional<std::string> owner_sid(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return std::nullopt;
  // GetSecurityInfo hands over one allocation, the descriptor, and `owner` points inside it; it is
  // held until the SID has been converted.
  const UniqueLocal descriptor_owner(descriptor);
  wchar_t* text = nullptr;
  if (owner == nullptr || !::ConvertSidToStringSidW(owner, &text)) return std::nullopt;
  const UniqueLocal text_owner(text);
  return to_utf8(text);
}

}  // namespace lumenwick::win
