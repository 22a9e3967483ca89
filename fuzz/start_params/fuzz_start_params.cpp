// Any bytes as a start body and as a Content-Type value: no crash, and the results
// keep their promises (a record survives a round trip, a refusal names its position).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core_process/start_params.hpp"
#include "core_process/start_request.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// " at line L column C" with L no greater than the lines of the body.
void check_position(const std::string& message, std::string_view body) {
  const auto at = message.rfind(" at line ");
  require(at != std::string::npos && at > 0);
  const auto column = message.find(" column ", at);
  require(column != std::string::npos);
  const unsigned long line = std::stoul(message.substr(at + 9, column - at - 9));
  std::size_t lines = 1;
  for (const char c : body) lines += c == '\n';
  require(line >= 1 && line <= lines);
  std::stoul(message.substr(column + 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto read = lumenwick::read_start_params(input);
  if (read) {
    const auto again = lumenwick::read_start_params(nlohmann::json{{"path", read->path}, {"arg", read->arg}}.dump());
    require(again && again->path == read->path && again->arg == read->arg);
  } else {
    check_position(message(read.failure()), input);
  }

  const std::string content_type(input);
  if (lumenwick::content_type_accepted(&content_type))
    for (const char c : content_type) require(c == '\t' || (c >= ' ' && c <= '~'));
  return 0;
}
