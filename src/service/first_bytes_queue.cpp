/*
 * Keeps caller-owned nodes in a doubly linked list sorted by due time, so the front alone tells
 * whether any is due.
 */
#include "service/first_bytes_queue.hpp"

namespace lumenwick {

void FirstBytesQueue::push(Node& node, Clock::time_point due) {
  node.due = due;
  node.queued = true;
  // Ties keep queueing order: a second 20 pushed onto 10, 20, 30 lands just before 30.
  Node* before = tail_;  // the node goes after this one
  while (before && before->due > due) before = before->prev;
  node.prev = before;
  node.next = before ? before->next : head_;
  (node.prev ? node.prev->next : head_) = &node;
  (node.next ? node.next->prev : tail_) = &node;
}

bool FirstBytesQueue::remove(Node& node) {
  // An unqueued node's null links would set head_ and tail_ to null, losing the list.
  if (!node.queued) return false;
  (node.prev ? node.prev->next : head_) = node.next;
  (node.next ? node.next->prev : tail_) = node.prev;
  node.prev = node.next = nullptr;
  node.queued = false;
  return true;
}

FirstBytesQueue::Node* FirstBytesQueue::pop_due(Clock::time_point now) {
  if (!head_ || head_->due > now) return nullptr;
  Node* front = head_;
  remove(*front);
  return front;
}

}  // namespace lumenwick
