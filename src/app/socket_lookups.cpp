#include "app/socket_lookups.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace tavrin::app {

namespace {

// Minute of the day of an "HH:MM" text; anything else counts as 0.
int minutes_of(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
        return 0;
    auto number = [](std::string_view s) {
        try {
            std::size_t used = 0;
            int v = std::stoi(std::string(s), &used);
            return used == s.size() && !s.empty() && s.front() != ' ' ? v : 0;
        } catch (...) {
            return 0;
        }
    };
    return number(text.substr(0, colon)) * 60 + number(text.substr(colon + 1));
}

}  // namespace

std::int64_t current_class_of_student(db::Database& db, std::int64_t student_rk_id) {
    auto members = db.query(
        "SELECT class_rk_id FROM class_students WHERE student_rk_id = ? ORDER BY class_rk_id",
        {student_rk_id});
    if (!members || members->empty()) return 0;
    std::vector<std::int64_t> classes;
    for (auto& r : members->rows) classes.push_back(db::as_int(r[0]));

    std::string marks;
    db::Params params;
    for (auto c : classes) {
        marks += marks.empty() ? "?" : ", ?";
        params.push_back(c);
    }
    params.push_back(true);
    auto slots = db.query(
        "SELECT class_rk_id, day_of_week, start_time, end_time FROM class_schedules "
        "WHERE class_rk_id IN (" +
            marks + ") AND is_active = ? ORDER BY id",
        params);
    if (!slots || slots->empty()) return classes.front();

    auto local = to_local(now());
    std::chrono::year_month_day ymd{std::chrono::year(local.year),
                                    std::chrono::month(static_cast<unsigned>(local.month)),
                                    std::chrono::day(static_cast<unsigned>(local.day))};
    // Monday 0 .. Sunday 6.
    int day = (std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding() + 6) % 7;
    int minute = local.hour * 60 + local.minute;
    for (auto& r : slots->rows) {
        if (db::as_int(r[1]) != day) continue;
        int start = minutes_of(db::as_string(r[2])), end = minutes_of(db::as_string(r[3]));
        if (start <= minute && minute <= end) return db::as_int(r[0]);
    }
    for (auto c : classes)
        for (auto& r : slots->rows)
            if (db::as_int(r[0]) == c) return c;
    return classes.front();
}

realtime::Lookups socket_lookups(Services& s, TaskPool& pool) {
    realtime::Lookups l;
    l.pool = &pool;
    l.class_of_student = [&db = s.db](std::int64_t student) {
        return current_class_of_student(db, student);
    };
    // As the staff guard: a token outlives a locked or deleted account.
    l.staff_may_connect = [&db = s.db](std::uint64_t staff_id) {
        auto rows = db.query("SELECT is_active FROM staff_accounts WHERE id = ?", {staff_id});
        return rows && !rows->empty() && db::as_bool(rows->rows[0][0]);
    };
    return l;
}

}  // namespace tavrin::app
