#pragma once
// The core's location as the system describes it, for the rule in core_location.hpp.
#include <windows.h>

#include <vector>

#include "core_process/core_location.hpp"
#include "core_process/file_digest_win.hpp"
#include "platform/result.hpp"

namespace lumenwick {

// Owner and DACL of a descriptor; an entry of a kind other than the plain allow
// and deny entries keeps an empty SID.
SecurityInfo security_info(PSECURITY_DESCRIPTOR descriptor);

// The owner and DACL of an open file or folder, or the OS error.
Result<SecurityInfo> security_info_of(HANDLE object);

// The entries of an inspected path for the rule (a link's security is not read:
// it is refused whatever it says), or why a security cannot be read.
Result<std::vector<LocationEntry>> location_entries(const std::vector<PathElement>& path);

// Refused, with the reply, when an element of the core's inspected path (the root
// first) is a link or can be changed by others, or its security cannot be read.
Result<void> check_core_location(const std::vector<PathElement>& path);

}  // namespace lumenwick
