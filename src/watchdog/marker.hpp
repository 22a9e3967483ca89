#pragma once
// The desktop client's ownership marker "proxy_owner.json" and its "set_at" time.
#if defined(_MSC_VER)
#include <boost/multiprecision/cpp_int.hpp>
#endif
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenwick::watchdog {

// Members in declaration order; also the order of the six-element array form.
struct RawMarker {
  std::optional<std::int64_t> schema_version;
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  std::optional<std::string> proxy_server;
  std::optional<std::string> set_at;
  std::optional<std::int64_t> pid;
  bool operator==(const RawMarker&) const = default;
};

// Absent when the text is not a valid marker document (missing and null members are absent).
std::optional<RawMarker> read_raw_marker(std::string_view text);

// Milliseconds since 1970-01-01T00:00:00Z. The year may be any signed 64-bit number,
// so the value needs more than 64 bits (only +, * by small constants, / and < are used).
#if defined(_MSC_VER)
using UnixMillis128 = boost::multiprecision::int128_t;
#else
__extension__ typedef __int128 UnixMillis128;
#endif

inline constexpr std::int64_t MARKER_MAX_AGE_MS = 604800000;  // 7 days

// "YYYY-MM-DDThh:mm:ss[.fff]Z"; absent when invalid.
std::optional<UnixMillis128> parse_set_at(std::string_view text);
// At most 7 days old; a time in the future is fresh.
bool set_at_is_fresh(UnixMillis128 set_at, std::int64_t now_unix_ms);

}  // namespace lumenwick::watchdog
