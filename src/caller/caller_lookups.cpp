#include "caller/caller_lookups.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "caller/caller_rule.hpp"

namespace lumenwick {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

bool LookupTurns::take_turn(const TcpEndpoint& remote) {
  if (taken_ >= bounds_.waiting) return false;
  std::size_t& from_address = per_address_[{remote.v6, remote.address}];
  if (from_address >= bounds_.per_address) return false;
  ++from_address;
  ++taken_;
  return true;
}

void LookupTurns::give_back(const TcpEndpoint& remote) {
  const auto it = per_address_.find({remote.v6, remote.address});
  if (it == per_address_.end()) return;
  --taken_;
  if (--it->second == 0) per_address_.erase(it);
}

void set_standing(const ConnectionContext& connection, const IdentifiedCaller& found) {
  const bool allowed = decide_caller(found.caller, std::nullopt).allowed() != nullptr;
  connection.owner_pid = allowed ? found.caller.facts()->pid : 0;
  connection.standing = allowed ? PeerStanding::identified : PeerStanding::unidentified;
}

// The later requests of a connection wait on `done`, which never expires:
// the answer cancels it. Guarded by the lookups' mutex.
struct CallerLookups::Pending {
  explicit Pending(const asio::any_io_executor& executor) : done(executor, Steady::time_point::max()) {}
  asio::steady_timer done;
  bool answered = false;
  std::shared_ptr<const IdentifiedCaller> found;
};

CallerLookups::CallerLookups(LookUp look_up, LookupBounds bounds, ThreadStart start_thread)
    : look_up_(std::move(look_up)), turns_(bounds), thread_(1, std::move(start_thread)) {}

CallerLookups::~CallerLookups() = default;

asio::awaitable<std::shared_ptr<const IdentifiedCaller>> CallerLookups::caller_of(const ConnectionContext& connection) {
  if (auto known = connection.caller()) co_return known;
  auto [pending, runs] = join(connection, co_await asio::this_coro::executor);
  if (!pending) co_return connection.caller();  // answered meanwhile, or null: no turn
  if (runs) co_return co_await run(connection, pending);
  co_await wait(pending);
  const std::lock_guard lock(mutex_);
  co_return pending->found;
}

std::pair<std::shared_ptr<CallerLookups::Pending>, bool> CallerLookups::join(const ConnectionContext& connection,
                                                                             const asio::any_io_executor& executor) {
  const std::lock_guard lock(mutex_);
  if (const auto it = pending_.find(&connection); it != pending_.end()) return {it->second, false};
  // The caller is remembered before its entry goes: known now, it needs no turn.
  if (connection.caller() || !turns_.take_turn(connection.remote)) return {nullptr, false};
  auto pending = std::make_shared<Pending>(executor);
  pending_.emplace(&connection, pending);
  return {pending, true};
}

asio::awaitable<void> CallerLookups::wait(const std::shared_ptr<Pending>& pending) {
  // Begun holding the mutex, so that the answer cannot come between the look and the wait.
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, pending](auto handler) {
        // Resumed on its own executor, whichever thread the answer comes on.
        const auto executor = asio::get_associated_executor(handler);
        const std::lock_guard lock(mutex_);
        if (pending->answered) {
          asio::post(executor, std::move(handler));
          return;
        }
        pending->done.async_wait(
            asio::bind_executor(executor, [handler = std::move(handler)](boost::system::error_code) mutable {
              std::move(handler)();
            }));
      },
      asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<const IdentifiedCaller>> CallerLookups::on_thread(CallerLookups* self,
                                                                                  const ConnectionContext* connection,
                                                                                  Steady::time_point asked) {
  co_return self->look_up_(*connection, asked);
}

asio::awaitable<std::shared_ptr<const IdentifiedCaller>> CallerLookups::run(const ConnectionContext& connection,
                                                                           std::shared_ptr<Pending> pending) {
  std::shared_ptr<const IdentifiedCaller> found;
  try {
    found = co_await asio::co_spawn(thread_.get_executor(), on_thread(this, &connection, Steady::now()),
                                    asio::use_awaitable);
  } catch (const std::exception& failure) {
    auto unknown = std::make_shared<IdentifiedCaller>();
    unknown->caller = Caller::unknown(UnidentifiedKind::no_process, std::string("the lookup failed: ") + failure.what());
    found = std::move(unknown);
  }
  answer(connection, pending, std::move(found));
  co_return connection.caller();
}

void CallerLookups::answer(const ConnectionContext& connection, const std::shared_ptr<Pending>& pending,
                           std::shared_ptr<const IdentifiedCaller> found) {
  set_standing(connection, *found);
  connection.remember_caller(found);
  const std::lock_guard lock(mutex_);
  pending->found = connection.caller();
  pending->answered = true;
  pending->done.cancel();
  pending_.erase(&connection);
  turns_.give_back(connection.remote);
}

}  // namespace lumenwick
