#include "core_process/core_argument.hpp"

#include "core_process/core_path.hpp"
#include "platform/ascii.hpp"

namespace lumenwick {
namespace {

constexpr LocationWording ARGUMENT_WORDING = {"its file ", "its folder ",
                                              "users other than the caller and administrators", ARGUMENT_ADVICE};

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_drive_start(std::string_view text) {
  return text.size() >= 3 && is_letter(text[0]) && text[1] == ':' && is_separator(text[2]);
}

// What follows "\\.\" or "\\?\" (either separator; the system takes both in the prefix).
ArgumentShape classify_prefixed(std::string_view rest, bool literal) {
  if (ascii_equal_ignoring_case(rest.substr(0, 3), "UNC") && (rest.size() == 3 || is_separator(rest[3])))
    return {ArgumentForm::network, {}};
  // Only "\\?\X:\" is a drive path: the same with a dot, or with forward slashes
  // before the drive, is the device namespace.
  if (literal && is_drive_start(rest) && rest[2] == '\\') return {ArgumentForm::drive, std::string(rest)};
  return {ArgumentForm::device, {}};
}

}  // namespace

ArgumentShape classify_argument(std::string_view arg) {
  if (is_drive_start(arg)) return {ArgumentForm::drive, std::string(arg)};
  if (arg.starts_with("\\??\\")) return {ArgumentForm::device, {}};
  if (arg.size() < 2 || !is_separator(arg[0]) || !is_separator(arg[1])) return {ArgumentForm::not_a_path, {}};
  if (arg.size() >= 4 && (arg[2] == '.' || arg[2] == '?') && is_separator(arg[3]))
    return classify_prefixed(arg.substr(4), arg.starts_with("\\\\?\\"));
  return {ArgumentForm::network, {}};
}

std::string argument_refusal(std::string_view arg, std::string_view why) {
  return "the core's argument " + std::string(arg) + ": " + std::string(why);
}

Result<void> check_argument_form(std::string_view arg, const ArgumentShape& shape) {
  switch (shape.form) {
    case ArgumentForm::network:
      return Failure(argument_refusal(
          arg, "it is a network path, which the core (running as SYSTEM) would open as this computer's account on "
               "another host; " + std::string(ARGUMENT_ADVICE)));
    case ArgumentForm::device:
      return Failure(argument_refusal(arg, "it is a device path, not a file on a local disk; " +
                                               std::string(ARGUMENT_ADVICE)));
    case ArgumentForm::drive:
      if (!core_path_allowed(shape.local_path))
        return Failure(argument_refusal(arg, "it is not a plain local file path (it has a device name, a stream, a "
                                             "wildcard, or an empty, \".\" or \"..\" part)"));
      return {};
    case ArgumentForm::not_a_path:
      return {};
  }
  return {};
}

Result<void> check_argument_place(std::string_view arg, const ArgumentPlace& place, const ArgumentCaller& caller) {
  Result<void> judged = check_chain_links(place.chain, ARGUMENT_WORDING);
  if (judged && !caller.privileged) {
    std::vector<std::string> trusted = administrative_sids();
    trusted.push_back(caller.user_sid);
    judged = check_location_chain(place.chain, trusted, ARGUMENT_WORDING);
    if (judged && !place.chain.empty() && place.chain.back().part == LocationPart::CoreFile && !place.file_readable)
      judged = Failure("the caller may not read its file " + place.chain.back().path + "; " +
                       std::string(ARGUMENT_ADVICE));
  }
  if (judged) return {};
  return Failure(argument_refusal(arg, message(judged.failure())));
}

}  // namespace lumenwick
