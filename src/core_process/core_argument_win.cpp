/*
 * Judges a core argument in stages, each of which can end the check: its text, the drive it names,
 * then the opened elements of its path and their security, with the last verdict left to
 * check_argument_place.
 */
#include "core_process/core_argument_win.hpp"

#include "caller/file_access_win.hpp"
#include "core_process/core_location_win.hpp"
#include "core_process/file_digest_win.hpp"

namespace lumenwick {

Result<void> check_core_argument(const std::string& arg, const ArgumentCaller& caller, HANDLE caller_token) {
  const ArgumentShape shape = classify_argument(arg);
  // A refused form returns its failure, and an accepted one that is not a drive path returns here
  // as done, having no place to inspect.
  if (auto form = check_argument_form(arg, shape); !form || shape.form != ArgumentForm::drive) return form;
  // Asked before anything on the drive is opened: a mapped drive is a network path.
  if (!on_fixed_drive(shape.local_path))
    return Failure(argument_refusal(arg, "it is not on a fixed local disk; " + std::string(ARGUMENT_ADVICE)));
  const auto elements = inspect_argument_path(shape.local_path);
  if (!elements)
    return Failure(argument_refusal(arg, "a folder on its way is missing or cannot be opened, or it is not a file"));
  auto chain = location_entries(*elements);
  if (!chain) return Failure(argument_refusal(arg, message(chain.failure())));
  const PathElement& last = elements->back();
  // When the path ends at a link, or at something other than the file, file_readable stays false
  // without the token being consulted.
  const bool is_file = last.part == LocationPart::CoreFile && !last.link;
  ArgumentPlace place{std::move(chain).value(),
                      is_file && (caller.privileged || caller_may_read(caller_token, last.handle.get()))};
  return check_argument_place(arg, place, caller);
}

}  // namespace lumenwick
