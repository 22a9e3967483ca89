#include "core_process/core_location.hpp"

#include <algorithm>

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

constexpr std::uint32_t RENAME_OR_REPERMIT = DELETE | DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
constexpr std::uint32_t ANY_CHANGE =
    RENAME_OR_REPERMIT | WRITE_DATA_OR_ADD_FILE | APPEND_DATA_OR_ADD_SUBDIRECTORY | GENERIC_WRITE;

// Adding an entry to a folder above the core's cannot change the path to it (the
// volume root lets every user create folders), so only the core's folder counts it.
std::uint32_t change_rights(LocationPart part) {
  return part == LocationPart::Folder ? RENAME_OR_REPERMIT : ANY_CHANGE;
}

bool is_trusted(const std::string& sid, const std::vector<std::string>& trusted) {
  return !sid.empty() && std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
}

}  // namespace

const std::vector<std::string>& administrative_sids() {
  static const std::vector<std::string> sids = {
      "S-1-5-18",      // SYSTEM
      "S-1-5-32-544",  // Administrators
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
  };
  return sids;
}

bool changeable_by_others(const SecurityInfo& info, LocationPart part, const std::vector<std::string>& trusted) {
  if (!is_trusted(info.owner, trusted) || !info.dacl) return true;
  const std::uint32_t rights = change_rights(part);
  return std::any_of(info.dacl->begin(), info.dacl->end(), [&](const AccessEntry& entry) {
    return entry.allow && !entry.inherit_only && (entry.mask & rights) != 0 && !is_trusted(entry.sid, trusted);
  });
}

std::optional<std::string> insecure_location_text(const std::vector<LocationEntry>& chain,
                                                  const std::vector<std::string>& trusted) {
  for (const auto& entry : chain) {
    if (!changeable_by_others(entry.security, entry.part, trusted)) continue;
    const std::string what = entry.part == LocationPart::CoreFile ? "the core file " : "the core's folder ";
    return what + entry.path +
           " can be changed by users other than administrators; install the core where only administrators can write";
  }
  return std::nullopt;
}

}  // namespace lumenwick
