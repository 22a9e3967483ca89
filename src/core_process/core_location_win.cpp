/*
 * Turns Windows security descriptors into the plain records that the location rule weighs, then
 * applies that rule to the core's path. A descriptor is read from each open element, its owner and
 * access entries are copied out as text and masks, and the resulting chain keeps the path's order.
 * What cannot be read either fails the call or is recorded so that it counts against the location.
 */
#include "core_process/core_location_win.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

// An empty SID matches no account, so an unreadable one is never trusted.
std::string sid_or_empty(PSID sid) { return win::sid_text(sid).value_or(std::string()); }

AccessEntry access_entry(const ACE_HEADER* header) {
  AccessEntry entry;
  entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE: {
      const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
      entry.mask = ace->Mask;
      entry.sid = sid_or_empty(const_cast<DWORD*>(&ace->SidStart));
      break;
    }
    // Mask and SID stay unset, since the rule skips entries that do not allow.
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
      entry.allow = false;
      break;
    // The entry stays an allow with an empty SID, which is never trusted. A callback grant of
    // WRITE_DAC therefore counts as a change by others, even if it names Administrators.
    default:
      // Object and callback grants: the mask sits where it does in every ACE, the SID may not.
      entry.mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
  }
  return entry;
}

}  // namespace

SecurityInfo security_info(PSECURITY_DESCRIPTOR descriptor) {
  SecurityInfo info;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) info.owner = sid_or_empty(owner);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  // An absent `dacl` makes changeable_by_others return true. A DACL with no entries is different:
  // it grants nobody access and becomes an empty vector below.
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present || dacl == nullptr)
    return info;  // no DACL: everyone has every right
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      entries.push_back(AccessEntry{true, "", ~0u, false});  // unreadable: assume the worst
      continue;
    }
    entries.push_back(access_entry(static_cast<const ACE_HEADER*>(ace)));
  }
  info.dacl = std::move(entries);
  return info;
}

Result<SecurityInfo> security_info_of(HANDLE object) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) return os_error(error);
  // Frees the descriptor on return; the result holds copies of the SID texts, so nothing points
  // into it afterwards.
  const win::UniqueLocal owner(descriptor);
  return security_info(descriptor);
}

Result<std::vector<LocationEntry>> location_entries(const std::vector<PathElement>& path) {
  std::vector<LocationEntry> chain;
  for (const auto& element : path) {
    LocationEntry entry{win::to_utf8(element.path), element.part, {}, element.link};
    // A link keeps an empty owner, which would fail the trust test, but the rule looks at `link`
    // first and so gives the link refusal.
    if (!element.link) {
      auto info = security_info_of(element.handle.get());
      if (!info) return std::move(info.failure().within("the security of " + entry.path + " cannot be read"));
      entry.security = std::move(info).value();
    }
    chain.push_back(std::move(entry));
  }
  return chain;
}

Result<void> check_core_location(const std::vector<PathElement>& path) {
  std::vector<std::string> trusted = administrative_sids();
  // The account the service runs as is trusted too; when that is SYSTEM, the duplicate in the list
  // changes nothing.
  if (const std::string& own = win::process_user_sid(); !own.empty()) trusted.push_back(own);
  auto chain = location_entries(path);
  if (!chain) return std::move(chain).failure();
  return check_location_chain(*chain, trusted);
}

}  // namespace lumenwick
