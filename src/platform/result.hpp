#pragma once
// What an operation gives back: its value, or why it failed. A failure is an OS error
// (with what was being done) or a reason of the helper's own, such as a refusal; its
// text is made by message(), where it is logged or answered, and nowhere before.
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/os_error.hpp"

namespace lumenwick {

class Failure {
 public:
  Failure(OsError error) : what_(std::move(error)) {}  // an OS error is a failure as it stands
  explicit Failure(std::string reason) : what_(std::move(reason)) {}

  // The OS error behind it; null for a reason of the helper's own.
  const OsError* os_error() const { return std::get_if<OsError>(&what_); }

  // Says what was being done when it failed: the message then reads "{doing}: " and
  // the message as it was.
  Failure& within(std::string_view doing) {
    std::string& inner = what_.index() == 0 ? std::get<OsError>(what_).where : std::get<std::string>(what_);
    inner = inner.empty() ? std::string(doing) : std::string(doing) + ": " + inner;
    return *this;
  }

  friend std::string message(const Failure& failure);

 private:
  std::variant<OsError, std::string> what_;
};

// How the failure reads, wherever it is logged or answered.
inline std::string message(const Failure& failure) {
  if (const OsError* error = failure.os_error()) return message(*error);
  return std::get<std::string>(failure.what_);
}

// value() and failure() on the other kind throw std::bad_variant_access.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
  Result(OsError error) : Result(Failure(std::move(error))) {}

  explicit operator bool() const noexcept { return state_.index() == 0; }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` where the reason does not matter to the caller.
  template <typename U>
  T value_or(U&& fallback) const& {
    return *this ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return *this ? std::move(*this).value() : static_cast<T>(std::forward<U>(fallback));
  }

  Failure& failure() & { return std::get<1>(state_); }
  const Failure& failure() const& { return std::get<1>(state_); }
  Failure&& failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

// Done, or why not. Default-constructed, it is done.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}
  Result(OsError error) : Result(Failure(std::move(error))) {}

  explicit operator bool() const noexcept { return state_.index() == 0; }

  Failure& failure() & { return std::get<1>(state_); }
  const Failure& failure() const& { return std::get<1>(state_); }
  Failure&& failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<std::monostate, Failure> state_;
};

}  // namespace lumenwick
