/*
 * Turns a count of seconds into an HTTP date by splitting it into whole days and the seconds
 * within the day. The text for the current second is cached per thread, so no lock is needed.
 */
#include "service/http_date.hpp"

#include <chrono>
#include <cstdio>

#include "platform/civil_date.hpp"

namespace lumenwick {

std::string http_date(std::int64_t unix_seconds) {
  // Begins with Thursday because day 0, 1 January 1970, was one; day 3 gives "Sun".
  static constexpr const char* WEEKDAYS[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = unix_seconds / 86400;
  // A remainder of 18000 prints as 05:00:00.
  const auto in_day = static_cast<unsigned>(unix_seconds % 86400);
  const CivilDate date = days_to_civil(days);
  char buffer[48];
  const int n = std::snprintf(buffer, sizeof buffer, "%s, %02u %s %04lld %02u:%02u:%02u GMT", WEEKDAYS[days % 7],
                              date.day, MONTHS[date.month - 1], static_cast<long long>(date.year), in_day / 3600,
                              in_day / 60 % 60, in_day % 60);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string_view current_http_date() {
  // No current time matches -1, so a thread's first call formats the text.
  thread_local std::int64_t formatted_second = -1;
  thread_local std::string text;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now != formatted_second) {
    text = http_date(now);
    formatted_second = now;
  }
  return text;
}

}  // namespace lumenwick
