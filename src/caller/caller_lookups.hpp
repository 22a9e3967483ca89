#pragma once
// One caller lookup per connection: the first request that needs to know who
// is calling starts it, and every request of that connection waits on that
// one lookup. The lookup itself (the TCP tables, the token) is given; it
// blocks, so it runs on a thread of its own, one at a time.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include "platform/on_demand_pool.hpp"
#include <array>
#include <cstdint>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "caller/caller_facts.hpp"
#include "route/http.hpp"

namespace lumenwick {

// Connections waiting for their lookup, from one remote address and in all.
// A waiting connection holds no thread, and a known one waits no more: a
// flood of strangers can only keep other new connections waiting, never the
// desktop client's kept ones.
inline constexpr std::size_t CALLER_LOOKUPS_PER_ADDRESS = 64;
inline constexpr std::size_t CALLER_LOOKUPS_WAITING = 256;
inline constexpr std::string_view CALLER_LOOKUP_BUSY_TEXT =
    "too many callers are being identified; try again later";
// The Retry-After of the 503 past the bound: a lookup takes 35 ms to about a second.
inline constexpr unsigned CALLER_LOOKUP_RETRY_SECONDS = 1;

struct LookupBounds {
  std::size_t per_address = CALLER_LOOKUPS_PER_ADDRESS;
  std::size_t waiting = CALLER_LOOKUPS_WAITING;
};

// The turns of the connections waiting for a lookup, counted per remote address.
class LookupTurns {
 public:
  explicit LookupTurns(LookupBounds bounds = {}) : bounds_(bounds) {}
  // False when the address, or everyone together, already holds its bound.
  bool take_turn(const TcpEndpoint& remote);
  void give_back(const TcpEndpoint& remote);

 private:
  using Address = std::pair<bool, std::array<std::uint8_t, 16>>;
  LookupBounds bounds_;
  std::size_t taken_ = 0;
  std::map<Address, std::size_t> per_address_;
};

class CallerLookups {
 public:
  // Blocks. `asked` is when the connection's first request asked: a table
  // read that began after it lists the connection.
  using LookUp = std::function<std::shared_ptr<const IdentifiedCaller>(const ConnectionContext& connection,
                                                                       std::chrono::steady_clock::time_point asked)>;

  // The lookup thread is started by `start_thread` when a lookup is due, and
  // ends once none has come for a while.
  explicit CallerLookups(LookUp look_up, LookupBounds bounds = {}, ThreadStart start_thread = start_plain_thread);
  ~CallerLookups();

  // The caller on `connection`: at once when known, else the answer of the
  // connection's one lookup, which also sets its standing and owner PID.
  // Null when the bounds leave no turn for a new lookup.
  boost::asio::awaitable<std::shared_ptr<const IdentifiedCaller>> caller_of(const ConnectionContext& connection);

 private:
  struct Pending;
  // The connection's lookup in progress, and whether this request is the one to run it.
  std::pair<std::shared_ptr<Pending>, bool> join(const ConnectionContext& connection,
                                                 const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<void> wait(const std::shared_ptr<Pending>& pending);
  boost::asio::awaitable<std::shared_ptr<const IdentifiedCaller>> run(const ConnectionContext& connection,
                                                                      std::shared_ptr<Pending> pending);
  static boost::asio::awaitable<std::shared_ptr<const IdentifiedCaller>> on_thread(
      CallerLookups* self, const ConnectionContext* connection, std::chrono::steady_clock::time_point asked);
  void answer(const ConnectionContext& connection, const std::shared_ptr<Pending>& pending,
              std::shared_ptr<const IdentifiedCaller> found);

  LookUp look_up_;
  std::mutex mutex_;  // guards the two below and every Pending
  LookupTurns turns_;
  std::map<const ConnectionContext*, std::shared_ptr<Pending>> pending_;
  OnDemandPool thread_;
};

// What the server's limits read of a lookup's answer: identified only when
// the rule (without the core's owner) allows the caller.
void set_standing(const ConnectionContext& connection, const IdentifiedCaller& found);

}  // namespace lumenwick
