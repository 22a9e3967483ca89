// The trust decisions on the facts of an open handle. Wine cannot show most of
// these on real files (owners other than the prefix's user, junctions,
// object-manager links, device files in a folder): tables reach every case here.
#include "platform/file_trust.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

// A name passes when it can only mean one entry directly inside a folder. Separators, a colon (a
// stream or a drive) and a zero byte rule it out, as do the empty name, "." and "..". Three dots
// pass, so a name made of dots is not refused as such.
TEST(FileTrust, SingleComponent) {
  struct Case {
    // A view carries its own length, so the name with a zero in the middle reaches the check as
    // three characters instead of ending after the "a".
    std::wstring_view name;
    bool single;
  };
  for (const Case& c : {Case{L"sessions", true}, Case{L"S-1-5-21-1-2-3-1001", true}, Case{L"app_alive.lock", true},
                        Case{L"", false}, Case{L".", false}, Case{L"..", false}, Case{L"a\\b", false},
                        Case{L"a/b", false}, Case{L"file:stream", false}, Case{L"C:", false},
                        Case{std::wstring_view(L"a\0b", 3), false}, Case{L"...", true}})
    EXPECT_EQ(is_single_component(c.name), c.single) << std::wstring(c.name).size();
}

// The comparison is textual: one trailing backslash makes two paths differ, so both sides must be
// given in the same form.
TEST(FileTrust, SamePathIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(same_path(L"\\\\?\\C:\\ProgramData\\Lumenwick\\Sessions", L"\\\\?\\c:\\programdata\\lumenwick\\sessions"));
  EXPECT_FALSE(same_path(L"\\\\?\\C:\\Data\\x", L"\\\\?\\C:\\Data\\x\\"));
  EXPECT_FALSE(same_path(L"\\\\?\\C:\\Data\\x", L"\\\\?\\C:\\Data\\y"));
  EXPECT_FALSE(same_path(L"\\\\?\\C:\\Data\\\u00C9", L"\\\\?\\C:\\Data\\\u00E9"));  // refused, never wrongly equal
}

const std::wstring DATA = L"\\\\?\\C:\\ProgramData\\Lumenwick";
const std::wstring MARKER = DATA + L"\\proxy_owner.json";

struct FactsCase {
  const char* name;
  // The braced values in the table fill reparse_point, directory, disk and final_path in that
  // order, so reordering those fields would change what each row means.
  HandleFacts facts;
  FileKind kind;
  bool trusted;
};

// The final path must equal the expected one apart from ASCII case; lying inside the data
// directory is not enough. With MARKER expected, a handle that resolved to helper.log beside it is
// refused. Each refused row differs from one of the first two rows in a single fact, so a failing
// row points at the rule that broke.
TEST(FileTrust, HandleFacts) {
  // The path expected by the Directory rows; the File rows expect MARKER, and the check below the
  // table chooses between them by kind.
  const std::wstring user_dir = DATA + L"\\sessions\\S-1-5-21-1-2-3-1001";
  for (const FactsCase& c : {
           FactsCase{"a plain marker file", {false, false, true, MARKER}, FileKind::File, true},
           FactsCase{"a plain user folder", {false, true, true, user_dir}, FileKind::Directory, true},
           FactsCase{"a marker named in another case", {false, false, true, DATA + L"\\PROXY_OWNER.JSON"},
                     FileKind::File, true},
           FactsCase{"a reparse point (link or junction)", {true, true, true, user_dir}, FileKind::Directory, false},
           FactsCase{"a file reparse point", {true, false, true, MARKER}, FileKind::File, false},
           FactsCase{"a pipe", {false, false, false, MARKER}, FileKind::File, false},
           FactsCase{"a folder where a file belongs", {false, true, true, MARKER}, FileKind::File, false},
           FactsCase{"a file where a folder belongs", {false, false, true, user_dir}, FileKind::Directory, false},
           FactsCase{"resolved outside the data directory", {false, false, true, L"\\\\?\\C:\\Windows\\win.ini"},
                     FileKind::File, false},
           FactsCase{"resolved to another file of the data directory", {false, false, true, DATA + L"\\helper.log"},
                     FileKind::File, false},
           FactsCase{"resolved to a remote share", {false, false, true, L"\\\\?\\UNC\\host\\share\\proxy_owner.json"},
                     FileKind::File, false},
           FactsCase{"no final path", {false, false, true, L""}, FileKind::File, false},
       })
    EXPECT_EQ(handle_is_trusted(c.facts, c.kind, c.kind == FileKind::File ? MARKER : user_dir), c.trusted) << c.name;
}

