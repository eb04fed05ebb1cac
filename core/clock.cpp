/*
 * Converts system-clock times to fixed-width UTC text or whole seconds since 1970, and parses that
 * text back to seconds. Parsing checks the shape, then the ranges, and only then does arithmetic;
 * the functions share no state.
 */
#include "core/clock.hpp"

#include <cstdio>

#include "core/fields.hpp"

namespace tovrel {

std::string utc_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so half a second before 1970 gives 23:59:59 of the day before
  // and the time of day is never negative.
  const auto now = floor<seconds>(at);
  const year_month_day date{floor<days>(now)};
  const hh_mm_ss time{now - floor<days>(now)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return text;
}

std::int64_t seconds_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::optional<std::int64_t> seconds_of_utc_text(std::string_view text) {
  using namespace std::chrono;
  // 2026-12-15T13:00:00Z: the digits at their places, and the marks between.
  static constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != form.size()) return std::nullopt;
  for (std::size_t at = 0; at < form.size(); ++at) {
    if (form[at] == 'd' ? !digits_only(text.substr(at, 1)) : text[at] != form[at]) {
      return std::nullopt;
    }
  }
  // Relies on the loop above: the result is dereferenced unchecked, so the fields must already be
  // digits.
  const auto number = [&](std::size_t at, std::size_t length) {
    return *number_field<int>(text.substr(at, length));
  };
  const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                            day(static_cast<unsigned>(number(8, 2)))};
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // Refuses 2026-02-30, but takes second 60 for a leap second: 23:59:60 counts the same as
  // 00:00:00 the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const auto at = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return duration_cast<seconds>(at.time_since_epoch()).count();
}

}  // namespace tovrel
