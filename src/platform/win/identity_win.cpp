#include "platform/win/identity.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/no_destructor.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"

namespace lumenwick::win {
namespace {

std::uint64_t joined(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

std::string read_process_user_sid() {
  UniqueHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  auto sid = token_user_sid(token.get());
  return sid ? std::move(*sid) : std::string();
}

}  // namespace

Result<FileIdentity> file_identity(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return last_os_error();
  return FileIdentity{info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow)};
}

Result<std::wstring> process_image_path(HANDLE process) {
  std::wstring name(32768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!::QueryFullProcessImageNameW(process, 0, name.data(), &size)) return last_os_error();
  name.resize(size);
  return name;
}

Result<std::uint64_t> process_creation_time(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return last_os_error();
  return joined(created.dwHighDateTime, created.dwLowDateTime);
}

Result<std::string> sid_text(PSID sid) {
  if (sid == nullptr) return os_error(ERROR_INVALID_SID);
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return last_os_error();
  const UniqueLocal owner(text);
  return to_utf8(text);
}

Result<std::string> token_user_sid(HANDLE token) {
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, nullptr, 0, &size) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return last_os_error();
  std::vector<unsigned char> buffer(size);  // operator new's alignment suits TOKEN_USER
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return last_os_error();
  return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

Result<std::string> owner_sid(HANDLE handle, SE_OBJECT_TYPE type) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      ::GetSecurityInfo(handle, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return os_error(status);
  const UniqueLocal release(descriptor);
  return sid_text(owner);
}

const std::string& process_user_sid() {
  static NoDestructor<const std::string> sid(read_process_user_sid());
  return *sid;
}

}  // namespace lumenwick::win
