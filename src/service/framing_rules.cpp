/*
 * Two stateless checks on request framing: one compares a whole coding value, the other looks at
 * line starts.
 */
#include "service/framing_rules.hpp"

#include "platform/ascii.hpp"

namespace lumenwick {

bool transfer_encoding_acceptable(std::string_view value) noexcept {
  return ascii_equal_ignoring_case(value, "chunked");
}

bool has_obs_fold(std::string_view head) noexcept {
  for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
       at = head.find('\n', at + 1)) {
    const char next = head[at + 1];
    if (next == ' ' || next == '\t') return true;
    // In "\r\n\r\n" the first '\n' is followed by '\r', so body bytes are never searched.
    if (next == '\r' || next == '\n') return false;  // the empty line: the head ends here
  }
  return false;
}

}  // namespace lumenwick
