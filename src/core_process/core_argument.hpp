#pragma once
// What the core's argument may name. The core runs as SYSTEM: a network path as
// its argument would have it authenticate to another host as this computer, a
// device path would open what no configuration is, and a file that another user
// can change or plant would run the caller's core on that user's configuration.
// Decided on the argument's text and on what the system says of its place.
#include <string>
#include <string_view>
#include <vector>

#include "core_process/core_location.hpp"
#include "platform/result.hpp"

namespace lumenwick {

enum class ArgumentForm {
  not_a_path,  // passed as it is
  drive,       // "X:\..." or "X:/...", also as "\\?\X:\..."
  network,     // "\\server\share...", "//server/share...", "\\?\UNC\...", "\\.\UNC\..."
  device,      // "\\.\...", "\\?\..." other than the above, "\??\..."
};

struct ArgumentShape {
  ArgumentForm form = ArgumentForm::not_a_path;
  std::string local_path;  // for a drive path: "X:\..." as the system would resolve it
};

ArgumentShape classify_argument(std::string_view arg);

// What the refusals tell the caller to do.
inline constexpr std::string_view ARGUMENT_ADVICE =
    "keep the core's configuration in a folder of your own, for example in your user profile";

// Refused, with the reply, for a network or device path and for a drive path that
// the core's path rule would not take (a device name, a stream, a wildcard, a "."
// or ".." component); done for the rest, which is judged further when it is a drive path.
Result<void> check_argument_form(std::string_view arg, const ArgumentShape& shape);

// The reply for a drive-path argument refused for `why`.
std::string argument_refusal(std::string_view arg, std::string_view why);

// Who passes the argument, as the rule weighs them.
struct ArgumentCaller {
  bool privileged = false;  // SYSTEM or an administrator
  std::string user_sid;
};

// What the system says of a drive-path argument's place.
struct ArgumentPlace {
  // From the volume root down to the argument's folder, then its file when it
  // exists; it ends at the first link.
  std::vector<LocationEntry> chain;
  bool file_readable = false;  // by the caller, when the file exists
};

// A link on the way is refused for every caller. For one who is neither SYSTEM nor
// an administrator, the place is judged as the core's own location is, with the
// caller trusted beside the administrators, and the caller must be able to read
// the file. Refused with the reply, or done.
Result<void> check_argument_place(std::string_view arg, const ArgumentPlace& place, const ArgumentCaller& caller);

}  // namespace lumenwick
