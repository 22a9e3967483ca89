// Input: a request target on the first line, then one header per line as
// "name:value". Checks the guard against independent statements of the
// loopback rule and the browser rule (any Origin; a Sec-Fetch-Site other than
// none or same-origin), and the path segment against its definition.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "service/request_guard.hpp"
#include "route/route_rules.hpp"

namespace {

using namespace lumenwick;

void check(bool condition) {
  if (!condition) std::abort();
}

bool reference_loopback(const std::string& host) {
  static const std::regex SHAPE(
      R"(((?:(?:[A-Za-z0-9-]+\.)*[Ll][Oo][Cc][Aa][Ll][Hh][Oo][Ss][Tt])|127(?:\.(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])){3}|\[::1\])(?::([0-9]{1,5}))?)");
  std::smatch match;
  if (!std::regex_match(host, match, SHAPE)) return false;
  return !match[2].matched || std::stoul(match[2].str()) <= 65535;
}

// What a browser sends, where the request is not the user's own navigation
// or from a page on a loopback name.
bool reference_browser_field(const std::string& name, const std::string& value) {
  static const std::regex OWN_SITE("none|same-origin");
  return name == "origin" || (name == "sec-fetch-site" && !std::regex_match(value, OWN_SITE));
}

void check_segment(std::string_view target) {
  const std::string_view segment = first_path_segment(target);
  const std::size_t start = target.starts_with('/') ? 1 : 0;
  check(segment.data() == target.data() + start);
  check(segment.find_first_of("/?") == std::string_view::npos);
  const std::size_t end = start + segment.size();
  check(end == target.size() || target[end] == '/' || target[end] == '?');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first_end = std::min(input.find('\n'), input.size());
  HttpRequest request;
  request.method = "GET";
  request.target = std::string(input.substr(0, first_end));
  check_segment(request.target);

  bool foreign_host = false;
  bool browser = false;
  std::string_view rest = input.substr(std::min(first_end + 1, input.size()));
  while (!rest.empty()) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(line.size() + 1, rest.size()));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 1));
    const bool loopback = is_loopback_authority(value);
    check(loopback == reference_loopback(value));
    if (name == "host" && !loopback) foreign_host = true;
    if (reference_browser_field(name, value)) browser = true;
    request.headers.emplace_back(std::move(name), std::move(value));
  }

  const GuardVerdict guarded = guard_request(request);
  const HttpReply* refusal = guarded.refusal();
  check(guarded.is_let_on() == !(foreign_host || browser));
  if (refusal) {
    check(refusal->status == 403);
    check(refusal->content_type == std::optional<std::string>(TEXT_PLAIN_UTF8));
    check(refusal->body == (foreign_host ? HOST_NOT_ALLOWED : CROSS_ORIGIN_NOT_ALLOWED));
  }
  return 0;
}
