#include <cstring>

#include "platform/os_error.hpp"

namespace lumenwick {

std::string system_error_text(int code) { return os_error_text(std::strerror(code), code); }

}  // namespace lumenwick
