#include "service/body_pace.hpp"

#include <algorithm>

namespace lumenwick {

void BodyPace::received(std::uint64_t bytes, Clock::time_point now, const BodyRate& rate) {
  if (due_ == Clock::time_point::max() || now >= due_) return;  // no body waited for, or late already
  const Clock::duration window = rate.window;
  // A whole window's worth or more fills what can be in hand; a part buys its part.
  const Clock::duration bought =
      bytes >= rate.min_bytes ? window
                              : Clock::duration(static_cast<Clock::rep>(static_cast<std::uint64_t>(window.count()) *
                                                                         bytes / rate.min_bytes));
  // In hand at most a window from now; what the grace gave is never taken back.
  due_ = std::max(due_, std::min(due_ + bought, now + window));
}

}  // namespace lumenwick
