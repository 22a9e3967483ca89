#include "pipe_probe/probe_result.hpp"

#include <nlohmann/json.hpp>

namespace lumenwick {

void record_failure(PipeProbeResult& result, std::string_view layer, std::string_view message) {
  if (result.error_layer) return;
  result.error_layer = std::string(layer);
  result.error = std::string(message);
}

PipeProbeResult unrun_probe_result(std::string_view layer, std::string_view message) {
  PipeProbeResult result;
  record_failure(result, layer, message);
  return result;
}

Result<std::string> probe_result_json(const PipeProbeResult& result) {
  // ordered_json keeps the members in insertion order. Its compact dump escapes
  // exactly as required: short escapes for \b \f \n \r \t, \u00xx (lower case)
  // for the other control characters, everything else (0x7f, non-ASCII) as is.
  auto text = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
    if (value) return *value;
    return nullptr;
  };
  try {
    nlohmann::ordered_json object;
    object["ok"] = result.ok;
    object["listener_ok"] = result.listener_ok;
    object["client_connect_ok"] = result.client_connect_ok;
    object["roundtrip_ok"] = result.roundtrip_ok;
    object["timed_out"] = result.timed_out;
    object["error_layer"] = text(result.error_layer);
    object["error"] = text(result.error);
    object["pipe_name"] = result.pipe_name;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {  // invalid UTF-8 in a text, or out of memory
    return Failure(std::string("the probe result cannot be written as JSON: ") + e.what());
  }
}

}  // namespace lumenwick
