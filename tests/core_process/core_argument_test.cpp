// What the core's argument may name. The forms are text; the place is judged on
// descriptors written out here, because under Wine every file shows the same
// invented descriptor and every caller is an administrator, so the judgement for
// other users can only be reached in this table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_process/core_argument.hpp"
#include "failure_text.hpp"

namespace lumenwick {
namespace {

TEST(CoreArgument, FormsAreToldByTheirPrefix) {
  using F = ArgumentForm;
  struct Case {
    std::string arg;
    ArgumentForm form;
    std::string local_path;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\ann\\core.json", F::drive, "C:\\Users\\ann\\core.json"},
      {"d:/cfg/core.json", F::drive, "d:/cfg/core.json"},
      {"\\\\?\\C:\\Users\\ann\\core.json", F::drive, "C:\\Users\\ann\\core.json"},
      {"\\\\server\\share\\core.json", F::network, ""},
      {"//server/share/core.json", F::network, ""},
      {"\\/server/share", F::network, ""},
      {"\\\\?\\UNC\\server\\share\\x", F::network, ""},
      {"\\\\?\\unc\\server\\share\\x", F::network, ""},
      {"\\\\.\\UNC\\server\\share\\x", F::network, ""},
      {"\\\\", F::network, ""},
      {"\\\\.\\pipe\\lumenwick", F::device, ""},
      {"\\\\.\\C:\\x.json", F::device, ""},
      {"//./COM1", F::device, ""},
      {"//?/C:/x.json", F::device, ""},
      {"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\x", F::device, ""},
      {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x", F::device, ""},
      {"\\\\?\\UNCX\\y", F::device, ""},
      {"\\??\\C:\\x.json", F::device, ""},
      {"--config core.json", F::not_a_path, ""},
      {"core.json", F::not_a_path, ""},
      {"C:core.json", F::not_a_path, ""},
      {"\\core.json", F::not_a_path, ""},
      {"", F::not_a_path, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const ArgumentShape shape = classify_argument(c.arg);
    EXPECT_EQ(shape.form, c.form);
    EXPECT_EQ(shape.local_path, c.local_path);
  }
}

TEST(CoreArgument, NetworkDevicePathsAndOddDrivePathsAreRefusedByTheirForm) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"\\\\server\\share\\c.json",
       "the core's argument \\\\server\\share\\c.json: it is a network path, which the core (running as SYSTEM) "
       "would open as this computer's account on another host; keep the core's configuration in a folder of your "
       "own, for example in your user profile"},
      {"\\\\?\\UNC\\server\\share\\c.json", "it is a network path"},
      {"\\\\.\\pipe\\x", "the core's argument \\\\.\\pipe\\x: it is a device path, not a file on a local disk"},
      {"C:\\cfg\\c.json:hidden", "it is not a plain local file path"},
      {"C:\\cfg\\NUL", "it is not a plain local file path"},
      {"C:\\cfg\\..\\c.json", "it is not a plain local file path"},
      {"\\\\?\\C:\\cfg\\*.json", "it is not a plain local file path"},
      {"C:\\cfg\\c.json", nullptr},
      {"--verbose", nullptr},
  };
  for (const auto& [arg, refusal] : cases) {
    SCOPED_TRACE(arg);
    const auto text = failure_text(check_argument_form(arg, classify_argument(arg)));
    ASSERT_EQ(text.has_value(), refusal != nullptr) << text.value_or("");
    if (refusal) {
      EXPECT_NE(text->find(refusal), std::string::npos) << *text;
    }
  }
}

const std::string SYSTEM = "S-1-5-18", ADMINS = "S-1-5-32-544", USERS = "S-1-5-32-545",
                  AUTHENTICATED = "S-1-5-11", CREATOR_OWNER = "S-1-3-0", ANN = "S-1-5-21-1-2-3-1001",
                  BOB = "S-1-5-21-1-2-3-1002";
constexpr std::uint32_t FULL = 0x1F01FF, READ_EXECUTE = 0x1200A9, MODIFY = 0x1301BF, ADD_FILE = 0x2,
                        ADD_SUBDIRECTORY = 0x4, GENERIC_ALL = 0x10000000;

AccessEntry allow(std::string sid, std::uint32_t mask) { return {true, std::move(sid), mask, false}; }
AccessEntry inherited_only(std::string sid, std::uint32_t mask) { return {true, std::move(sid), mask, true}; }

SecurityInfo volume_root() {
  return {SYSTEM, std::vector<AccessEntry>{allow(ADMINS, FULL), allow(SYSTEM, FULL), allow(USERS, READ_EXECUTE),
                                           allow(AUTHENTICATED, ADD_SUBDIRECTORY),
                                           inherited_only(CREATOR_OWNER, GENERIC_ALL)}};
}
SecurityInfo users_folder() {
  return {SYSTEM, std::vector<AccessEntry>{allow(SYSTEM, FULL), allow(ADMINS, FULL), allow(USERS, READ_EXECUTE)}};
}
// A profile folder and what is in it: its user, SYSTEM and Administrators.
SecurityInfo own(const std::string& user) {
  return {user, std::vector<AccessEntry>{allow(SYSTEM, FULL), allow(ADMINS, FULL), allow(user, FULL)}};
}
// A folder where every user may create files (as the data directory is).
SecurityInfo shared_drop() {
  return {SYSTEM, std::vector<AccessEntry>{allow(SYSTEM, FULL), allow(ADMINS, FULL),
                                           allow(USERS, READ_EXECUTE | ADD_FILE | ADD_SUBDIRECTORY),
                                           inherited_only(CREATOR_OWNER, GENERIC_ALL)}};
}
// A folder whose entries every user may change (Modify granted to Users).
SecurityInfo shared_modify() {
  return {SYSTEM, std::vector<AccessEntry>{allow(SYSTEM, FULL), allow(ADMINS, FULL), allow(USERS, MODIFY)}};
}

LocationEntry entry(std::string path, LocationPart part, SecurityInfo security, bool link = false) {
  return {std::move(path), part, std::move(security), link};
}

// C:\ -> C:\Users -> C:\Users\ann -> C:\Users\ann\core.json, with the folder and the file as given.
ArgumentPlace profile_place(SecurityInfo folder, std::optional<SecurityInfo> file, bool readable = true) {
  using P = LocationPart;
  ArgumentPlace place{{entry("C:\\", P::DriveRoot, volume_root()), entry("C:\\Users", P::Folder, users_folder()),
                       entry("C:\\Users\\ann", P::CoreFolder, std::move(folder))},
                      readable};
  if (file) place.chain.push_back(entry("C:\\Users\\ann\\core.json", P::CoreFile, std::move(*file)));
  return place;
}

TEST(CoreArgument, APlaceIsTheCallersOwnOrRefused) {
  using P = LocationPart;
  const ArgumentCaller ann{false, ANN}, bob{false, BOB}, admin{true, "S-1-5-21-1-2-3-500"};
  const ArgumentPlace in_data_dir{{entry("C:\\", P::DriveRoot, volume_root()),
                                   entry("C:\\ProgramData", P::Folder, users_folder()),
                                   entry("C:\\ProgramData\\Lumenwick", P::CoreFolder, shared_drop()),
                                   entry("C:\\ProgramData\\Lumenwick\\core.json", P::CoreFile, own(BOB))},
                                  true};
  const ArgumentPlace under_shared{{entry("C:\\", P::DriveRoot, volume_root()),
                                    entry("C:\\Shared", P::Folder, shared_modify()),
                                    entry("C:\\Shared\\ann", P::CoreFolder, own(ANN))},
                                   true};
  const ArgumentPlace through_link{{entry("C:\\", P::DriveRoot, volume_root()),
                                    entry("C:\\Users", P::Folder, users_folder()),
                                    entry("C:\\Users\\ann", P::Folder, {}, true)},
                                   false};
  struct Case {
    const char* what;
    ArgumentPlace place;
    ArgumentCaller caller;
    const char* refusal;  // null: done
  };
  const std::vector<Case> cases = {
      {"the caller's own file in its profile", profile_place(own(ANN), own(ANN)), ann, nullptr},
      {"a file the caller has yet to make, in its own folder", profile_place(own(ANN), std::nullopt), ann, nullptr},
      {"the shared data directory, where another user made the file first", in_data_dir, ann,
       "the core's argument C:\\ProgramData\\Lumenwick\\core.json: its folder C:\\ProgramData\\Lumenwick can be "
       "changed by users other than the caller and administrators; keep the core's configuration in a folder of "
       "your own, for example in your user profile"},
      {"a file another user owns, in the caller's folder", profile_place(own(ANN), own(BOB)), ann,
       "its file C:\\Users\\ann\\core.json can be changed by users"},
      {"a folder above whose entries others may rename", under_shared, ann,
       "its folder C:\\Shared can be changed by users other than the caller and administrators"},
      {"another user's profile", profile_place(own(ANN), own(ANN)), bob, "its folder C:\\Users\\ann can be changed"},
      {"a file the caller may not read", profile_place(own(ANN), own(ANN), false), ann,
       "the caller may not read its file C:\\Users\\ann\\core.json"},
      {"a link on the way", through_link, ann,
       "its folder C:\\Users\\ann is a link (a junction, symbolic link or mount point), which can lead elsewhere"},
      {"a link on the way, for an administrator too", through_link, admin, "is a link"},
      {"an administrator may name the shared folder", in_data_dir, admin, nullptr},
      {"an administrator is not asked whether it may read", profile_place(own(ANN), own(ANN), false), admin,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string arg = c.place.chain.back().part == LocationPart::CoreFile ? c.place.chain.back().path
                                                                                 : c.place.chain.back().path + "\\core.json";
    const auto text = failure_text(check_argument_place(arg, c.place, c.caller));
    ASSERT_EQ(text.has_value(), c.refusal != nullptr) << text.value_or("");
    if (c.refusal) {
      EXPECT_NE(text->find(c.refusal), std::string::npos) << *text;
      EXPECT_EQ(text->rfind("the core's argument " + arg + ": ", 0), 0u) << *text;
    }
  }
}

}  // namespace
}  // namespace lumenwick
