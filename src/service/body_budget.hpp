#pragma once
// Request bodies held in memory, bounded twice: per connection, and for the
// whole service across all connections.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace lumenwick {

// The service's bytes of request bodies; shared by every connection.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) noexcept : limit_(limit) {}
  // All or nothing.
  bool take(std::size_t bytes) noexcept;
  void give_back(std::size_t bytes) noexcept { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_ = 0;
};

// One connection's share of the budget, at most `limit` at a time; what is
// still held when it ends goes back.
class BodyLease {
 public:
  enum class Grant { granted, over_connection_limit, over_service_budget };

  BodyLease(std::shared_ptr<BodyBudget> budget, std::size_t limit) noexcept : budget_(std::move(budget)), limit_(limit) {}
  ~BodyLease() { budget_->give_back(held_.load(std::memory_order_relaxed)); }
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;

  // All or nothing.
  Grant take(std::size_t bytes) noexcept;
  void give_back(std::size_t bytes) noexcept;
  // Room in `text` for `needed` bytes, `held` counting what text's room has
  // taken so far. Grows by doubling where the lease allows, so a body that
  // comes in small pieces is not copied once per piece.
  Grant reserve(std::string& text, std::size_t& held, std::size_t needed);
  std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<BodyBudget> budget_;
  const std::size_t limit_;
  // Atomic: an HTTP/2 connection's handlers may give back from other threads.
  std::atomic<std::size_t> held_ = 0;
};

}  // namespace lumenwick
