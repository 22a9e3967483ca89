#pragma once
// The start checks' view of a requested core file with the real system: inspected,
// held, hashed and launched through the one handle.
#include <windows.h>

#include <string>

#include "core_process/core_slot_win.hpp"
#include "core_process/start_request.hpp"

namespace lumenwick {

// Candidates whose digest is taken through the handle that `slot` then launches from:
// only paths that core_path_allowed accepts are opened at all, a core whose location is
// a link or can be changed by others is refused before its data is opened, and a file
// that the caller (`caller_token`, an impersonation token) may not read is taken as
// unreadable. A launched core belongs to `owner` (an administrator when told so).
OpenCandidate verified_candidates(CoreSlot& slot, HANDLE caller_token, std::string owner,
                                  bool owner_is_administrator = false);

}  // namespace lumenwick
