#pragma once
// UTF-16 to UTF-8 as the system's texts need it: unpaired surrogates become U+FFFD.
#include <string>
#include <string_view>

namespace lumenwick {

std::string utf16_to_utf8(std::u16string_view text);

}  // namespace lumenwick
