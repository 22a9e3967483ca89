#pragma once
// Helper log line format: "{timestamp}\t{message}\n", UTC to the millisecond. The
// message is escaped, so that one entry is always one physical line whoever wrote it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumenwick {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a non-negative millisecond count since 1970-01-01T00:00:00Z.
std::string format_timestamp(std::int64_t unix_ms);

// The message as helper.log shows it: every control character but TAB (C0, DEL and
// the C1 range U+0080..U+009F) as "\xNN" with its code point; every byte that is
// not part of well-formed UTF-8 as "\xNN" with the byte's value; the line and
// paragraph separators (U+2028, U+2029) and the bidirectional controls
// (U+202A..U+202E, U+2066..U+2069) as "\uNNNN"; everything else, backslashes
// included, as it is. A line feed or carriage return cannot start a forged entry,
// an escape sequence cannot move a terminal's cursor, and no text can be made to
// read in another order or on another line than it was written.
std::string escape_controls(std::string_view message);

// The one physical line of a log entry, the message escaped.
std::string format_log_line(std::int64_t unix_ms, std::string_view message);

// The data directory: `program_data` plus the "Lumenwick" component, with one
// backslash between unless the value already ends with a separator; absent when empty.
std::optional<std::wstring> data_dir_from(std::wstring_view program_data);

// Where a distrusted entry of the data directory is moved aside:
// "{name}.untrusted-YYYY-MM-DDTHHMMSS.mmmZ" (the timestamp without its colons,
// which file names cannot hold).
std::wstring untrusted_name(std::wstring_view name, std::int64_t unix_ms);

}  // namespace lumenwick
