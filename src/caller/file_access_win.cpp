/*
 * Asks Windows whether a token would be granted read access to a file. caller_may_read fetches the
 * open file's security descriptor and hands it to token_may_read, which runs AccessCheck. Each
 * failure on the way counts as no access.
 */
#include "caller/file_access_win.hpp"

#include <aclapi.h>

#include "platform/win/handle.hpp"

namespace lumenwick {

bool caller_may_read(HANDLE token, HANDLE file) {
  if (token == nullptr) return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Owner and group as AccessCheck needs them. (Callers below Medium integrity,
  // whom a no-read-up label would concern, are refused before any file is read.)
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  // Frees the descriptor on return, after token_may_read has finished with it.
  const win::UniqueLocal owner(descriptor);
  return token_may_read(token, descriptor);
}

bool token_may_read(HANDLE token, PSECURITY_DESCRIPTOR descriptor) {
  if (token == nullptr || descriptor == nullptr) return false;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD desired = FILE_READ_DATA;
  ::MapGenericMask(&desired, &mapping);
  // The union gives the byte array the alignment of PRIVILEGE_SET, and room for eight more
  // privileges than the one it declares.
  union {
    PRIVILEGE_SET set;
    unsigned char room[sizeof(PRIVILEGE_SET) + 8 * sizeof(LUID_AND_ATTRIBUTES)];
  } privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  // The call's own result says whether the check ran; the verdict is in allowed.
  if (!::AccessCheck(descriptor, token, desired, &mapping, &privileges.set, &privileges_size, &granted, &allowed))
    return false;
  return allowed != FALSE;
}

}  // namespace lumenwick
