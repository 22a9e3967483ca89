/*
 * Checks a pipe path and builds the probe pipe's path and access rules, as plain string work
 * without shared state, so the calls need no order.
 */
#include "pipe_probe/probe_frame.hpp"
#include "platform/ascii.hpp"

namespace lumenwick {

Result<void> check_pipe_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Failure("pipe path contains a NUL character");
  const Failure malformed("not a pipe path of the form \\\\server\\pipe\\name");
  if (!path.starts_with("\\\\")) return malformed;
  path.remove_prefix(2);
  const std::size_t server_end = path.find('\\');
  if (server_end == 0 || server_end == std::string_view::npos) return malformed;
  path.remove_prefix(server_end + 1);
  // The system compares the "pipe" component without regard to case.
  constexpr std::string_view pipe = "pipe\\";
  // At least one name character must follow: "\\.\pipe\" leaves 5 characters here and fails,
  // "\\.\pipe\x" leaves 6. The loop below indexes within this length.
  if (path.size() <= pipe.size()) return malformed;
  for (std::size_t i = 0; i < pipe.size(); ++i) {
    if (ascii_lower(path[i]) != pipe[i]) return malformed;
  }
  return {};
}

std::string probe_pipe_sddl(std::string_view own_sid) {
  return "D:P(A;;GA;;;SY)(A;;GA;;;" + std::string(own_sid) + ")";
}

std::string probe_pipe_path(std::uint64_t process_id, std::uint64_t counter) {
  return "\\\\.\\pipe\\LumenwickPipeProbe_" + std::to_string(process_id) + "_" + std::to_string(counter);
}

}  // namespace lumenwick
