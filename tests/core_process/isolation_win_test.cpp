// What the core gets of the service (no handles but its standard ones), and where a
// core may be opened from at all.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <sddl.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core_process/core_location_win.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/verified_file.hpp"
#include "core_process/core_slot_win.hpp"
#include "core_process/verified_candidate_win.hpp"
#include "core_process/file_digest.hpp"
#include "core_process/core_hold_win.hpp"
#include "core_process/file_digest_win.hpp"
#include "core_process/start_request.hpp"
#include "failure_text.hpp"
#include "start_now.hpp"
#include "held_core_win.hpp"
#include "win_test_support.hpp"

namespace lumenwick {
namespace {

using testing::open_for_verification;

using testing::GREETING;
using testing::Lines;
using testing::TempDir;

class IsolationTest : public ::testing::Test {
 protected:
  IsolationTest() : slot(Lines::sink(lines)) {}
  ~IsolationTest() override { slot.stop(); }

  // The failure's text, if any.
  std::optional<std::string> launch(const std::string& arg) {
    const std::string path = win::to_utf8(testing::test_core_path());
    const auto held = open_for_verification(path);
    return failure_text(slot.launch(path, arg, held.get()));
  }

  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  CoreSlot slot;
};

struct Winsock {
  Winsock() { ::WSAStartup(MAKEWORD(2, 2), &data); }
  ~Winsock() { ::WSACleanup(); }
  WSADATA data;
};

SOCKET exclusive_listener(unsigned short port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);  // inheritable, as Winsock makes them
  const BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

unsigned short port_of(SOCKET s) {
  sockaddr_in address{};
  int size = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// The service stops while its core runs on: the port must be free for the next start.
TEST_F(IsolationTest, ACoreHoldsNeitherTheListenerNorAnyInheritableHandle) {
  Winsock winsock;
  const SOCKET listener = exclusive_listener(0);
  ASSERT_NE(listener, INVALID_SOCKET);
  const unsigned short port = port_of(listener);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const win::UniqueHandle event(::CreateEventW(&inherit, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);

  char value[32];
  std::snprintf(value, sizeof value, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(event.get())));
  ASSERT_EQ(launch(std::string("handle:") + value), std::nullopt);
  EXPECT_EQ(lines->wait_for("handle "), std::optional<std::string>("handle not open"));
  ASSERT_TRUE(slot.running());

  ::closesocket(listener);
  const SOCKET again = exclusive_listener(port);
  EXPECT_NE(again, INVALID_SOCKET) << "the port stays bound while the core lives: error " << ::WSAGetLastError();
  if (again != INVALID_SOCKET) ::closesocket(again);
  EXPECT_TRUE(slot.running());
}

// Each of these would block, reach another host or a device if it were opened.
TEST(OpenForVerification, RefusesWhatIsNotALocalDiskFileWithoutBlocking) {
  const std::wstring pipe_name = L"\\\\.\\pipe\\lumenwick-never-writes-" + std::to_wstring(::GetCurrentProcessId());
  const win::UniqueHandle pipe(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 4, 0, 0, 0,
                                                  nullptr));
  ASSERT_TRUE(pipe);
  std::atomic<bool> connected{false};
  std::thread server([&] { connected = ::ConnectNamedPipe(pipe.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED; });
  const std::string allowed(64, 'a');
  auto lines = std::make_shared<Lines>();
  CoreSlot slot(Lines::sink(lines));
  for (const std::string& path : {win::to_utf8(pipe_name), std::string(R"(C:\COM1)"), std::string(R"(C:\dir\nul.exe)"),
                                 std::string(R"(\\127.0.0.1\c$\core.exe)"),
                                 win::to_utf8(testing::test_core_path()) + ":stream",
                                 std::string(R"(\\?\)") + win::to_utf8(testing::test_core_path())}) {
    SCOPED_TRACE(path);
    const std::string body = nlohmann::json::array({path, "run"}).dump();
    const StartAnswer outcome = start_now(HttpRequest{"POST", "/start", {}, body, std::nullopt}, allowed,
                                          verified_candidates(slot, testing::own_caller_token(), ""));
    EXPECT_EQ(std::get<StartResult>(outcome).text, digest_rejection_message("", allowed));
  }
  // Nothing connected to the pipe; let its server go.
  EXPECT_FALSE(connected);
  const win::UniqueHandle client(::CreateFileW(pipe_name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  server.join();
  EXPECT_TRUE(lines->all().empty());
}

}  // namespace
}  // namespace lumenwick

namespace lumenwick {
namespace {

// Wine neither stores nor enforces file DACLs, so the rule is shown on in-memory
// descriptors written in SDDL, which the system parses as it would read them from disk.
TEST(CoreLocationWin, ReadsDescriptorsAsTheRuleExpects) {
  struct Case {
    const wchar_t* sddl;
    LocationPart part;
    bool changeable;
  };
  const std::vector<Case> cases = {
      // An installed program's folder.
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)"
       L"(A;OICIIO;GA;;;CO)",
       LocationPart::CoreFolder, false},
      // The volume root: users may create folders in it, and what they create is theirs.
      {L"O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)",
       LocationPart::Folder, false},
      {L"O:SYD:(A;OICI;FA;;;BA)(A;;LC;;;AU)", LocationPart::CoreFolder, true},
      // A user's folder.
      {L"O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;S-1-5-21-1-2-3-1001)(A;OICI;FA;;;SY)", LocationPart::Folder, true},
      {L"O:BAD:(A;;FA;;;SY)(A;;FA;;;S-1-5-21-1-2-3-1001)", LocationPart::CoreFile, true},
      {L"O:BAD:(D;;WD;;;WD)(A;;0x1200a9;;;WD)", LocationPart::CoreFile, false},
      {L"O:BAD:(A;;GW;;;BU)", LocationPart::CoreFile, true},
      {L"O:BAD:(A;;SD;;;BU)", LocationPart::Folder, true},
      {L"O:BAD:(A;;DT;;;BU)", LocationPart::Folder, true},   // delete child
      {L"O:BAD:(A;;DC;;;BU)", LocationPart::Folder, false},  // add file, above the core's folder
      {L"O:BAD:(A;;WO;;;BU)", LocationPart::Folder, true},
      {L"O:BAD:(A;;0x1200a9;;;BU)(A;IO;GA;;;BU)", LocationPart::CoreFile, false},
      {L"O:BU", LocationPart::Folder, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(win::to_utf8(c.sddl));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl, SDDL_REVISION_1, &descriptor, nullptr));
    const win::UniqueLocal owner(descriptor);
    EXPECT_EQ(changeable_by_others(security_info(descriptor), c.part, administrative_sids()), c.changeable);
  }
  // A NULL DACL (Wine's SDDL parser makes an empty one of "NO_ACCESS_CONTROL").
  SECURITY_DESCRIPTOR null_dacl;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&null_dacl, SECURITY_DESCRIPTOR_REVISION));
  PSID system = nullptr;
  ASSERT_TRUE(::ConvertStringSidToSidW(L"S-1-5-18", &system));
  const win::UniqueLocal system_owner(system);
  ASSERT_TRUE(::SetSecurityDescriptorOwner(&null_dacl, system, FALSE));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&null_dacl, TRUE, nullptr, FALSE));
  EXPECT_EQ(security_info(&null_dacl).owner, "S-1-5-18");
  EXPECT_TRUE(changeable_by_others(security_info(&null_dacl), LocationPart::CoreFile, administrative_sids()));
}

// Under Wine every file is owned by the prefix's user, who is also the account the
// service runs as, and Wine's invented DACLs grant others at most reading in a
// folder that no other Linux user can write: so the rule lets the test core start
// from the prefix's C: drive, by the same code that refuses others on Windows.
TEST(CoreLocationWin, TheTestCoreIsSafeWhereWinePutsIt) {
  const std::string path = win::to_utf8(testing::test_core_path());
  const auto elements = inspect_core_path(path);
  ASSERT_TRUE(elements);
  EXPECT_EQ(failure_text(check_core_location(*elements)), std::nullopt);
  const auto file = open_for_verification(path);
  ASSERT_TRUE(file);
  ASSERT_FALSE(win::process_user_sid().empty());
  const auto info = security_info_of(file.get());
  ASSERT_TRUE(info) << message(info.failure());
  EXPECT_EQ(info->owner, win::process_user_sid());
}

}  // namespace
}  // namespace lumenwick
