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

// --- Calendar days and timetable times ---------------------------------

// Monday 0 .. Sunday 6 of a calendar date.
int weekday_of(int year, int month, int day);
// The weekday of an instant, or of a broken-down time, in the local zone.
int scheduleDayIndex(Time t);
int scheduleDayIndex(const LocalTime& t);
// Minute of the local day, seconds dropped.
int minute_of_day(Time t);

struct Date {
    int year, month, day;
};
// A real calendar date written exactly YYYY-MM-DD (2024-02-30 is not one).
std::optional<Date> parse_date(std::string_view text);

// Two readers of "HH:MM" are intended, and they differ on purpose:
//  - parseTimeMinutes reads a stored timetable time: exactly two pieces
//    around one ":", each a signed decimal integer (a piece that is not one
//    counts as 0), so "08:00:00" and "0800" read as 0;
//  - parseHM reads a portal shift time as a "%d:%d" scan of the first two
//    pieces, so "08:00:00" reads as 480 and " 8:5x" as 485.
std::int64_t parseTimeMinutes(std::string_view text);
int parseHM(std::string_view text);

// Names the host's zone file in TZ when TZ is unset. Without it the C
// library looks the file up again on every conversion to an instant (three
// file-system calls per agent report); with it, once. Call before any thread
// starts.
void pin_local_time_zone();

}  // namespace tavrin
