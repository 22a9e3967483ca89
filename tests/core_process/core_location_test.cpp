// The rule on the core's location, over descriptors written out as the system reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_process/core_location.hpp"

namespace lumenwick {
namespace {

const std::string SYSTEM = "S-1-5-18", ADMINS = "S-1-5-32-544", USERS = "S-1-5-32-545",
                  AUTHENTICATED = "S-1-5-11", EVERYONE = "S-1-1-0", CREATOR_OWNER = "S-1-3-0",
                  TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                  SERVICE = "S-1-5-80-1-2-3-4-5", ANN = "S-1-5-21-1-2-3-1001";
constexpr std::uint32_t FULL = 0x1F01FF, READ_EXECUTE = 0x1200A9, MODIFY = 0x1301BF, ADD_FILE = 0x2,
                        ADD_SUBDIRECTORY = 0x4, DELETE_CHILD = 0x40, DELETE = 0x10000, WRITE_DAC = 0x40000,
                        WRITE_OWNER = 0x80000, GENERIC_ALL = 0x10000000, GENERIC_WRITE = 0x40000000;

AccessEntry allow(std::string sid, std::uint32_t mask) { return {true, std::move(sid), mask, false}; }
AccessEntry deny(std::string sid, std::uint32_t mask) { return {false, std::move(sid), mask, false}; }
AccessEntry inherited_only(std::string sid, std::uint32_t mask) { return {true, std::move(sid), mask, true}; }

// The usual grants of an installed program's folder and of the volume root.
std::vector<AccessEntry> admin_only() { return {allow(SYSTEM, FULL), allow(ADMINS, FULL), allow(USERS, READ_EXECUTE)}; }
std::vector<AccessEntry> volume_root() {
  return {allow(ADMINS, FULL), allow(SYSTEM, FULL), allow(USERS, READ_EXECUTE),
          inherited_only(AUTHENTICATED, MODIFY), allow(AUTHENTICATED, ADD_SUBDIRECTORY),
          inherited_only(CREATOR_OWNER, GENERIC_ALL)};
}

std::vector<std::string> trusted() {
  auto sids = administrative_sids();
  sids.push_back(SERVICE);
  return sids;
}

TEST(CoreLocation, OnlyAdministratorsAndTheServiceMayChangeIt) {
  struct Case {
    const char* what;
    SecurityInfo info;
    LocationPart part;
    bool changeable;
  };
  using P = LocationPart;
  const std::vector<Case> cases = {
      {"program folder", {TRUSTED_INSTALLER, admin_only()}, P::CoreFolder, false},
      {"owned by the service's own account", {SERVICE, {{allow(SERVICE, FULL)}}}, P::CoreFile, false},
      {"volume root: users may add folders", {SYSTEM, volume_root()}, P::Folder, false},
      {"volume root as the core's folder", {SYSTEM, volume_root()}, P::CoreFolder, true},
      {"owned by a user", {ANN, admin_only()}, P::Folder, true},
      {"NULL DACL", {ADMINS, std::nullopt}, P::Folder, true},
      {"empty DACL", {ADMINS, std::vector<AccessEntry>{}}, P::CoreFile, false},
      {"user may write the file", {ADMINS, {{allow(ANN, 0x2)}}}, P::CoreFile, true},
      {"user may append to the file", {ADMINS, {{allow(ANN, 0x4)}}}, P::CoreFile, true},
      {"everyone may delete the file", {ADMINS, {{allow(EVERYONE, DELETE)}}}, P::CoreFile, true},
      {"users may re-permit", {ADMINS, {{allow(USERS, WRITE_DAC)}}}, P::Folder, true},
      {"users may take ownership", {ADMINS, {{allow(USERS, WRITE_OWNER)}}}, P::Folder, true},
      {"users may delete entries", {ADMINS, {{allow(USERS, DELETE_CHILD)}}}, P::Folder, true},
      {"users may rename the folder", {ADMINS, {{allow(USERS, DELETE)}}}, P::Folder, true},
      {"generic all", {ADMINS, {{allow(AUTHENTICATED, GENERIC_ALL)}}}, P::Folder, true},
      {"generic write beside the core", {ADMINS, {{allow(USERS, GENERIC_WRITE)}}}, P::CoreFolder, true},
      {"generic write above it", {ADMINS, {{allow(USERS, GENERIC_WRITE)}}}, P::Folder, false},
      {"users may add a file beside the core", {ADMINS, {{allow(USERS, ADD_FILE)}}}, P::CoreFolder, true},
      {"users may add a file above it", {ADMINS, {{allow(USERS, ADD_FILE)}}}, P::Folder, false},
      {"a modify grant that only children inherit", {ADMINS, {{inherited_only(USERS, MODIFY)}}}, P::CoreFolder, false},
      {"a deny entry does not excuse a grant", {ADMINS, {{deny(USERS, MODIFY), allow(USERS, MODIFY)}}}, P::CoreFile, true},
      {"deny entries alone change nothing", {ADMINS, {{deny(EVERYONE, FULL)}}}, P::CoreFile, false},
      {"an entry kind without a plain SID", {ADMINS, {{allow("", ADD_FILE)}}}, P::CoreFile, true},
      {"reading and running is fine", {ADMINS, {{allow(EVERYONE, READ_EXECUTE)}}}, P::CoreFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(changeable_by_others(c.info, c.part, trusted()), c.changeable);
  }
  // Without the service's account among the trusted, its grant is a grant to others.
  EXPECT_TRUE(changeable_by_others({SERVICE, {{allow(SERVICE, FULL)}}}, LocationPart::CoreFile, administrative_sids()));
}

TEST(CoreLocation, TheReplyNamesTheFirstFolderFromTheRootDown) {
  const std::vector<LocationEntry> chain = {
      {R"(C:\)", LocationPart::Folder, {SYSTEM, volume_root()}},
      {R"(C:\Users)", LocationPart::Folder, {SYSTEM, admin_only()}},
      {R"(C:\Users\ann)", LocationPart::Folder, {ANN, {{allow(ANN, FULL)}}}},
      {R"(C:\Users\ann\core)", LocationPart::CoreFolder, {ANN, {{allow(ANN, FULL)}}}},
      {R"(C:\Users\ann\core\core.exe)", LocationPart::CoreFile, {ANN, {{allow(ANN, FULL)}}}},
  };
  EXPECT_EQ(insecure_location_text(chain, trusted()),
            std::optional<std::string>(R"(the core's folder C:\Users\ann can be changed by users other than )"
                                       "administrators; install the core where only administrators can write"));
  auto file_only = chain;
  file_only.resize(2);
  file_only.push_back({R"(C:\Users\core.exe)", LocationPart::CoreFile, {ANN, {{allow(ANN, FULL)}}}});
  EXPECT_EQ(insecure_location_text(file_only, trusted()),
            std::optional<std::string>(R"(the core file C:\Users\core.exe can be changed by users other than )"
                                       "administrators; install the core where only administrators can write"));
  file_only.back().security = {ADMINS, admin_only()};
  EXPECT_EQ(insecure_location_text(file_only, trusted()), std::nullopt);
}

}  // namespace
}  // namespace lumenwick
