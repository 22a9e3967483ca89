#pragma once
// Whether the core's file and the folders above it are safe from other users: a
// core that someone else can replace, or beside which someone else can plant a
// DLL, would run as the service. Decided on security descriptors, apart from the system.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace lumenwick {

// One entry of a discretionary ACL, as far as the rule needs it.
struct AccessEntry {
  bool allow = true;          // false for every kind of deny entry
  std::string sid;            // text form; empty when the entry's kind names no plain SID
  std::uint32_t mask = 0;
  bool inherit_only = false;  // applies to children only, not to the object itself
};

struct SecurityInfo {
  std::string owner;                              // text form of the owner SID
  std::optional<std::vector<AccessEntry>> dacl;   // absent: a NULL DACL, which lets everyone in
};

// What a descriptor belongs to: the rights that matter differ. The core's argument,
// when it names a file, is judged with the same parts (its folder as CoreFolder, the
// file as CoreFile): a configuration that others can change or replace is theirs.
enum class LocationPart {
  DriveRoot,   // like Folder, but it cannot be deleted or renamed, so DELETE on it changes nothing
  Folder,      // above the core's folder: only what replaces the next element of the path counts
               // (deleting or renaming it, deleting its entries, re-permitting or taking it over)
  CoreFolder,  // the core's own folder: any change of its content counts as well (a DLL or a
               // ".local" folder beside the core redirects what it loads)
  CoreFile,
};

// SYSTEM, Administrators and TrustedInstaller.
const std::vector<std::string>& administrative_sids();

// Whether anyone but `trusted` owns it or may change it; deny entries are not
// weighed (a grant to others counts even if a deny entry might shadow it).
bool changeable_by_others(const SecurityInfo& info, LocationPart part, const std::vector<std::string>& trusted);

struct LocationEntry {
  std::string path;  // as the reply names it
  LocationPart part;
  SecurityInfo security;
  bool link = false;  // a reparse point (junction, symbolic link, mount point) or resolved elsewhere
};

// What the refusals tell the user to do.
inline constexpr std::string_view LOCATION_ADVICE = "install Lumenwick for all users, for example under C:\\Program Files";

// How a chain's refusals name what they judge, who the others are, and what to do.
struct LocationWording {
  std::string_view file;    // before the file's path
  std::string_view folder;  // before a folder's path
  std::string_view others;  // who may not change it
  std::string_view advice;
};
inline constexpr LocationWording CORE_LOCATION_WORDING = {"the core file ", "the core's folder ",
                                                          "users other than administrators", LOCATION_ADVICE};

// Refused, with the reply for the first entry (from the volume root down to the file)
// that is a link or that others can change; done when none is.
Result<void> check_location_chain(const std::vector<LocationEntry>& chain, const std::vector<std::string>& trusted,
                                  const LocationWording& wording = CORE_LOCATION_WORDING);
// The same for links alone, whoever may change the entries.
Result<void> check_chain_links(const std::vector<LocationEntry>& chain, const LocationWording& wording);

// The reply when a folder on the core's path stays held by another program in a way
// that keeps it from being pinned.
std::string folder_in_use_text(const std::string& folder);

}  // namespace lumenwick
