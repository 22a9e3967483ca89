// The trust decisions on in-memory facts. Wine cannot show most of these on
// real files (owners other than the prefix's user, junctions, object-manager
// links, device files in a folder): tables reach every case here instead.
#include "platform/file_trust.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

constexpr std::string_view OWN = "S-1-5-21-0-0-0-1000";
const std::wstring DIR = L"\\\\?\\C:\\ProgramData\\Lumenwick";

HandleFacts regular(std::wstring path = DIR + L"\\helper.log") {
  HandleFacts f;
  f.final_path = std::move(path);
  return f;
}

TEST(FileTrust, OwnersOfTheDataDirectory) {
  struct Case {
    std::string_view owner, own;
    bool trusted;
  } cases[] = {
      {"S-1-5-18", OWN, true},                 // SYSTEM
      {"S-1-5-32-544", OWN, true},             // Administrators
      {OWN, OWN, true},                        // the service's own account
      {"S-1-5-21-0-0-0-1001", OWN, false},     // another user
      {"S-1-5-32-545", OWN, false},            // Users
      {"S-1-1-0", OWN, false},                 // Everyone
      {"S-1-5-18-1", OWN, false},              // not SYSTEM, only alike
      {"", OWN, false},                        // unknown owner
      {"", "", false},                         // unknown own account does not trust an unknown owner
  };
  for (const auto& c : cases) EXPECT_EQ(trusted_owner(c.owner, c.own), c.trusted) << c.owner;
}

TEST(FileTrust, PathWithinTheDirectory) {
  struct Case {
    std::wstring path;
    bool within;
  } cases[] = {
      {DIR + L"\\helper.log", true},
      {DIR + L"\\sessions\\S-1-5-21-1\\app_alive.lock", true},
      {L"\\\\?\\c:\\programdata\\LUMENWICK\\helper.log", true},  // case of ASCII letters does not matter
      {DIR, false},                                              // the directory itself
      {DIR + L"\\", false},
      {DIR + L"2\\helper.log", false},                           // a sibling sharing the prefix
      {DIR + L".untrusted-x\\helper.log", false},
      {L"\\\\?\\C:\\Windows\\System32\\config\\SAM", false},
      {L"\\\\?\\Z:\\tmp\\elsewhere", false},                     // Wine's view of a Linux path
      {DIR + L"\\..\\elsewhere", false},
      {DIR + L"\\.\\helper.log", false},
      {DIR + L"\\a\\\\b", false},
      {L"\\\\?\\UNC\\server\\share\\helper.log", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, DIR), c.within) << std::string(c.path.begin(), c.path.end());
  EXPECT_TRUE(path_within(DIR + L"\\helper.log", DIR + L"\\")) << "a trailing separator on the directory";
  EXPECT_FALSE(path_within(L"\\x", L"")) << "an empty directory contains nothing";
}

TEST(FileTrust, LogFileChecks) {
  const auto with = [](auto change) {
    HandleFacts f = regular();
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    HandleFacts facts;
    std::optional<std::string> distrust;
  } cases[] = {
      {"own regular file", regular(), std::nullopt},
      {"reparse point (symbolic link, junction)", with([](HandleFacts& f) { f.reparse_point = true; }),
       "a reparse point"},
      {"folder in the file's place", with([](HandleFacts& f) { f.directory = true; }), "a directory"},
      {"pipe or device", with([](HandleFacts& f) { f.disk = false; }), "not a disk file"},
      {"hard link to another file", with([](HandleFacts& f) { f.links = 2; }), "2 links"},
      {"no link at all (being deleted)", with([](HandleFacts& f) { f.links = 0; }), "0 links"},
      {"resolves outside", regular(L"\\\\?\\C:\\Windows\\win.ini"), "outside the data directory"},
      {"reparse point wins over a good path", with([](HandleFacts& f) {
         f.reparse_point = true;
         f.links = 3;
       }),
       "a reparse point"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_distrust(c.facts, DIR), c.distrust) << c.name;
}

TEST(FileTrust, DataFolderChecks) {
  HandleFacts folder = regular(DIR);
  folder.directory = true;
  HandleFacts link = folder;
  link.reparse_point = true;
  const HandleFacts file = regular(DIR);
  HandleFacts elsewhere = folder;
  elsewhere.final_path = L"\\\\?\\Z:\\tmp\\planted";
  HandleFacts other_case = folder;
  other_case.final_path = L"\\\\?\\c:\\PROGRAMDATA\\lumenwick";
  struct Case {
    const char* name;
    const HandleFacts& facts;
    std::string_view owner;
    std::optional<std::string> distrust;
  } cases[] = {
      {"own folder", folder, OWN, std::nullopt},
      {"SYSTEM's folder", folder, SYSTEM_SID, std::nullopt},
      {"Administrators' folder", folder, ADMINISTRATORS_SID, std::nullopt},
      {"a user's folder", folder, "S-1-5-21-9-9-9-1001", "owned by S-1-5-21-9-9-9-1001"},
      {"owner unknown", folder, "", "owned by an unknown account"},
      {"link to a folder, even an admin's", link, ADMINISTRATORS_SID, "a reparse point"},
      {"a file in the folder's place", file, SYSTEM_SID, "not a directory"},
      {"resolves elsewhere (Wine's view of a link)", elsewhere, OWN, "a link to another place"},
      {"same place, other case of letters", other_case, OWN, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_distrust(c.facts, DIR, c.owner, OWN), c.distrust) << c.name;
}

}  // namespace
}  // namespace lumenwick
