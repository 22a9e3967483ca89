#pragma once
// Whether the core's file and the folders above it are safe from other users: a
// core that someone else can replace, or beside which someone else can plant a
// DLL, would run as the service. Decided on security descriptors, apart from the system.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// What a descriptor belongs to: the rights that matter differ.
enum class LocationPart {
  Folder,      // above the core's folder: only renaming, deleting or re-permitting entries changes the path
  CoreFolder,  // the core's own folder: adding a file there (a DLL beside the core) counts as well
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
};

// The reply for the first entry (from the volume root down to the file) that others
// can change, or nothing when none can.
std::optional<std::string> insecure_location_text(const std::vector<LocationEntry>& chain,
                                                  const std::vector<std::string>& trusted);

}  // namespace lumenwick
