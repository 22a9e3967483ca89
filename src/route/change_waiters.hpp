#pragma once
// Requests that wait for something to change (a new log entry, the core's state)
// before they are answered: each waits on a timer of its own, never on a thread,
// and the waiting ones are bounded per caller and in all.
#include <utility>  // Boost 1.74's awaitable.hpp needs std::exchange declared first

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace lumenwick {

// Outlives every wait it has begun (the process-wide ones are never destroyed).
class ChangeWaiters {
 public:
  enum class Waited { changed, timed_out, refused };

  ChangeWaiters(std::size_t per_caller, std::size_t total) : per_caller_(per_caller), total_(total) {}
  ChangeWaiters(const ChangeWaiters&) = delete;
  ChangeWaiters& operator=(const ChangeWaiters&) = delete;

  // How many changes there have been: read it before looking at the state, and
  // hand it to wait(), so that a change in between is not missed.
  std::uint64_t version() const;

  // Until a change after `seen` (at once if there was one), or `timeout`. Refused
  // at once while `caller` already has per_caller requests waiting, or all do.
  boost::asio::awaitable<Waited> wait(std::string caller, std::uint64_t seen, std::chrono::milliseconds timeout);

  // Any thread: wakes every waiting request.
  void notify();

  // Requests waiting now.
  std::size_t waiting() const;

 private:
  struct Waiter;
  bool admit(const std::string& caller) const;  // holding mutex_

  const std::size_t per_caller_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace lumenwick
