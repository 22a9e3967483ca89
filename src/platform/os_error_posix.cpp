/*
 * Takes the words from strerror, which needs the code as an int.
 */
#include <cstring>

#include "platform/os_error.hpp"

namespace lumenwick {

OsError os_error(std::uint32_t code, std::string where) {
  const int value = static_cast<int>(code);
  return OsError{code, os_error_text(std::strerror(value), value), std::move(where)};
}

}  // namespace lumenwick
