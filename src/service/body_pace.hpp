#pragma once
// The minimum rate of a request body, judged over a sliding window: once a
// body has come for its grace period, it must bring `min_bytes` in every
// `window`. Each byte buys `window / min_bytes` of time, and no more than
// one window can be in hand, so a body that brings much and then stalls is
// closed a window after its last bytes, not when an average since its first
// byte runs out; a steady body at the rate, however it is cut into pieces,
// is never closed. One value per body and no timer of its own: the
// connection's stall timer looks at due().
#include <chrono>
#include <cstdint>

namespace lumenwick {

struct BodyRate {
  std::uint64_t min_bytes = 1024;
  std::chrono::milliseconds window{2000};
  std::chrono::milliseconds grace{1000};
};

class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  // A body begins to be waited for at `now`: it has the grace and one window.
  void begin(Clock::time_point now, const BodyRate& rate) { due_ = now + rate.grace + rate.window; }
  // `bytes` of it came at `now`. Bytes that come after due() do not save it.
  void received(std::uint64_t bytes, Clock::time_point now, const BodyRate& rate);
  // No body is waited for any more.
  void end() { due_ = Clock::time_point::max(); }
  // By when the body must have brought more; max() while none is waited for.
  Clock::time_point due() const { return due_; }

 private:
  Clock::time_point due_ = Clock::time_point::max();
};

}  // namespace lumenwick
