#include "platform/civil_date.hpp"

namespace lumenwick {

CivilDate days_to_civil(std::int64_t days) noexcept {
  // Howard Hinnant's civil_from_days.
  const std::int64_t z = days + 719468;
  // An era is 400 years, 146097 days. Subtracting 146096 first rounds negative counts down: z = -1
  // gives era -1, not 0.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, so day 306 gives mp 10, January of the next civil year.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace lumenwick
