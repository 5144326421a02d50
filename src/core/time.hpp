// Instants are kept in UTC with microsecond precision; the database and JSON
// see them in the process's local time zone (see time.cpp).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

using Time = std::chrono::sys_time<std::chrono::microseconds>;

Time now();
// Round to the nearest millisecond, the precision the database keeps.
Time round_ms(Time t);

// RFC 3339 with the local numeric offset ("Z" when the zone is UTC) and the
// fraction of a second only when it is not zero, trailing zeros trimmed.
std::string format_rfc3339(Time t);
std::optional<Time> parse_rfc3339(std::string_view text);

// Broken-down local time (for the database and for "today" computations).
struct LocalTime {
    int year, month, day, hour, minute, second, microsecond;
};
LocalTime to_local(Time t);
Time from_local(const LocalTime& lt);

// YYYY-MM-DD of the local date.
std::string local_date(Time t);

// Names the host's zone file in TZ when TZ is unset. Without it the C
// library looks the file up again on every conversion to an instant (three
// file-system calls per agent report); with it, once. Call before any thread
// starts.
void pin_local_time_zone();

}  // namespace tavrin
