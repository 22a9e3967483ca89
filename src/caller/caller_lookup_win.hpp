#pragma once
// Finds who is calling on a loopback connection: the owner of its other end in
// the TCP tables, that process's token and image.
#include <windows.h>

#include <utility>  // before Asio's awaitable.hpp (Boost 1.74)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "caller/caller_facts.hpp"
#include "platform/win/handle.hpp"
#include "route/http.hpp"

namespace lumenwick {

// The caller's token: an identification-level duplicate, for access checks.
struct CallerToken {
  win::UniqueHandle handle;
};

// The token handle of a caller, or null when it is unidentified.
inline HANDLE token_of(const IdentifiedCaller& caller) { return caller.token ? caller.token->handle.get() : nullptr; }

// Blocks: the table read takes 35 ms to seconds under Wine (every socket of the
// system is listed). A process that started after the connection's socket was
// made (or, when the table gives no creation time, after `accepted`) reuses
// the PID of the one that connected, and is not taken for it.
std::shared_ptr<const IdentifiedCaller> identify_caller(const TcpEndpoint& server_local,
                                                        const TcpEndpoint& server_remote,
                                                        std::chrono::system_clock::time_point accepted);

// The caller on the request's connection, from the connection's one lookup
// (CallerLookups): the first request that asks starts it on the lookup
// thread, one lookup at a time; the connection's other requests wait on it,
// and get the answer at once after. Null when the lookups' bounds are full.
boost::asio::awaitable<std::shared_ptr<const IdentifiedCaller>> caller_of(const HttpRequest& request);

}  // namespace lumenwick