constexpr std::string_view OWN = "S-1-5-21-0-0-0-1000";

// Facts that pass the log file checks. Only disk and the path are set, so the other fields rely on
// their defaults; the tests start from here and change what they need.
HandleFacts regular(std::wstring path = DATA + L"\\helper.log") {
  HandleFacts f;
  f.disk = true;
  f.final_path = std::move(path);
  return f;
}

// Containment is strict: after the directory must come a backslash and then components that are
// neither empty nor "." nor "..". A shared prefix does not count: in DATA followed by
// "2\helper.log", the character after the prefix is "2" and not a separator.
TEST(FileTrust, PathWithinTheDirectory) {
  struct Case {
    std::wstring path;
    bool within;
  } cases[] = {
      {DATA + L"\\helper.log", true},
      {DATA + L"\\sessions\\S-1-5-21-1\\app_alive.lock", true},
      {L"\\\\?\\c:\\programdata\\LUMENWICK\\helper.log", true},  // case of ASCII letters does not matter
      {DATA, false},                                              // the directory itself
      {DATA + L"\\", false},
      {DATA + L"2\\helper.log", false},                           // a sibling sharing the prefix
      {DATA + L".untrusted-x\\helper.log", false},
      {L"\\\\?\\C:\\Windows\\System32\\config\\SAM", false},
      {L"\\\\?\\Z:\\tmp\\elsewhere", false},                     // Wine's view of a Linux path
      {DATA + L"\\..\\elsewhere", false},
      {DATA + L"\\.\\helper.log", false},
      {DATA + L"\\a\\\\b", false},
      {L"\\\\?\\UNC\\server\\share\\helper.log", false},
      {L"", false},
  };
  // The message narrows each wide character to a char, which keeps the text readable because the
  // paths in this table are ASCII.
  for (const auto& c : cases) EXPECT_EQ(path_within(c.path, DATA), c.within) << std::string(c.path.begin(), c.path.end());
  EXPECT_TRUE(path_within(DATA + L"\\helper.log", DATA + L"\\")) << "a trailing separator on the directory";
  EXPECT_FALSE(path_within(L"\\x", L"")) << "an empty directory contains nothing";
}

// The reason a check gives; absent when it passed.
std::optional<std::string> why_not(const Result<void>& check) {
  // With a pass shown as absence, one EXPECT_EQ checks both the verdict and the exact wording of
  // the reason.
  if (check) return std::nullopt;
  return message(check.failure());
}

// Link counts of 0 and 2 are both refused, so testing only for more than one link would not be
// enough.
TEST(FileTrust, LogFileChecks) {
  // Each call starts from a new set of passing facts, so a change made for one row cannot leak
  // into another.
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
         // Two reasons apply at once, to pin which is told: the answer must be the reparse point,
         // not "3 links".
         f.reparse_point = true;
         f.links = 3;
       }),
       "a reparse point"},
  };
  for (const auto& c : cases) EXPECT_EQ(why_not(check_file_trust(c.facts, DATA)), c.distrust) << c.name;
}

