// Whose the client's entries are. Wine invents every file's owner (the prefix user),
// so these decisions are tested on facts here; tests/watchdog/proxy_check_win_test
// shows the moves themselves.
#include "watchdog/squat.hpp"

#include <gtest/gtest.h>

namespace lumenwick::watchdog {
namespace {

constexpr std::string_view USER = "S-1-5-21-1-2-3-1001";
constexpr std::string_view OTHER = "S-1-5-21-1-2-3-1002";
const std::wstring EXPECTED = L"\\\\?\\C:\\ProgramData\\Lumenwick\\sessions\\S-1-5-21-1-2-3-1001";

// The defaults describe a plain entry on a disk at the expected path, so each case spells out just
// the fact it changes.
HandleFacts facts(bool directory, bool reparse = false, std::wstring path = EXPECTED, bool disk = true) {
  HandleFacts f;
  f.directory = directory;
  f.reparse_point = reparse;
  f.final_path = std::move(path);
  f.disk = disk;
  return f;
}

// The junction, the redirected path and the non-disk entry belong to OTHER, who would otherwise
// get MoveAside, so they show that Refuse takes precedence over ownership. The SID ending in 10011
// begins with the whole of USER, so a prefix comparison would wrongly accept it.
TEST(UserFolder, OnlyTheUsersOwnIsUsedAndOnlyPlainEntriesAreMoved) {
  struct Case {
    const char* what;
    HandleFacts facts;
    std::string_view owner;
    SquatVerdict verdict;
  } cases[] = {
      {"the user's folder", facts(true), USER, SquatVerdict::Use},
      {"made by SYSTEM", facts(true), SYSTEM_SID, SquatVerdict::Use},
      {"made by Administrators", facts(true), ADMINISTRATORS_SID, SquatVerdict::Use},
      {"made by another user", facts(true), OTHER, SquatVerdict::MoveAside},
      {"a file of the user", facts(false), USER, SquatVerdict::MoveAside},
      {"a file of another user", facts(false), OTHER, SquatVerdict::MoveAside},
      {"owner unreadable", facts(true), "", SquatVerdict::Refuse},
      {"a junction", facts(true, true), OTHER, SquatVerdict::Refuse},
      {"a link resolved elsewhere", facts(true, false, L"\\\\?\\C:\\Users\\eve"), OTHER, SquatVerdict::Refuse},
      {"not on a disk", facts(false, false, EXPECTED, false), OTHER, SquatVerdict::Refuse},
      {"another user's SID as name", facts(true), "S-1-5-21-1-2-3-10011", SquatVerdict::MoveAside},
  };
  for (const auto& c : cases) EXPECT_EQ(user_folder_verdict(c.facts, EXPECTED, c.owner, USER), c.verdict) << c.what;
}

// An unreadable owner ("") does not count as squatted here, whereas the folder verdict refuses it.
// Owners are compared whole: a SID ending in 100 is not the one ending in 1001.
TEST(OwnerMarker, SquattedWhenNeitherTheUserNorSystemNorAdministratorsOwnIt) {
  struct Case {
    std::string_view owner;
    bool squatted;
  } cases[] = {
      {USER, false}, {SYSTEM_SID, false}, {ADMINISTRATORS_SID, false}, {OTHER, true}, {"", false},
      {"S-1-5-21-1-2-3-100", true},  // a prefix of the user's SID is another account
  };
  for (const auto& c : cases) EXPECT_EQ(marker_is_squatted(c.owner, USER), c.squatted) << c.owner;
}

}  // namespace
}  // namespace lumenwick::watchdog
