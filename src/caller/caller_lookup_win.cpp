#include "caller/caller_lookup_win.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

#include "caller/caller_lookups.hpp"
#include "caller/process_lineage_win.hpp"
#include "caller/tcp_owner.hpp"
#include "platform/no_destructor.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

// Past this a table is not read: it would take minutes to list under Wine anyway.
constexpr DWORD MAX_TABLE_BYTES = 64u << 20;
// 100 ns ticks from 1601 (FILETIME) to 1970 (the system clock's epoch).
constexpr long long FILETIME_UNIX_EPOCH = 116444736000000000LL;

std::shared_ptr<const IdentifiedCaller> unidentified(std::string why) {
  auto found = std::make_shared<IdentifiedCaller>();
  found->caller = Caller::unknown(UnidentifiedKind::no_process, std::move(why));
  return found;
}

using TableRead = Result<std::vector<TcpTableRow>>;

// One read of a table of the class `which`: its bytes, or why it cannot be read.
// GetExtendedTcpTable returns its error instead of setting the last one.
Result<std::vector<unsigned char>> table_bytes(ULONG family, TCP_TABLE_CLASS which) {
  std::vector<unsigned char> buffer;
  DWORD size = 0;
  for (;;) {
    const DWORD result =
        ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, which, 0);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) return os_error(result);
    if (size > MAX_TABLE_BYTES) return Failure("it is larger than " + std::to_string(MAX_TABLE_BYTES >> 20) + " MiB");
    size += size / 4 + 4096;  // connections come and go between the two calls
    buffer.assign(size, 0);
  }
}

// The rows of a `Table` (IPv4 or IPv6, with or without each socket's creation time).
template <typename Table>
std::vector<TcpTableRow> rows_of(const std::vector<unsigned char>& bytes) {
  std::vector<TcpTableRow> rows;
  if (bytes.empty()) return rows;
  const auto* table = reinterpret_cast<const Table*>(bytes.data());
  rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const auto& r = table->table[i];
    TcpTableRow row;
    if constexpr (requires { r.ucLocalAddr; }) {
      row.v6 = true;
      std::memcpy(row.local_address.data(), r.ucLocalAddr, 16);
      std::memcpy(row.remote_address.data(), r.ucRemoteAddr, 16);
    } else {
      std::memcpy(row.local_address.data(), &r.dwLocalAddr, 4);
      std::memcpy(row.remote_address.data(), &r.dwRemoteAddr, 4);
    }
    row.local_port = r.dwLocalPort;
    row.remote_port = r.dwRemotePort;
    row.state = r.dwState;
    row.pid = r.dwOwningPid;
    if constexpr (requires { r.liCreateTimestamp; }) row.created = r.liCreateTimestamp.QuadPart;
    rows.push_back(row);
  }
  return rows;
}

// The rows of the IPv4 or IPv6 table with owner PIDs, or why it cannot be read.
// The module rows also carry each socket's creation time; where the system does
// not give them (Wine has answered "Out of memory" under load), the owner rows
// do without, and the PID-reuse check falls back to the accept time.
TableRead tcp_rows(bool v6) {
  const ULONG family = v6 ? AF_INET6 : AF_INET;
  if (const auto module = table_bytes(family, TCP_TABLE_OWNER_MODULE_ALL))
    return v6 ? rows_of<MIB_TCP6TABLE_OWNER_MODULE>(*module) : rows_of<MIB_TCPTABLE_OWNER_MODULE>(*module);
  auto owners = table_bytes(family, TCP_TABLE_OWNER_PID_ALL);
  if (!owners) return std::move(owners).failure();
  return v6 ? rows_of<MIB_TCP6TABLE_OWNER_PID>(*owners) : rows_of<MIB_TCPTABLE_OWNER_PID>(*owners);
}

// GetTokenInformation into a buffer of the size it asks for.
Result<std::vector<unsigned char>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  DWORD size = 0;
  if (!::GetTokenInformation(token, which, nullptr, 0, &size) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return win::last_os_error();
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, which, buffer.data(), size, &size)) return win::last_os_error();
  return buffer;
}

template <typename T>
Result<T> token_value(HANDLE token, TOKEN_INFORMATION_CLASS which) {
  T value{};
  DWORD size = 0;
  if (!::GetTokenInformation(token, which, &value, sizeof value, &size)) return win::last_os_error();
  return value;
}

DWORD integrity_of(const std::vector<unsigned char>& label) {
  const PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  return count == 0 ? INTEGRITY_UNTRUSTED : *::GetSidSubAuthority(sid, count - 1u);
}

Result<void> read_groups(const std::vector<unsigned char>& groups, CallerFacts& facts) {
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    auto sid = win::sid_text(list->Groups[i].Sid);
    if (!sid) return std::move(sid).failure();
    const DWORD attributes = list->Groups[i].Attributes;
    facts.groups.push_back(
        {std::move(*sid), (attributes & SE_GROUP_ENABLED) != 0, (attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0});
  }
  return {};
}

