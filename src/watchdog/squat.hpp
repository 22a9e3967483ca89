#pragma once
// Whether an entry the desktop client needs in the data directory was made there by
// someone else (any user may create entries there) and must be moved aside so that
// the client can make its own. Decided on facts read through a handle.
#include <string_view>

#include "platform/file_trust.hpp"

namespace lumenwick::watchdog {

enum class SquatVerdict {
  Use,        // the user's own (or SYSTEM's, or Administrators')
  MoveAside,  // a plain folder or file of someone else at the user's name
  Refuse,     // a link or unknown: not renamed (a rename through it could reach its target)
};

// The folder "sessions\<sid>": `facts` of its handle, `expected` its parent's final
// path with the SID, `owner` its owner's SID text ("" when unreadable).
SquatVerdict user_folder_verdict(const HandleFacts& facts, std::wstring_view expected, std::string_view owner,
                                 std::string_view sid);

// "proxy_owner.json" while `sid`'s client is alive: someone else's marker keeps that
// client from writing its own. An unreadable owner is not grounds to move it.
bool marker_is_squatted(std::string_view owner, std::string_view sid);

}  // namespace lumenwick::watchdog
