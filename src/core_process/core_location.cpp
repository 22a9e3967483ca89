#include "core_process/core_location.hpp"

#include <algorithm>

#include "platform/well_known_sids.hpp"

namespace lumenwick {
namespace {

// Access rights as the system defines them.
constexpr std::uint32_t WRITE_DATA_OR_ADD_FILE = 0x2;
constexpr std::uint32_t APPEND_DATA_OR_ADD_SUBDIRECTORY = 0x4;
constexpr std::uint32_t DELETE_CHILD = 0x40;
constexpr std::uint32_t DELETE = 0x10000;
constexpr std::uint32_t WRITE_DAC = 0x40000;
constexpr std::uint32_t WRITE_OWNER = 0x80000;
constexpr std::uint32_t GENERIC_ALL = 0x10000000;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000;

// What replaces the next element of the path: removing or renaming an entry, re-permitting
// or taking over the folder. Adding an entry to a folder above the core's cannot change
// the path to it (the volume root lets every user create folders).
constexpr std::uint32_t REPLACE_NEXT = DELETE | DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
constexpr std::uint32_t ANY_CHANGE =
    REPLACE_NEXT | WRITE_DATA_OR_ADD_FILE | APPEND_DATA_OR_ADD_SUBDIRECTORY | GENERIC_WRITE;

std::uint32_t change_rights(LocationPart part) {
  switch (part) {
    case LocationPart::DriveRoot:
      return REPLACE_NEXT & ~DELETE;  // a root cannot be deleted or renamed
    case LocationPart::Folder:
      return REPLACE_NEXT;
    default:
      return ANY_CHANGE;
  }
}

// CREATOR OWNER and CREATOR GROUP are templates for what inherits: no token holds them,
// so a grant to them on the object itself lets nobody in.
bool is_creator_template(const std::string& sid) { return sid == "S-1-3-0" || sid == "S-1-3-1"; }

bool is_trusted(const std::string& sid, const std::vector<std::string>& trusted) {
  return !sid.empty() && std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
}

}  // namespace

const std::vector<std::string>& administrative_sids() {
  static const std::vector<std::string> sids = {
      std::string(SYSTEM_SID), std::string(ADMINISTRATORS_SID), std::string(TRUSTED_INSTALLER_SID)};
  return sids;
}

bool changeable_by_others(const SecurityInfo& info, LocationPart part, const std::vector<std::string>& trusted) {
  if (!is_trusted(info.owner, trusted) || !info.dacl) return true;
  const std::uint32_t rights = change_rights(part);
  return std::any_of(info.dacl->begin(), info.dacl->end(), [&](const AccessEntry& entry) {
    return entry.allow && !entry.inherit_only && (entry.mask & rights) != 0 && !is_trusted(entry.sid, trusted) &&
           !is_creator_template(entry.sid);
  });
}

namespace {

const std::string_view& name_of(const LocationEntry& entry, const LocationWording& wording) {
  return entry.part == LocationPart::CoreFile ? wording.file : wording.folder;
}

Failure link_refusal(const LocationEntry& entry, const LocationWording& wording) {
  return Failure(std::string(name_of(entry, wording)) + entry.path +
                 " is a link (a junction, symbolic link or mount point), which can lead elsewhere; " +
                 std::string(wording.advice));
}

}  // namespace

Result<void> check_location_chain(const std::vector<LocationEntry>& chain, const std::vector<std::string>& trusted,
                                  const LocationWording& wording) {
  for (const auto& entry : chain) {
    if (entry.link) return link_refusal(entry, wording);
    if (changeable_by_others(entry.security, entry.part, trusted))
      return Failure(std::string(name_of(entry, wording)) + entry.path + " can be changed by " +
                     std::string(wording.others) + "; " + std::string(wording.advice));
  }
  return {};
}

Result<void> check_chain_links(const std::vector<LocationEntry>& chain, const LocationWording& wording) {
  for (const auto& entry : chain)
    if (entry.link) return link_refusal(entry, wording);
  return {};
}

std::string folder_in_use_text(const std::string& folder) {
  return "the core's folder " + folder + " is in use by another program";
}

}  // namespace lumenwick
