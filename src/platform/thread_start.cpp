/*
 * Default ThreadStart: moves the body into a std::thread, which the caller must join or detach.
 */
#include "platform/thread_start.hpp"

namespace lumenwick {

std::thread start_plain_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace lumenwick
