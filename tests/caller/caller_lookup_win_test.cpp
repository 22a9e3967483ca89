// The lookup on a real loopback connection of this very process (under Wine
// the one kind of caller whose owner is listed), and access decisions through
// AccessCheck on descriptors made from SDDL: Wine invents the descriptors of
// files, but evaluates these, and honours deny-only groups.
#include "caller/caller_lookup_win.hpp"

#include <gtest/gtest.h>

#include <sddl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <vector>

#include "caller/file_access_win.hpp"
#include "caller/process_lineage_win.hpp"
#include "loopback_pair_win.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

using testing::LoopbackPair;

std::string own_user_sid() {
  win::UniqueHandle token;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put());
  unsigned char buffer[256];
  DWORD size = 0;
  if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &size)) return {};
  LPWSTR text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  const win::UniqueLocal owner(text);
  return win::to_utf8(text);
}

std::string own_image() {
  wchar_t name[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, name, MAX_PATH);
  return win::to_utf8(std::wstring(name, n));
}

TEST(IdentifyCaller, FindsThisProcessAtTheOtherEndOfItsOwnConnection) {
  LoopbackPair pair;
  const auto found = identify_caller(pair.context.local, pair.context.remote, pair.context.accepted);
  ASSERT_TRUE(found->caller.facts()) << found->caller.unidentified()->reason;
  const CallerFacts& facts = *found->caller.facts();
  EXPECT_EQ(facts.pid, ::GetCurrentProcessId());
  EXPECT_EQ(facts.user_sid, own_user_sid());
  EXPECT_EQ(facts.image_path, own_image());
  EXPECT_GE(facts.integrity, INTEGRITY_MEDIUM);
  EXPECT_NE(facts.group(INTERACTIVE_SID), nullptr);
  EXPECT_NE(facts.group("S-1-1-0"), nullptr);  // Everyone
  EXPECT_TRUE(found->token);
}

TEST(IdentifyCaller, NamesNoOneForAnotherConnectionAReusedPidOrAClosedClient) {
  LoopbackPair pair;
  {
    SCOPED_TRACE("a client port nobody uses");
    TcpEndpoint elsewhere = pair.context.remote;
    elsewhere.port = static_cast<std::uint16_t>(elsewhere.port == 1 ? 2 : 1);
    const auto found = identify_caller(pair.context.local, elsewhere, pair.context.accepted);
    EXPECT_FALSE(found->caller.facts());
    EXPECT_NE(found->caller.unidentified()->reason.find("no process of this computer is connected from"), std::string::npos)
        << found->caller.unidentified()->reason;
  }
  {
    SCOPED_TRACE("accepted before this process started: its PID would be another's");
    const auto found =
        identify_caller(pair.context.local, pair.context.remote, std::chrono::system_clock::time_point{});
    EXPECT_FALSE(found->caller.facts());
    EXPECT_NE(found->caller.unidentified()->reason.find("started after the connection was accepted"), std::string::npos)
        << found->caller.unidentified()->reason;
  }
  {
    SCOPED_TRACE("the client has closed its end");
    pair.close_client();
    const auto found = identify_caller(pair.context.local, pair.context.remote, pair.context.accepted);
    EXPECT_FALSE(found->caller.facts());
    EXPECT_FALSE(found->caller.unidentified()->reason.empty());
  }
}

// A child of this process, suspended (nothing of it runs), ended at the close.
struct SuspendedChild {
  PROCESS_INFORMATION info{};
  SuspendedChild() {
    std::wstring image = win::to_wide(own_image());
    std::wstring command = L"\"" + image + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ::CreateProcessW(image.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                     &startup, &info);
  }
  ~SuspendedChild() {
    if (info.hProcess == nullptr) return;
    ::TerminateProcess(info.hProcess, 1);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
  }
};

// The facts the through-core rule compares, read from real processes: a child
// names this process as its parent, older than itself, and both run one image.
TEST(ReadLineage, NamesTheParentChainAndTheImageFile) {
  SuspendedChild child;
  ASSERT_NE(child.info.hProcess, nullptr);
  CallerFacts facts;
  facts.pid = child.info.dwProcessId;
  read_lineage(child.info.hProcess, facts);
  const auto self = running_core_of(::GetCurrentProcess(), nullptr);
  ASSERT_TRUE(self);
  EXPECT_EQ(self->process.pid, ::GetCurrentProcessId());
  ASSERT_FALSE(facts.ancestors.empty());
  EXPECT_EQ(facts.ancestors.front(), self->process);
  EXPECT_LT(self->process.created, facts.created);
  ASSERT_TRUE(facts.image_file);
  EXPECT_EQ(*facts.image_file, self->image);

  // So this process, taken for the core, has the child come through it: as its
  // parent, and as a process of its file.
  const auto started = check_not_through_core(facts, *self);
  ASSERT_FALSE(started);
  EXPECT_NE(message(started.failure()).find("runs the core's file"), std::string::npos) << message(started.failure());
  const RunningCore other_file{self->process, {self->image.volume, self->image.index + 1}};
  const auto parent = check_not_through_core(facts, other_file);
  ASSERT_FALSE(parent);
  EXPECT_NE(message(parent.failure()).find("was started by the core"), std::string::npos)
      << message(parent.failure());
}

