#pragma once
// Reading UTF-8 one sequence at a time, for the texts that must stay readable
// (the core's output, the log's lines) whatever bytes arrive.
#include <cstddef>
#include <string_view>

namespace lumenwick {

// Length of the well-formed sequence that starts `text` (not empty), or 0 when it is
// ill-formed (overlong forms, surrogates and code points past U+10FFFF included);
// `subpart` is then the length of its longest well-formed beginning (at least 1).
std::size_t utf8_sequence_length(std::string_view text, std::size_t& subpart) noexcept;

}  // namespace lumenwick
