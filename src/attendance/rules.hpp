// The time and attendance rules: how timetable texts and dates read, which
// slot covers an instant, and what status a student's online minutes earn.
// Plain functions of values; the database work lives in timetable.hpp and
// records.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "models/classes.hpp"
#include "portal/qldt.hpp"

namespace tavrin::attendance {

// --- Days and times ----------------------------------------------------

// Readers of days and "HH:MM" times live in core/time; these are the
// names the attendance rules and their callers use.
using tavrin::Date;
using tavrin::minute_of_day;
using tavrin::parse_date;
using tavrin::parseTimeMinutes;
using tavrin::scheduleDayIndex;
using tavrin::weekday_of;

// The weekday of a YYYY-MM-DD date, or nothing.
std::optional<int> scheduleDayFromDate(std::string_view text);

// Slot length as the portal counts it (a seconds part is ignored here,
// unlike parseTimeMinutes); may be 0 or negative.
using portal::ShiftDurationMinutes;

// --- Periods -----------------------------------------------------------

// A stored period below 1 is reported as 1.
inline std::int64_t shown_period(std::int64_t p) {
    return p < 1 ? 1 : p;
}
// Saved timetables keep periods within 1..4.
inline std::int64_t clamp_period(std::int64_t p) {
    return p < 1 ? 1 : p > 4 ? 4 : p;
}

// Whether the slot is on `day` and covers `minute`, both ends included.
bool covers(const models::ClassSchedule& slot, int day, int minute);

// The class and period a student is in: the first slot (in the given order)
// that covers now; otherwise, with period 1, the first of the student's
// classes that owns any of the slots; without slots, the first class with
// period 1; without classes, 0 and 0.
struct ActiveClass {
    std::int64_t class_rk_id = 0;
    std::int64_t period = 0;
};
ActiveClass resolve_active_class(const std::vector<std::int64_t>& classes,
                                 const std::vector<models::ClassSchedule>& active_slots, int day,
                                 int minute);

struct TemplateShift {
    std::int64_t period;
    std::string_view start, end;
};
// The school's standard day.
inline constexpr std::array<TemplateShift, 4> standardShiftTemplate{{
    {1, "07:00", "09:00"},
    {2, "09:10", "11:10"},
    {3, "12:10", "14:10"},
    {4, "14:20", "16:20"},
}};

// --- Attendance statuses -----------------------------------------------

inline constexpr std::int64_t kAbsent = 0;
inline constexpr std::int64_t kExcused = 1;
inline constexpr std::int64_t kHalfAbsent = 2;
inline constexpr std::int64_t kLate = 3;
inline constexpr std::int64_t kPresent = 4;

using portal::AttendanceStatusLabel;

// The status that `online_minutes` earn in a slot of `slot_minutes`: a share
// of at least 0.85 is present, at least 0.5 half absent, any minute below
// that late, none absent. A slot of no length counts any minute as present.
std::int64_t status_for(std::int64_t online_minutes, std::int64_t slot_minutes);

}  // namespace tavrin::attendance
