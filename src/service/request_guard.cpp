#include "service/request_guard.hpp"
#include "route/problem.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/ascii.hpp"

namespace lumenwick {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// 1-5 digits, at most 65535.
bool is_port(std::string_view text) noexcept {
  return text.size() <= 5 && parse_decimal<std::uint16_t>(text).has_value();
}

// "127." and three decimal octets, dot-separated, without leading zeros
// ("0127" would read as octal 87 elsewhere). One pass: every request on
// either protocol comes this way.
bool is_loopback_quad(std::string_view name) noexcept {
  if (!name.starts_with("127.")) return false;
  std::size_t i = 4;
  for (int part = 0;; ++part) {
    const std::size_t start = i;
    unsigned octet = 0;
    for (; i < name.size() && is_digit(name[i]); ++i)
      if ((octet = octet * 10 + static_cast<unsigned>(name[i] - '0')) > 255) return false;
    if (i == start || (i - start > 1 && name[start] == '0')) return false;
    if (part == 2) return i == name.size();
    if (i == name.size() || name[i] != '.') return false;
    ++i;
  }
}

bool is_label_char(char c) noexcept {
  return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') || c == '-';
}

// "localhost" or a name under it ("app.localhost"), any case: such names never leave the machine.
bool is_localhost(std::string_view name) noexcept {
  constexpr std::string_view suffix = ".localhost";
  if (ascii_equal_ignoring_case(name, suffix.substr(1))) return true;
  if (name.size() <= suffix.size() || !ascii_equal_ignoring_case(name.substr(name.size() - suffix.size()), suffix))
    return false;
  name.remove_suffix(suffix.size());
  for (std::size_t start = 0;;) {
    const auto dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == name.size()) return true;
    start = dot + 1;
  }
}

// A browser's own navigation, or a page on the service's own loopback name.
bool is_own_fetch_site(std::string_view site) noexcept { return site == "none" || site == "same-origin"; }

}  // namespace

bool is_loopback_authority(std::string_view host) noexcept {
  std::string_view name = host;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return is_loopback_quad(name) || is_localhost(name);
}

std::optional<AbsoluteTarget> split_absolute_form(std::string_view target) noexcept {
  constexpr std::string_view scheme = "http://";
  if (!ascii_equal_ignoring_case(target.substr(0, scheme.size()), scheme)) return std::nullopt;
  target.remove_prefix(scheme.size());
  const auto end = std::min(target.find_first_of("/?"), target.size());
  return AbsoluteTarget{target.substr(0, end), target.substr(end)};
}

GuardVerdict guard_request(const HttpRequest& request) {
  // One pass; a foreign host is answered before a browser's request. Names
  // are compared as views, which look at the length first.
  bool cross_origin = false;
  for (const auto& [field, value] : request.headers) {
    const std::string_view name = field;
    if (name == "host") {
      if (!is_loopback_authority(value))
        return GuardVerdict::refused(refusal_reply(403, problem_code::HOST_NOT_ALLOWED, std::string(HOST_NOT_ALLOWED)));
    } else if (name == "origin" || (name == "sec-fetch-site" && !is_own_fetch_site(value))) {
      cross_origin = true;
    }
  }
  if (cross_origin)
    return GuardVerdict::refused(refusal_reply(403, problem_code::CROSS_ORIGIN, std::string(CROSS_ORIGIN_NOT_ALLOWED)));
  return GuardVerdict::let_on();
}

}  // namespace lumenwick
