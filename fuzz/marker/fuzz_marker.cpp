// Any bytes as a marker file: the reader answers or refuses, never crashes; a marker
// it accepts reads back the same from its object form.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "watchdog/marker.hpp"

using namespace lumenwick::watchdog;

namespace {
nlohmann::json object_form(const RawMarker& m) {
  nlohmann::json j = nlohmann::json::object();
  if (m.schema_version) j["schema_version"] = *m.schema_version;
  if (m.host) j["host"] = *m.host;
  if (m.port) j["port"] = *m.port;
  if (m.proxy_server) j["proxy_server"] = *m.proxy_server;
  if (m.set_at) j["set_at"] = *m.set_at;
  if (m.pid) j["pid"] = *m.pid;
  return j;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto marker = read_raw_marker(text)) {
    if (read_raw_marker(object_form(*marker).dump()) != marker) std::abort();
    if (marker->set_at) (void)parse_set_at(*marker->set_at);
  }
  if (const auto when = parse_set_at(text)) (void)set_at_is_fresh(*when, 1714557600000);
  return 0;
}
