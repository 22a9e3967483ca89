/*
 * Sorts entries found at the client's names into usable, to be moved aside, or not to be touched,
 * from the handle's facts and the owner alone.
 */
#include "watchdog/squat.hpp"

namespace lumenwick::watchdog {

SquatVerdict user_folder_verdict(const HandleFacts& facts, std::wstring_view expected, std::string_view owner,
                                 std::string_view sid) {
  if (facts.reparse_point || !facts.disk || !same_path(facts.final_path, expected)) return SquatVerdict::Refuse;
  // A file is moved aside whoever owns it; the owner matters only for a folder.
  if (!facts.directory) return SquatVerdict::MoveAside;
  if (owner.empty()) return SquatVerdict::Refuse;
  return owner_is_trusted(owner, sid) ? SquatVerdict::Use : SquatVerdict::MoveAside;
}

bool marker_is_squatted(std::string_view owner, std::string_view sid) {
  return !owner.empty() && !owner_is_trusted(owner, sid);
}

}  // namespace lumenwick::watchdog