std::shared_ptr<const IdentifiedCaller> await_caller(const HttpRequest& request) {
  boost::asio::io_context io;
  std::shared_ptr<const IdentifiedCaller> found;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { found = co_await caller_of(request); }, boost::asio::detached);
  io.run();
  return found;
}

TEST(CallerOf, LooksUpOncePerConnectionAndNeverWithoutOne) {
  LoopbackPair pair;
  HttpRequest request{"POST", "/start", {}, "", std::nullopt};
  request.connection = &pair.context;
  const auto first = await_caller(request);
  ASSERT_TRUE(first && first->caller.facts()) << (first ? first->caller.unidentified()->reason : "busy");
  // The connection's later requests get the same answer, even once the table would say otherwise.
  pair.close_client();
  EXPECT_EQ(await_caller(request), first);

  const auto none = await_caller(HttpRequest{"GET", "/logs", {}, "", std::nullopt});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->caller.facts());
  EXPECT_EQ(none->caller.unidentified()->reason, "the request came on no connection");
}

win::UniqueHandle impersonation_copy(HANDLE primary) {
  win::UniqueHandle copy;
  ::DuplicateTokenEx(primary, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityIdentification, TokenImpersonation,
                     copy.put());
  return copy;
}

// This process's token, and the same with Administrators deny-only (as a
// CreateRestrictedToken child of the relay has it).
struct Tokens {
  win::UniqueHandle own;
  win::UniqueHandle without_admin;
};

Tokens test_tokens() {
  win::UniqueHandle primary;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, primary.put());
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  ::AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                             &administrators);
  SID_AND_ATTRIBUTES disable{administrators, 0};
  win::UniqueHandle restricted;
  ::CreateRestrictedToken(primary.get(), 0, 1, &disable, 0, nullptr, 0, nullptr, restricted.put());
  ::FreeSid(administrators);
  return {impersonation_copy(primary.get()), impersonation_copy(restricted.get())};
}

bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(TokenMayRead, FollowsTheDescriptorAndDenyOnlyGroups) {
  const Tokens tokens = test_tokens();
  ASSERT_TRUE(tokens.own);
  ASSERT_TRUE(tokens.without_admin);
  const std::string user = own_user_sid();
  struct Case {
    std::string dacl;
    bool own;
    bool without_admin;
    // Wine 8 matches a deny-only group against allow ACEs correctly (it grants
    // nothing) but not against deny ACEs, which Windows applies to it.
    bool wine_grants_without_admin = false;
  };
  const std::vector<Case> cases = {
      {"D:(A;;FR;;;WD)", true, true},                // Everyone may read
      {"D:(A;;FR;;;BA)", true, false},               // administrators only: deny-only does not grant
      {"D:(D;;FR;;;BA)(A;;FR;;;WD)", false, false, true},  // administrators denied: deny-only still denies
      {"D:(A;;FR;;;" + user + ")", true, true},      // the user itself
      {"D:(A;;FW;;;WD)", false, false},              // write, not read
      {"D:", false, false},                          // an empty DACL lets no one in
      {"D:(A;;FR;;;S-1-5-21-1-2-3-1001)", false, false},  // another user only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dacl);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        win::to_wide("O:" + user + "G:" + user + c.dacl).c_str(), SDDL_REVISION_1, &descriptor, nullptr));
    const win::UniqueLocal owner(descriptor);
    EXPECT_EQ(token_may_read(tokens.own.get(), descriptor), c.own);
    if (c.wine_grants_without_admin && running_under_wine())
      EXPECT_TRUE(token_may_read(tokens.without_admin.get(), descriptor)) << "Wine now applies deny ACEs to deny-only "
                                                                             "groups: expect what Windows does";
    else
      EXPECT_EQ(token_may_read(tokens.without_admin.get(), descriptor), c.without_admin);
    EXPECT_FALSE(token_may_read(nullptr, descriptor));
  }
}

}  // namespace
}  // namespace lumenwick
