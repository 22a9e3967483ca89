#pragma once
// Whether a caller may read a file, judged by the file's own security descriptor
// against the caller's token, so that the service reads for a caller only what
// the caller could read itself.
#include <windows.h>

namespace lumenwick {

// `token`: an impersonation token (IdentifiedCaller::token); `file`: open with
// READ_CONTROL. False when the descriptor cannot be read or the check fails.
bool caller_may_read(HANDLE token, HANDLE file);
// The same judgement on a descriptor at hand.
bool token_may_read(HANDLE token, PSECURITY_DESCRIPTOR descriptor);

}  // namespace lumenwick
