#pragma once
// Connections that have sent nothing yet, in the order of the time by which
// their first bytes are due. One timer on the front serves them all: an idle
// connection costs no timer, no timer operation and no coroutine of its own.
// The queue owns nothing: a node is taken out before it goes. Not
// thread-safe; the server guards it.
#include <chrono>

namespace lumenwick {

class FirstBytesQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    Clock::time_point due{};
    bool queued = false;
  };

  FirstBytesQueue() = default;
  FirstBytesQueue(const FirstBytesQueue&) = delete;
  FirstBytesQueue& operator=(const FirstBytesQueue&) = delete;

  // Queues `node`, which is not queued, due at `due`. Nodes mostly come due
  // in the order they are queued (one timeout for all), so the place is
  // looked for from the back.
  void push(Node& node, Clock::time_point due);
  // Takes `node` out; false if it was not queued.
  bool remove(Node& node);
  // Takes out and returns the front node if it is due by `now`, else null.
  Node* pop_due(Clock::time_point now);
  // When the front node is due; max() when none is queued.
  Clock::time_point next_due() const { return head_ ? head_->due : Clock::time_point::max(); }
  bool empty() const { return head_ == nullptr; }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

}  // namespace lumenwick
