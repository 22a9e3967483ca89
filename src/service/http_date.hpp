#pragma once
// The "date" header value of every reply (IMF-fixdate).
#include <cstdint>
#include <string>
#include <string_view>

namespace lumenwick {

// e.g. "Sun, 20 Dec 2026 05:00:00 GMT", for a non-negative count of seconds since 1970.
std::string http_date(std::int64_t unix_seconds);

// The current time in that form. Formatted at most once a second per thread;
// the view stays valid until this thread calls again.
std::string_view current_http_date();

}  // namespace lumenwick
