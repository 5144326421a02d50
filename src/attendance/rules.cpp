/*
 * Answers timetable and status questions from values alone, with no state kept between calls. The
 * active class is sought from the closest match, a slot that covers the minute, down to the first
 * class. The earned status is tested from the highest share down, so the order of the tests
 * matters.
 */
#include "attendance/rules.hpp"

#include <limits>

namespace tavrin::attendance {

std::optional<int> scheduleDayFromDate(std::string_view text) {
    auto d = parse_date(text);
    if (!d) return std::nullopt;
    return weekday_of(d->year, d->month, d->day);
}

// Times are compared within one day, so a slot from 22:00 to 01:00 covers no minute.
bool covers(const models::ClassSchedule& slot, int day, int minute) {
    if (slot.day_of_week != day) return false;
    return parseTimeMinutes(slot.start_time) <= minute && minute <= parseTimeMinutes(slot.end_time);
}

ActiveClass resolve_active_class(const std::vector<std::int64_t>& classes,
                                 const std::vector<models::ClassSchedule>& active_slots, int day,
                                 int minute) {
    if (classes.empty()) return {};
    if (active_slots.empty()) return {classes.front(), 1};
    for (auto& slot : active_slots)
        if (covers(slot, day, minute)) return {slot.class_rk_id, shown_period(slot.period)};
    // The order of `classes` decides here, not that of the slots.
    for (auto c : classes)
        for (auto& slot : active_slots)
            if (slot.class_rk_id == c) return {c, 1};
    // Unreachable when the slots belong to the classes; keep the class.
    return {classes.front(), 1};
}

std::int64_t status_for(std::int64_t online_minutes, std::int64_t slot_minutes) {
    // Also keeps the division below from a zero or negative length.
    if (slot_minutes <= 0) return online_minutes > 0 ? kPresent : kAbsent;
    double share = static_cast<double>(online_minutes) / static_cast<double>(slot_minutes);
    if (share >= 0.85) return kPresent;
    if (share >= 0.5) return kHalfAbsent;
    if (online_minutes > 0) return kLate;
    return kAbsent;
}

}  // namespace tavrin::attendance