// Wine invents every file's owner (the prefix's user), so the owner rule of the
// logs is shown here on facts: a log that a user made in the name's gap during a
// rotation, or before the service ran, is not written to.
TEST(FileTrust, LogFilesMustBeOwnedBySystemAdministratorsOrTheService) {
  const std::string service = "S-1-5-21-0-0-0-1000";
  struct Case {
    const char* name;
    HandleFacts facts;
    // An empty owner stands for one that could not be read. It is refused with a wording of its
    // own, since there is no SID to quote.
    std::string owner;
    std::optional<std::string> distrust;
  } cases[] = {
      {"SYSTEM's", regular(), std::string(SYSTEM_SID), std::nullopt},
      {"Administrators'", regular(), std::string(ADMINISTRATORS_SID), std::nullopt},
      {"the service account's", regular(), service, std::nullopt},
      {"a user's", regular(), "S-1-5-21-7-7-7-1001", "owned by S-1-5-21-7-7-7-1001"},
      {"Everyone's", regular(), "S-1-1-0", "owned by S-1-1-0"},
      {"owner unreadable", regular(), "", "owned by an unknown account"},
      {"a link says so first", regular(L"\\\\?\\C:\\Windows\\win.ini"), "S-1-5-21-7-7-7-1001",
       "outside the data directory"},
  };
  // The file's own facts are judged before its owner: the last row fails on both, and the reason
  // must be the path.
  for (const auto& c : cases)
    EXPECT_EQ(why_not(check_log_file_trust(c.facts, DATA, c.owner, service)), c.distrust) << c.name;
}

TEST(FileTrust, DataFolderChecks) {
  // Here the final path is the data directory itself, which path_within refuses, so the folder
  // check has to compare for the same place and not for containment.
  HandleFacts folder = regular(DATA);
  folder.directory = true;
  // Copied after the directory flag is set, so it differs from the accepted folder in the reparse
  // flag alone.
  HandleFacts link = folder;
  link.reparse_point = true;
  const HandleFacts file = regular(DATA);
  HandleFacts elsewhere = folder;
  // The reparse flag stays unset, so the final path is the only sign that the folder was reached
  // through a link.
  elsewhere.final_path = L"\\\\?\\Z:\\tmp\\planted";
  HandleFacts other_case = folder;
  other_case.final_path = L"\\\\?\\c:\\PROGRAMDATA\\lumenwick";
  struct Case {
    const char* name;
    // Refers to the named facts above, which must outlive the table.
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
  // The link row has Administrators as its owner and is still refused: a good owner does not make
  // up for bad facts.
  for (const auto& c : cases) EXPECT_EQ(why_not(check_folder_trust(c.facts, DATA, c.owner, OWN)), c.distrust) << c.name;
}

// SIDs are matched whole, not by prefix. The user's SID ends in 1001, and the same SID ending in
// 10011 is refused, just as "S-1-5-18-1" is not taken for SYSTEM.
TEST(FileTrust, Owners) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    std::string_view owner;
    bool trusted;
  };
  for (const Case& c : {Case{user, true},                   // the user (or the service's own account)
                        Case{"S-1-5-18", true},             // SYSTEM
                        Case{"S-1-5-32-544", true},         // Administrators
                        Case{"S-1-5-21-1-2-3-1002", false}, // another user
                        Case{"S-1-5-32-545", false},        // Users
                        Case{"S-1-5-21-1-2-3-513", false},  // the user's domain's users (Wine's owner of a job made without one)
                        Case{"S-1-1-0", false},             // Everyone
                        Case{"S-1-5-18-1", false},          // not SYSTEM, only alike
                        Case{"S-1-5-21-1-2-3-10011", false}, Case{"", false}})
    EXPECT_EQ(owner_is_trusted(c.owner, user), c.trusted) << c.owner;
  // Two empty strings compare equal, so a plain comparison of owner and account would accept this;
  // the empty case has to be ruled out by itself.
  EXPECT_FALSE(owner_is_trusted("", "")) << "an unknown account does not trust an unknown owner";
  EXPECT_FALSE(owner_is_trusted(user, "")) << "with no account known, only SYSTEM and Administrators";
}

}  // namespace
}  // namespace lumenwick
