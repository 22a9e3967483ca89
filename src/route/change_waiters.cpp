#include "route/change_waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>

namespace lumenwick {

namespace asio = boost::asio;

// Its timer is touched only holding the waiters' mutex: the wait starts on the
// request's thread, the wake-up on the notifier's executor.
struct ChangeWaiters::Waiter {
  Waiter(asio::any_io_executor ex, std::string who) : executor(ex), timer(ex), caller(std::move(who)) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::string caller;
  bool changed = false;
};

std::uint64_t ChangeWaiters::version() const {
  const std::lock_guard lock(mutex_);
  return version_;
}

std::size_t ChangeWaiters::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiters_.size();
}

bool ChangeWaiters::admit(const std::string& caller) const {
  if (waiters_.size() >= total_) return false;
  const auto own = std::count_if(waiters_.begin(), waiters_.end(),
                                 [&caller](const std::shared_ptr<Waiter>& w) { return w->caller == caller; });
  return static_cast<std::size_t>(own) < per_caller_;
}

asio::awaitable<ChangeWaiters::Waited> ChangeWaiters::wait(std::string caller, std::uint64_t seen,
                                                           std::chrono::milliseconds timeout) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, std::move(caller));
  std::list<std::shared_ptr<Waiter>>::iterator entry;
  {
    const std::lock_guard lock(mutex_);
    if (version_ != seen) co_return Waited::changed;
    if (!admit(waiter->caller)) co_return Waited::refused;
    entry = waiters_.insert(waiters_.end(), waiter);
    waiter->timer.expires_after(timeout);
  }
  boost::system::error_code ended;  // a wake-up cancels the timer
  auto token = asio::redirect_error(asio::use_awaitable, ended);
  // Named, not temporaries of the co_await: GCC 12 destroys those twice.
  auto start = [this, waiter](auto handler) {
    const std::lock_guard lock(mutex_);
    if (waiter->changed)
      asio::post(waiter->executor, [handler = std::move(handler)]() mutable { std::move(handler)({}); });
    else
      waiter->timer.async_wait(std::move(handler));
  };
  auto woken = asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  co_await std::move(woken);
  const std::lock_guard lock(mutex_);
  waiters_.erase(entry);
  co_return waiter->changed ? Waited::changed : Waited::timed_out;
}

void ChangeWaiters::notify() {
  const std::lock_guard lock(mutex_);
  ++version_;
  for (const auto& waiter : waiters_) {
    if (waiter->changed) continue;
    waiter->changed = true;
    asio::post(waiter->executor, [this, waiter] {
      const std::lock_guard lock(mutex_);
      waiter->timer.cancel();
    });
  }
}

}  // namespace lumenwick
