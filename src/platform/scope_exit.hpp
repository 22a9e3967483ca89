#pragma once
// Runs a clean-up step when the scope is left, whichever way it is left.
#include <utility>

namespace lumenwick {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F on_exit) noexcept : on_exit_(std::move(on_exit)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { on_exit_(); }

 private:
  F on_exit_;
};

}  // namespace lumenwick
