#pragma once
// How a subsystem starts its own threads; replaceable so that tests can make
// thread creation fail.
#include <functional>
#include <thread>

namespace lumenwick {

// Starts `body` on a new thread; throws (std::system_error) when the system cannot.
using ThreadStart = std::function<std::thread(std::function<void()> body)>;
// An unnamed thread of the default stack size.
std::thread start_plain_thread(std::function<void()> body);

}  // namespace lumenwick
