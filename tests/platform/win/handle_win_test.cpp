#include "platform/win/handle.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/win/text.hpp"

namespace lumenwick::win {
namespace {

// A close that writes the thread's last error, as a failed CloseHandle does.
struct NoisyCloseTraits {
  using value_type = int;
  static int empty() noexcept { return 0; }
  static bool valid(int v) noexcept { return v != 0; }
  static void close(int) noexcept { ::SetLastError(ERROR_INVALID_HANDLE); }
};
using NoisyOwner = UniqueOwner<NoisyCloseTraits>;

// A failure is often read after the owner of a handle has gone out of scope; the
// close in between must not replace it.
TEST(UniqueOwner, ClosingKeepsTheLastError) {
  struct Case {
    const char* name;
    void (*close)(NoisyOwner&);
  } cases[] = {
      {"reset", [](NoisyOwner& o) { o.reset(); }},
      {"reset to another value", [](NoisyOwner& o) { o.reset(2); }},
      {"move-assigned over", [](NoisyOwner& o) { o = NoisyOwner(3); }},
      {"put for an out-parameter", [](NoisyOwner& o) { (void)o.put(); }},
      {"destroyed", [](NoisyOwner& o) { std::destroy_at(&o); std::construct_at(&o); }},
  };
  for (const auto& c : cases) {
    NoisyOwner owner(1);
    ::SetLastError(ERROR_ACCESS_DENIED);
    c.close(owner);
    EXPECT_EQ(last_os_error().code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED)) << c.name;
  }
}

TEST(UniqueHandle, ClosingARealHandleKeepsTheLastError) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  event.reset();
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace lumenwick::win
