#pragma once
// Finds who is calling on a loopback connection: the owner of its other end in
// the TCP tables, that process's token and image.
#include <windows.h>

#include <utility>  // before Asio's awaitable.hpp (Boost 1.74)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "caller/caller_facts.hpp"
#include "platform/win/handle.hpp"
#include "route/http.hpp"

namespace lumenwick {

struct IdentifiedCaller {
  Caller caller;
  // An identification-level duplicate of the caller's token, for access
  // checks; empty when the caller is unidentified.
  win::UniqueHandle token;
};

// Blocks: the table read takes 35 ms to seconds under Wine (every socket of the
// system is listed). A process that started after `accepted` reuses the PID of
// the one that connected, and is not taken for it.
std::shared_ptr<const IdentifiedCaller> identify_caller(const TcpEndpoint& server_local,
                                                        const TcpEndpoint& server_remote,
                                                        std::chrono::system_clock::time_point accepted);

// Lookups waiting behind the one in progress, at most. A waiting lookup holds
// no thread, and the lookups queued behind one table read all share the next,
// so the bound is set well above the connections open at once: a burst of
// other callers' starts must not turn the real client away.
inline constexpr std::size_t CALLER_LOOKUP_QUEUE_CAPACITY = 1024;
inline constexpr std::string_view CALLER_LOOKUP_BUSY_TEXT =
    "too many callers are being identified; try again later";
// Its Retry-After: the queue of lookups moves on within about a second.
inline constexpr unsigned CALLER_LOOKUP_BUSY_RETRY_SECONDS = 1;

// The caller on the request's connection. The first request that asks looks it
// up on a thread of its own, one lookup at a time (so also at most once per
// connection); the connection's later requests get the same answer at once.
// Null when CALLER_LOOKUP_QUEUE_CAPACITY lookups are already waiting.
boost::asio::awaitable<std::shared_ptr<const IdentifiedCaller>> caller_of(const HttpRequest& request);

}  // namespace lumenwick
