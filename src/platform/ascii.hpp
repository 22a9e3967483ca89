#pragma once
// ASCII-only text rules: the names the helper compares (pipe prefixes, loopback
// names, media types, file names) are ASCII, and locale-dependent rules must not
// change what they match.
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace lumenwick {

// 'A'..'Z' become 'a'..'z'; everything else stays as it is.
template <typename Char>
constexpr Char ascii_lower(Char c) noexcept {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

// Equal when 'A'..'Z' are taken as 'a'..'z'.
template <typename Char>
constexpr bool ascii_equal_ignoring_case(std::basic_string_view<Char> a,
                                         std::type_identity_t<std::basic_string_view<Char>> b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The value of `digits` ('0'..'9' only, at least one, leading zeros allowed) when it
// is at most `max` (not negative); absent for any other character, no digit, or a larger value.
template <std::integral T>
constexpr std::optional<T> parse_decimal(std::string_view digits, T max = std::numeric_limits<T>::max()) noexcept {
  if (digits.empty()) return std::nullopt;
  T value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace lumenwick
