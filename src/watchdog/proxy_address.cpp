#include "watchdog/proxy_address.hpp"
#include "platform/ascii.hpp"

#include <array>

namespace lumenwick::watchdog {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t size;
};

// One UTF-8 character at `i`; an invalid byte counts as one character that is no white space.
Decoded decode_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (i + n > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

// The Unicode White_Space property (PropList.txt); a fixed list, not a case table.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// "+"? digits, value 1..65535; leading zeros allowed.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto value = parse_decimal<std::uint16_t>(text);
  if (value == 0) return std::nullopt;
  return value;
}

// "+"? digits with a value of at most 255.
bool is_octet_allowing_plus_and_zeros(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal<std::uint8_t>(text).has_value();
}

// Full Unicode lower-casing, as far as it can matter here: the loopback names are
// ASCII, and the only non-ASCII characters whose lower-case form holds ASCII are
// U+212A KELVIN SIGN (-> "k") and U+0130 (-> "i" U+0307, which keeps a non-ASCII
// mark). So ASCII letters are folded, the Kelvin sign becomes "k", and any other
// non-ASCII character means the text cannot be a loopback name.
std::optional<std::string> lower_case_ascii_result(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += ascii_lower(static_cast<char>(c));
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (d.cp != 0x212A) return std::nullopt;
    out += 'k';
    i += d.size;
  }
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    if (!is_white_space(d.cp)) {
      if (begin == text.size()) begin = i;
      end = i + d.size;
    }
    i += d.size;
  }
  if (begin == text.size()) return {};
  return text.substr(begin, end - begin);
}

std::optional<ProxyEndpoint> parse_proxy_endpoint(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  static constexpr std::array<std::string_view, 4> schemes{"http://", "https://", "socks5://", "socks://"};
  for (const std::string_view scheme : schemes) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }

  std::string_view host;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    host = rest.substr(1, close - 1);
    port_text = rest.substr(close + 2);
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = trim_white_space(rest.substr(0, colon));
    if (host.empty()) return std::nullopt;
    port_text = trim_white_space(rest.substr(colon + 1));
  }
  const auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return ProxyEndpoint{std::string(host), *port};
}

std::vector<ProxyEndpoint> parse_proxy_server(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return {};
  if (trimmed.find('=') == std::string_view::npos) {
    if (auto endpoint = parse_proxy_endpoint(trimmed)) return {std::move(*endpoint)};
    return {};
  }

  std::vector<ProxyEndpoint> endpoints;
  // Pieces end at every ";" and every white-space character.
  auto take_piece = [&](std::string_view piece) {
    if (piece.empty()) return true;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return false;
    auto endpoint = parse_proxy_endpoint(piece.substr(eq + 1));
    if (!endpoint) return false;
    endpoints.push_back(std::move(*endpoint));
    return true;
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const Decoded d = decode_at(trimmed, i);
    if (d.cp == ';' || is_white_space(d.cp)) {
      if (!take_piece(trimmed.substr(start, i - start))) return {};
      start = i + d.size;
    }
    i += d.size;
  }
  if (!take_piece(trimmed.substr(start))) return {};
  return endpoints;
}

bool is_loopback_proxy_host(std::string_view host) {
  const auto lower = lower_case_ascii_result(host);
  if (!lower) return false;
  const std::string_view name = *lower;
  if (name == "localhost" || name == "loopback" || name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
  if (!name.starts_with("127.")) return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    if (!is_octet_allowing_plus_and_zeros(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

}  // namespace lumenwick::watchdog