// Everything the rule reads of a token, or the failure of the first read that failed.
Result<CallerFacts> token_facts(HANDLE token) {
  CallerFacts facts;
  auto user_sid = win::token_user_sid(token);
  if (!user_sid) return std::move(user_sid).failure();
  facts.user_sid = std::move(*user_sid);

  const auto session = token_value<DWORD>(token, TokenSessionId);
  if (!session) return session.failure();
  const auto elevation = token_value<TOKEN_ELEVATION>(token, TokenElevation);
  if (!elevation) return elevation.failure();
  const auto label = token_information(token, TokenIntegrityLevel);
  if (!label) return label.failure();
  const auto groups = token_information(token, TokenGroups);
  if (!groups) return groups.failure();
  // Before Windows 8 there is no AppContainer, and the query fails.
  const auto app_container = token_value<DWORD>(token, TokenIsAppContainer);
  facts.session = *session;
  facts.elevated = elevation->TokenIsElevated != 0;
  facts.app_container = app_container && *app_container != 0;
  facts.restricted = ::IsTokenRestricted(token) != FALSE;
  facts.integrity = integrity_of(*label);
  if (auto read = read_groups(*groups, facts); !read) return std::move(read).failure();
  return facts;
}

// Brings the system clock onto the FILETIME scale: one second after 1970 is 10000000 +
// 116444736000000000 = 116444736010000000 ticks.
long long filetime_ticks(std::chrono::system_clock::time_point time) {
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count() + FILETIME_UNIX_EPOCH;
}

std::shared_ptr<const IdentifiedCaller> identify_process(const TcpOwner& owner,
                                                         std::chrono::system_clock::time_point accepted) {
  const DWORD pid = owner.pid;
  const std::string which = "the process that owns the connection (PID " + std::to_string(pid) + ")";
  const win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return unidentified(message(win::last_os_error(which + " cannot be opened")));
  auto created = win::process_creation_time(process.get());
  if (!created)
    return unidentified(message(created.failure().within("the start time of " + which + " cannot be read")));
  const auto fresh = check_pid_not_reused(static_cast<long long>(*created), owner.created, filetime_ticks(accepted));
  if (!fresh) return unidentified(which + " " + message(fresh.failure()));
  win::UniqueHandle token;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, token.put()))
    return unidentified(message(win::last_os_error("the token of " + which + " cannot be opened")));
  auto facts = token_facts(token.get());
  if (!facts) return unidentified(message(facts.failure().within("the token of " + which + " cannot be read")));
  auto copy = std::make_shared<CallerToken>();
  if (!::DuplicateTokenEx(token.get(), TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityIdentification,
                          TokenImpersonation, copy->handle.put()))
    return unidentified(message(win::last_os_error("the token of " + which + " cannot be duplicated")));
  auto found = std::make_shared<IdentifiedCaller>();
  found->token = std::move(copy);
  facts->pid = pid;
  facts->image_path = win::to_utf8(win::process_image_path(process.get()).value_or(std::wstring()));
  read_lineage(process.get(), *facts);
  found->caller = Caller::identified(std::move(*facts));
  return found;
}

std::shared_ptr<const IdentifiedCaller> identify_in(const TableRead& table, const TcpEndpoint& server_local,
                                                   const TcpEndpoint& server_remote,
                                                   std::chrono::system_clock::time_point accepted) {
  if (!table) {
    Failure why = table.failure();
    return unidentified(message(why.within("the TCP connection table cannot be read")));
  }
  const auto owner = connection_owner(*table, server_local, server_remote);
  if (!owner) return unidentified(message(owner.failure()));
  return identify_process(*owner, accepted);
}

using Steady = std::chrono::steady_clock;

// The rows of one read of a table, and when it began.
struct Snapshot {
  Steady::time_point taken;
  std::optional<TableRead> rows;
};

// Run on the lookup thread, one at a time. A table read that began after a
// request had come lists its connection (its client has sent bytes by then),
// so the lookups queued behind a read share it: a burst of callers costs a
// few reads, not one each.
class TableLookUp {
 public:
  std::shared_ptr<const IdentifiedCaller> operator()(const ConnectionContext& c, Steady::time_point asked) {
    Snapshot& table = c.remote.v6 ? v6_ : v4_;
    if (!table.rows || table.taken <= asked) {
      table.taken = Steady::now();
      table.rows = tcp_rows(c.remote.v6);
    }
    return identify_in(*table.rows, c.local, c.remote, c.accepted);
  }

 private:
  Snapshot v4_, v6_;
};

}  // namespace

std::shared_ptr<const IdentifiedCaller> identify_caller(const TcpEndpoint& server_local,
                                                        const TcpEndpoint& server_remote,
                                                        std::chrono::system_clock::time_point accepted) {
  // Reads a fresh table on the calling thread, without the queue, the snapshots or the
  // connection's memo.
  return identify_in(tcp_rows(server_remote.v6), server_local, server_remote, accepted);
}

boost::asio::awaitable<std::shared_ptr<const IdentifiedCaller>> caller_of(const HttpRequest& request) {
  if (request.connection == nullptr) co_return unidentified("the request came on no connection");
  // Never destroyed: a lookup in progress may outlive the service body.
  static NoDestructor<CallerLookups> lookups(TableLookUp{}, LookupBounds{}, win::named_thread_start(L"caller-lookup"));
  co_return co_await lookups->caller_of(*request.connection);
}

}  // namespace lumenwick
