#include "core_process/core_record.hpp"

#include <charconv>

namespace lumenwick {
namespace {

constexpr std::string_view HEADER = "lumenwick-core 1 ";

// Reads the digits before the next `after` and drops both from `text`, which stays untouched on
// failure. A number too large for T fails instead of wrapping: 4294967296 is refused for the
// 32-bit PID.
template <typename T>
bool take_number(std::string_view& text, char after, T& value) {
  const auto end = text.find(after);
  if (end == std::string_view::npos || end == 0) return false;
  const std::string_view digits = text.substr(0, end);
  for (const char c : digits)
    if (c < '0' || c > '9') return false;
  const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || ptr != digits.data() + digits.size()) return false;
  text.remove_prefix(end + 1);
  return true;
}

// A SID's text form ("S-1-5-21-..."), as far as the record needs to know it.
bool is_sid_text(std::string_view text) {
  if (!text.starts_with("S-") || text.size() < 3) return false;
  for (const char c : text.substr(2))
    if (c != '-' && (c < '0' || c > '9')) return false;
  return true;
}

}  // namespace

std::string core_record_text(const RecordedCore& record) {
  const CoreIdentity& core = record.core;
  return std::string(HEADER) + std::to_string(core.pid) + ' ' + std::to_string(core.created) + ' ' +
         std::to_string(core.volume) + ' ' + std::to_string(core.file) + ' ' +
         (is_sid_text(record.owner) ? record.owner : std::string("-")) + ' ' + std::to_string(record.run) + '\n';
}

std::optional<RecordedCore> parse_core_record(std::string_view text) {
  if (!text.starts_with(HEADER) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(HEADER.size());
  RecordedCore record;
  CoreIdentity& core = record.core;
  if (!take_number(text, ' ', core.pid) || !take_number(text, ' ', core.created) ||
      !take_number(text, ' ', core.volume) || !take_number(text, ' ', core.file))
    return std::nullopt;
  text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  const std::string_view owner = text.substr(0, space);
  if (space != std::string_view::npos) {
    std::string_view run = text.substr(space + 1);
    if (run.empty() || run.find(' ') != std::string_view::npos) return std::nullopt;
    std::string run_line = std::string(run) + ' ';
    std::string_view rest = run_line;
    if (!take_number(rest, ' ', record.run)) return std::nullopt;
  }
  if (owner != "-" && !is_sid_text(owner)) return std::nullopt;
  if (owner != "-") record.owner = owner;
  return record;
}

std::string core_taken_back_line(std::uint32_t pid) {
  return "[helper] the core that an earlier run left running (PID " + std::to_string(pid) +
         ") was taken back; its output can no longer be captured";
}

std::string core_record_discarded_line(std::uint32_t pid) {
  return "[helper] the recorded core (PID " + std::to_string(pid) + ") no longer runs; its record was discarded";
}

std::string core_record_distrusted_line(std::string_view why) {
  return "[helper] the core record was discarded unread: " + std::string(why);
}

std::string core_not_recorded_line(std::string_view why) {
  return "[helper] the core was not recorded: " + std::string(why) +
         "; a later run takes it back from the core's job, but will not know who started it";
}

}  // namespace lumenwick
