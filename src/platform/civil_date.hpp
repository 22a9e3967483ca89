#pragma once
// Calendar arithmetic shared by the log's timestamps and the replies' dates.
#include <cstdint>

namespace lumenwick {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (negative counts allowed).
CivilDate days_to_civil(std::int64_t days) noexcept;

}  // namespace lumenwick
