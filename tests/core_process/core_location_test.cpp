// The rule on the core's location, over descriptors written out as the system reads them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_process/core_location.hpp"
#include "failure_text.hpp"

namespace lumenwick {
namespace {

// SERVICE and ANN carry made-up numbers: the first has the S-1-5-80 prefix of service accounts,
// the second the S-1-5-21 form of an ordinary user account.
const std::string SYSTEM = "S-1-5-18", ADMINS = "S-1-5-32-544", USERS = "S-1-5-32-545",
                  AUTHENTICATED = "S-1-5-11", EVERYONE = "S-1-1-0", CREATOR_OWNER = "S-1-3-0",
                  TRUSTED_INSTALLER = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                  SERVICE = "S-1-5-80-1-2-3-4-5", ANN = "S-1-5-21-1-2-3-1001";
// The low bits mean different things by object: 0x2 and 0x4 add a file and a subfolder on a
// folder, but write and append data on a file. MODIFY contains DELETE, ADD_FILE and
// ADD_SUBDIRECTORY but not DELETE_CHILD, WRITE_DAC or WRITE_OWNER; the drive root cases depend on
// that difference.
constexpr std::uint32_t FULL = 0x1F01FF, READ_EXECUTE = 0x1200A9, MODIFY = 0x1301BF, ADD_FILE = 0x2,
                        ADD_SUBDIRECTORY = 0x4, DELETE_CHILD = 0x40, DELETE = 0x10000, WRITE_DAC = 0x40000,
                        WRITE_OWNER = 0x80000, GENERIC_ALL = 0x10000000, GENERIC_WRITE = 0x40000000;

// The first field tells a grant from a denial, the last marks an entry that applies only to
// children.
AccessEntry allow(std::string sid, std::uint32_t mask) { return {true, std::move(sid), mask, false}; }
AccessEntry deny(std::string sid, std::uint32_t mask) { return {false, std::move(sid), mask, false}; }
// Such an entry gives no right on the object that carries it, only on what is created below, so
// the rule must pass over it.
AccessEntry inherited_only(std::string sid, std::uint32_t mask) { return {true, std::move(sid), mask, true}; }

// The usual grants of an installed program's folder and of the volume root.
std::vector<AccessEntry> admin_only() { return {allow(SYSTEM, FULL), allow(ADMINS, FULL), allow(USERS, READ_EXECUTE)}; }
// The one right here that lets ordinary users change the root itself is adding subfolders; the
// wider MODIFY grant is for children only. That is why the same list passes for a folder higher up
// and fails for the folder holding the core.
std::vector<AccessEntry> volume_root() {
  return {allow(ADMINS, FULL), allow(SYSTEM, FULL), allow(USERS, READ_EXECUTE),
          inherited_only(AUTHENTICATED, MODIFY), allow(AUTHENTICATED, ADD_SUBDIRECTORY),
          inherited_only(CREATOR_OWNER, GENERIC_ALL)};
}

// The service's account is not part of administrative_sids(), so it has to be added for a core
// that the service itself owns to pass.
std::vector<std::string> trusted() {
  auto sids = administrative_sids();
  sids.push_back(SERVICE);
  return sids;
}

// Two things make an object changeable: an owner outside the trusted list, since an owner can
// rewrite the permissions whatever they say, or a grant to an untrusted SID of a right that
// matters for that part. Denials are not weighed against grants, so the answer errs towards
// refusing.
TEST(CoreLocation, OnlyAdministratorsAndTheServiceMayChangeIt) {
  struct Case {
    const char* what;
    SecurityInfo info;
    // Selects which rights count. ADD_FILE is harmless on a folder further up but not beside the
    // core, where a planted file could be loaded with it.
    LocationPart part;
    bool changeable;
  };
  using P = LocationPart;
  // A missing DACL lets everybody do everything, while an empty one lets nobody in, so
  // std::nullopt and an empty vector must give opposite answers. Generic rights have to be read as
  // what they stand for: GENERIC_WRITE on a folder includes adding files and subfolders but not
  // deleting, so it fails beside the core and passes above it. An entry with an empty SID counts
  // as a grant to others.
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
      // A data drive's root that lets users modify it: DELETE on a root deletes nothing.
      {"a root users may modify", {SYSTEM, {{allow(ADMINS, FULL), allow(AUTHENTICATED, MODIFY)}}}, P::DriveRoot, false},
      {"a folder users may modify", {SYSTEM, {{allow(ADMINS, FULL), allow(AUTHENTICATED, MODIFY)}}}, P::Folder, true},
      {"users may delete a root", {SYSTEM, {{allow(USERS, DELETE)}}}, P::DriveRoot, false},
      {"users may delete a root's entries", {SYSTEM, {{allow(USERS, DELETE_CHILD)}}}, P::DriveRoot, true},
      {"users may re-permit a root", {SYSTEM, {{allow(USERS, WRITE_DAC)}}}, P::DriveRoot, true},
      {"users may take over a root", {SYSTEM, {{allow(USERS, WRITE_OWNER)}}}, P::DriveRoot, true},
      {"generic all on a root", {SYSTEM, {{allow(USERS, GENERIC_ALL)}}}, P::DriveRoot, true},
      {"a root owned by a user", {ANN, admin_only()}, P::DriveRoot, true},
      {"users may add a folder above it", {ADMINS, {{allow(USERS, ADD_SUBDIRECTORY)}}}, P::Folder, false},
      {"users may add a folder beside the core (.local)", {ADMINS, {{allow(USERS, ADD_SUBDIRECTORY)}}}, P::CoreFolder,
       true},
      {"users may delete the core's folder", {ADMINS, {{allow(USERS, DELETE)}}}, P::CoreFolder, true},
      {"users may delete the core beside them", {ADMINS, {{allow(USERS, DELETE_CHILD)}}}, P::CoreFolder, true},
      {"users may take over the file", {ADMINS, {{allow(USERS, WRITE_OWNER)}}}, P::CoreFile, true},
      {"users may re-permit the file", {ADMINS, {{allow(USERS, WRITE_DAC)}}}, P::CoreFile, true},
      // Templates for what inherits: no token holds these SIDs.
      {"creator owner on the folder itself", {ADMINS, {{allow(CREATOR_OWNER, FULL)}}}, P::CoreFolder, false},
      {"creator group on the file itself", {ADMINS, {{allow("S-1-3-1", FULL)}}}, P::CoreFile, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(changeable_by_others(c.info, c.part, trusted()), c.changeable);
  }
  // Without the service's account among the trusted, its grant is a grant to others.
  EXPECT_TRUE(changeable_by_others({SERVICE, {{allow(SERVICE, FULL)}}}, LocationPart::CoreFile, administrative_sids()));
}

TEST(CoreLocation, TheReplyNamesTheFirstFolderFromTheRootDown) {
  const std::string advice = "install Lumenwick for all users, for example under C:\\Program Files";
  const std::vector<LocationEntry> chain = {
      {R"(C:\)", LocationPart::DriveRoot, {SYSTEM, volume_root()}},
      {R"(C:\Users)", LocationPart::Folder, {SYSTEM, admin_only()}},
      {R"(C:\Users\ann)", LocationPart::Folder, {ANN, {{allow(ANN, FULL)}}}},
      {R"(C:\Users\ann\core)", LocationPart::CoreFolder, {ANN, {{allow(ANN, FULL)}}}},
      {R"(C:\Users\ann\core\core.exe)", LocationPart::CoreFile, {ANN, {{allow(ANN, FULL)}}}},
  };
  EXPECT_EQ(failure_text(check_location_chain(chain, trusted())),
            std::optional<std::string>(R"(the core's folder C:\Users\ann can be changed by users other than )"
                                       "administrators; " + advice));
  auto file_only = chain;
  file_only.resize(2);
  file_only.push_back({R"(C:\Users\core.exe)", LocationPart::CoreFile, {ANN, {{allow(ANN, FULL)}}}});
  EXPECT_EQ(failure_text(check_location_chain(file_only, trusted())),
            std::optional<std::string>(R"(the core file C:\Users\core.exe can be changed by users other than )"
                                       "administrators; " + advice));
  // Only the file's descriptor changes, and the whole chain then passes, which failure_text shows
  // as std::nullopt.
  file_only.back().security = {ADMINS, admin_only()};
  EXPECT_EQ(failure_text(check_location_chain(file_only, trusted())), std::nullopt);
}

// Wine cannot make junctions, so the refusal of a link is shown on in-memory entries:
// a folder owned by SYSTEM and closed to users (C:\ProgramData\Documents) that is a
// junction to a folder users can write. The link's own descriptor must not let it pass.
TEST(CoreLocation, ALinkOnThePathIsRefusedWhateverItsOwnDescriptor) {
  const std::string advice = "install Lumenwick for all users, for example under C:\\Program Files";
  // The trailing true marks the entry as a link; entries that leave it out are not links. Each
  // descriptor here would pass by itself, so the flag alone causes the refusal.
  std::vector<LocationEntry> chain = {
      {R"(C:\)", LocationPart::DriveRoot, {SYSTEM, volume_root()}},
      {R"(C:\ProgramData)", LocationPart::Folder, {SYSTEM, admin_only()}},
      {R"(C:\ProgramData\Documents)", LocationPart::CoreFolder, {SYSTEM, admin_only()}, true},
      {R"(C:\ProgramData\Documents\core.exe)", LocationPart::CoreFile, {ADMINS, admin_only()}},
  };
  EXPECT_EQ(failure_text(check_location_chain(chain, trusted())),
            std::optional<std::string>(R"(the core's folder C:\ProgramData\Documents is a link (a junction, )"
                                       "symbolic link or mount point), which can lead elsewhere; " + advice));
  // Moves the link from the folder to the file, which must be refused just the same.
  chain[2].link = false;
  chain[3].link = true;
  EXPECT_EQ(failure_text(check_location_chain(chain, trusted())),
            std::optional<std::string>(R"(the core file C:\ProgramData\Documents\core.exe is a link (a junction, )"
                                       "symbolic link or mount point), which can lead elsewhere; " + advice));
  // The first finding from the root down wins: a link below a folder users can change.
  chain[1].security = {ANN, admin_only()};
  EXPECT_NE(failure_text(check_location_chain(chain, trusted()))->find(R"(C:\ProgramData can be changed)"), std::string::npos);
  // With the owner restored and the last link flag cleared the chain passes, so nothing else in it
  // had caused the refusals above.
  chain[1].security = {SYSTEM, admin_only()};
  chain[3].link = false;
  EXPECT_EQ(failure_text(check_location_chain(chain, trusted())), std::nullopt);
  EXPECT_EQ(folder_in_use_text(R"(C:\Program Files\Lumenwick)"),
            R"(the core's folder C:\Program Files\Lumenwick is in use by another program)");
}

}  // namespace
}  // namespace lumenwick
