#include "service/request_guard.hpp"

#include <algorithm>

namespace lumenwick {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// 1-5 digits, at most 65535.
bool is_port(std::string_view text) noexcept {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), is_digit)) return false;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// A decimal octet without leading zeros: "0127" would read as octal 87 elsewhere.
bool is_octet(std::string_view text) noexcept {
  if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), is_digit)) return false;
  if (text.size() > 1 && text.front() == '0') return false;
  unsigned value = 0;
  for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 255;
}

bool is_loopback_quad(std::string_view name) noexcept {
  if (!name.starts_with("127.")) return false;
  name.remove_prefix(4);
  for (int part = 0; part < 3; ++part) {
    const auto dot = name.find('.');
    const bool last = part == 2;
    if (last != (dot == std::string_view::npos)) return false;
    if (!is_octet(name.substr(0, dot))) return false;
    name = last ? std::string_view{} : name.substr(dot + 1);
  }
  return true;
}

bool is_localhost(std::string_view name) noexcept {
  constexpr std::string_view word = "localhost";
  return name.size() == word.size() &&
         std::equal(name.begin(), name.end(), word.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

}  // namespace

bool is_loopback_host(std::string_view host) noexcept {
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
  return is_localhost(name) || is_loopback_quad(name);
}

std::optional<HttpReply> guard_request(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers)
    if (name == "host" && !is_loopback_host(value)) return text_reply(403, std::string(HOST_NOT_ALLOWED));
  if (request.header("origin")) return text_reply(403, std::string(CROSS_ORIGIN_NOT_ALLOWED));
  return std::nullopt;
}

}  // namespace lumenwick
