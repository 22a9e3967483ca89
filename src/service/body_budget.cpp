/*
 * Counts body bytes against the connection's limit and then the service's, undoing the first count
 * when the second refuses.
 */
#include "service/body_budget.hpp"

#include <algorithm>

namespace lumenwick {

bool BodyBudget::take(std::size_t bytes) noexcept {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracting keeps the test from overflowing; held never exceeds limit_.
    if (bytes > limit_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

BodyLease::Grant BodyLease::take(std::size_t bytes) noexcept {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ - held) return Grant::over_connection_limit;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  if (budget_->take(bytes)) return Grant::granted;
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  return Grant::over_service_budget;
}

BodyLease::Grant BodyLease::reserve(std::string& text, std::size_t& held, std::size_t needed) {
  if (needed <= held) return Grant::granted;
  // With 1000 held and 1200 needed it asks for 1000 more, and if refused for just 200.
  std::size_t wanted = std::max(needed, 2 * held);
  Grant grant = take(wanted - held);
  if (grant != Grant::granted) {
    wanted = needed;
    grant = take(wanted - held);
  }
  if (grant != Grant::granted) return grant;
  // Recorded before text.reserve, which may throw, so the caller's count still matches the lease.
  held = wanted;
  text.reserve(wanted);
  return grant;
}

void BodyLease::give_back(std::size_t bytes) noexcept {
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  budget_->give_back(bytes);
}

}  // namespace lumenwick
