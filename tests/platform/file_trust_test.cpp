// The trust decisions on the facts of an open handle. The facts come from the system
// (under Wine only some of them can be produced: owners are always the prefix's user,
// junctions cannot be made), so every combination is tested here on plain values.
#include "platform/file_trust.hpp"

#include <gtest/gtest.h>

namespace lumenwick {
namespace {

TEST(FileTrust, SingleComponent) {
  struct Case {
    std::wstring_view name;
    bool single;
  };
  for (const Case& c : {Case{L"sessions", true}, Case{L"S-1-5-21-1-2-3-1001", true}, Case{L"app_alive.lock", true},
                        Case{L"", false}, Case{L".", false}, Case{L"..", false}, Case{L"a\\b", false},
                        Case{L"a/b", false}, Case{L"file:stream", false}, Case{L"C:", false},
                        Case{std::wstring_view(L"a\0b", 3), false}, Case{L"...", true}})
    EXPECT_EQ(is_single_component(c.name), c.single) << std::wstring(c.name).size();
}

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
  HandleFacts facts;
  FileKind kind;
  bool trusted;
};

TEST(FileTrust, HandleFacts) {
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

TEST(FileTrust, Owners) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  struct Case {
    std::string_view owner;
    bool trusted;
  };
  for (const Case& c : {Case{user, true}, Case{"S-1-5-18", true}, Case{"S-1-5-32-544", true},
                        Case{"S-1-5-21-1-2-3-1002", false}, Case{"S-1-5-32-545", false},  // Users
                        Case{"S-1-1-0", false},                                           // Everyone
                        Case{"S-1-5-21-1-2-3-10011", false}, Case{"", false}})
    EXPECT_EQ(owner_is_trusted(c.owner, user), c.trusted) << c.owner;
  EXPECT_FALSE(owner_is_trusted("", ""));
}

}  // namespace
}  // namespace lumenwick
