/*
 * One owner template closes its handle on destruction, on reset and when another is moved in. A
 * Traits type supplies the empty value, the validity test and the closing call, so each kind of
 * handle is released by the function that Windows requires for it.
 */
#pragma once
// Move-only owners of Windows handles; NULL and INVALID_HANDLE_VALUE both mean empty.
#include <windows.h>

#include <utility>

namespace lumenwick::win {

template <typename Traits>
class UniqueOwner {
 public:
  using value_type = typename Traits::value_type;

  UniqueOwner() noexcept = default;
  explicit UniqueOwner(value_type value) noexcept : value_(value) {}
  // The source is left empty, so one owner closes the handle.
  UniqueOwner(UniqueOwner&& other) noexcept : value_(other.release()) {}
  UniqueOwner& operator=(UniqueOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;
  ~UniqueOwner() { reset(); }

  value_type get() const noexcept { return value_; }
  // Asks Traits, so an owner holding INVALID_HANDLE_VALUE is false although get() returns that
  // value.
  explicit operator bool() const noexcept { return Traits::valid(value_); }
  // The caller must close the returned handle from here on.
  value_type release() noexcept { return std::exchange(value_, Traits::empty()); }
  // Closing keeps the thread's last error, so a failure read after the owner goes
  // out of scope is still the failure that made it go.
  void reset(value_type value = Traits::empty()) noexcept {
    // Do not pass the handle already held: it would be closed and then kept.
    if (Traits::valid(value_)) {
      const DWORD last_error = ::GetLastError();
      Traits::close(value_);
      ::SetLastError(last_error);
    }
    value_ = value;
  }
  // For out-parameters of system calls.
  value_type* put() noexcept {
    // The system call overwrites the field directly, so a handle still in it would leak.
    reset();
    return &value_;
  }

 private:
  value_type value_ = Traits::empty();
};

struct HandleTraits {
  using value_type = HANDLE;
  static HANDLE empty() noexcept { return nullptr; }
  // Both values are needed because CreateFile reports failure as INVALID_HANDLE_VALUE while other
  // calls return NULL.
  static bool valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};

struct KeyTraits {
  using value_type = HKEY;
  static HKEY empty() noexcept { return nullptr; }
  static bool valid(HKEY k) noexcept { return k != nullptr; }
  static void close(HKEY k) noexcept { ::RegCloseKey(k); }
};

// For memory that the system allocates for its caller, such as a FormatMessage buffer.
struct LocalMemTraits {
  using value_type = HLOCAL;
  static HLOCAL empty() noexcept { return nullptr; }
  static bool valid(HLOCAL p) noexcept { return p != nullptr; }
  static void close(HLOCAL p) noexcept { ::LocalFree(p); }
};

// Service manager handles are not kernel handles; CloseHandle does not fit them.
struct ServiceHandleTraits {
  using value_type = SC_HANDLE;
  static SC_HANDLE empty() noexcept { return nullptr; }
  static bool valid(SC_HANDLE h) noexcept { return h != nullptr; }
  static void close(SC_HANDLE h) noexcept { ::CloseServiceHandle(h); }
};

using UniqueHandle = UniqueOwner<HandleTraits>;
using UniqueKey = UniqueOwner<KeyTraits>;
using UniqueLocal = UniqueOwner<LocalMemTraits>;
using UniqueServiceHandle = UniqueOwner<ServiceHandleTraits>;

}  // namespace lumenwick::win
