#pragma once
// HTTP/1.1 framing that Beast accepts and the service refuses: whatever a proxy
// or another parser in front could frame differently from us (request
// smuggling) is answered 400, and the connection closes.
#include <string_view>

namespace lumenwick {

// The one Transfer-Encoding value that frames a request body: "chunked", in any
// case. A list ("chunked, identity"), any other coding, or an empty value is not.
bool transfer_encoding_acceptable(std::string_view value) noexcept;

// Whether a request head (from its first byte; bytes after its empty line are
// not looked at) has a line that begins with a space or tab: an obs-fold
// continuation, or white space before the first field.
bool has_obs_fold(std::string_view head) noexcept;

}  // namespace lumenwick
