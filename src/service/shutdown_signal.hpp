#pragma once
// One-shot signal without a value: fired from any thread (the SCM's control
// handler), observed by whoever registered a reaction. Dropping the sender
// without firing completes the signal too.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace lumenwick {

class ShutdownSignal {
 public:
  // Runs `reaction` once, on the firing thread, or at once if already fired.
  void on_fire(std::function<void()> reaction) {
    std::unique_lock lock(mutex_);
    if (!fired_) {
      reaction_ = std::move(reaction);
      return;
    }
    lock.unlock();
    reaction();
  }
  void fire() {
    std::unique_lock lock(mutex_);
    if (fired_) return;
    fired_ = true;
    auto reaction = std::exchange(reaction_, nullptr);
    lock.unlock();
    if (reaction) reaction();
  }

 private:
  std::mutex mutex_;
  bool fired_ = false;
  std::function<void()> reaction_;
};

class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownSignal> signal) : signal_(std::move(signal)) {}
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender() { signal_->fire(); }
  void fire() { signal_->fire(); }

 private:
  std::shared_ptr<ShutdownSignal> signal_;
};

}  // namespace lumenwick
