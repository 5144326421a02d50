#include "attendance/rules.hpp"

#include <limits>

namespace tavrin::attendance {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// A whole piece as a signed decimal integer (optional sign, then digits
// only); 0 when it is not one or does not fit.
std::int64_t whole_integer(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return 0;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return 0;
    }
    return negative ? -v : v;
}

// hours * 60 + minutes without overflow: absurd texts read as 0.
std::int64_t minutes_of(std::int64_t h, std::int64_t m) {
    std::int64_t out;
    if (__builtin_mul_overflow(h, 60, &out) || __builtin_add_overflow(out, m, &out)) return 0;
    return out;
}

}  // namespace

int weekday_of(int year, int month, int day) {
    // 1970-01-01 was a Thursday (3 when Monday is 0).
    auto days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    return static_cast<int>(((days + 3) % 7 + 7) % 7);
}

int scheduleDayIndex(Time t) {
    auto lt = to_local(t);
    return weekday_of(lt.year, lt.month, lt.day);
}

int minute_of_day(Time t) {
    auto lt = to_local(t);
    return lt.hour * 60 + lt.minute;
}

std::optional<Date> parse_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    auto num = [&](std::size_t pos, std::size_t n) {
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
        return v;
    };
    Date d{num(0, 4), num(5, 2), num(8, 2)};
    if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month))
        return std::nullopt;
    return d;
}

std::optional<int> scheduleDayFromDate(std::string_view text) {
    auto d = parse_date(text);
    if (!d) return std::nullopt;
    return weekday_of(d->year, d->month, d->day);
}

std::int64_t parseTimeMinutes(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return 0;
    return minutes_of(whole_integer(text.substr(0, colon)), whole_integer(text.substr(colon + 1)));
}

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
    for (auto c : classes)
        for (auto& slot : active_slots)
            if (slot.class_rk_id == c) return {c, 1};
    // Unreachable when the slots belong to the classes; keep the class.
    return {classes.front(), 1};
}

std::int64_t status_for(std::int64_t online_minutes, std::int64_t slot_minutes) {
    if (slot_minutes <= 0) return online_minutes > 0 ? kPresent : kAbsent;
    double share = static_cast<double>(online_minutes) / static_cast<double>(slot_minutes);
    if (share >= 0.85) return kPresent;
    if (share >= 0.5) return kHalfAbsent;
    if (online_minutes > 0) return kLate;
    return kAbsent;
}

}  // namespace tavrin::attendance
