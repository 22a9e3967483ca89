// Any text: the parser never fails, and what it returns keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "watchdog/proxy_address.hpp"

using namespace lumenwick::watchdog;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ProxyEndpoint& endpoint : parse_proxy_server(text)) {
    if (endpoint.port == 0) std::abort();
    (void)is_loopback_proxy_host(endpoint.host);
  }
  if (const auto endpoint = parse_proxy_endpoint(text)) {
    if (endpoint->port == 0 || endpoint->host.size() > text.size()) std::abort();
  }
  // Leading zeros make the dotted form as long as it likes; every longer name is that form.
  if (is_loopback_proxy_host(text) && text.size() > 15 &&
      (!text.starts_with("127.") || text.find_first_not_of("0123456789.+") != std::string_view::npos))
    std::abort();
  const std::string_view trimmed = trim_white_space(text);
  if (trim_white_space(trimmed) != trimmed) std::abort();
  return 0;
}
