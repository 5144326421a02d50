/*
 * Writes timetable rows into a test database and turns the current time into the day index, clock
 * text and date that such rows need. A failed insert is thrown as an exception, so a test does not
 * go on with half its data. use_school_tz and restore_tz work as a pair over the saved zone below.
 */
#include "support/school.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include "attendance/rules.hpp"
#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::test {

namespace {
// Empty while saved is true means TZ was not set at all, which restore_tz repeats with unsetenv.
std::optional<std::string> saved_tz;
bool saved = false;
}  // namespace

void use_school_tz() {
    // Without this check a second call would save the school zone over the original one.
    if (!saved) {
        if (const char* old = std::getenv("TZ")) saved_tz = old;
        saved = true;
    }
    setenv("TZ", kSchoolTz, 1);
    // Makes the C library read the changed TZ; some local-time functions need not do so
    // themselves.
    tzset();
}

void restore_tz() {
    if (!saved) return;
    if (saved_tz) {
        setenv("TZ", saved_tz->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    saved = false;
    tzset();
}

namespace {

template <class R>
void must_insert(db::Database& db, R& r) {
    if (auto st = db::insert(db, r); !st) throw std::runtime_error(st.error().message);
}

}  // namespace

void add_class(db::Database& db, std::int64_t rk_id, const std::string& name,
               const std::string& code) {
    models::Class c;
    c.rk_id = rk_id;
    c.name = name;
    c.class_code = code;
    must_insert(db, c);
}

void add_student(db::Database& db, std::int64_t rk_id, const std::string& name,
                 const std::string& code, const std::string& email) {
    models::Student s;
    s.rk_id = rk_id;
    s.full_name = name;
    s.student_code = code;
    s.email = email;
    must_insert(db, s);
}

void enrol(db::Database& db, std::int64_t class_rk_id, std::int64_t student_rk_id) {
    models::ClassStudent m{class_rk_id, student_rk_id};
    must_insert(db, m);
}

std::uint64_t add_slot(db::Database& db, std::int64_t class_rk_id, std::int64_t day,
                       std::int64_t period, const std::string& start, const std::string& end,
                       const std::string& course, bool active, std::int64_t course_id) {
    models::ClassSchedule s;
    s.class_rk_id = class_rk_id;
    s.day_of_week = day;
    s.period = period;
    s.start_time = start;
    s.end_time = end;
    s.course_id = course_id;
    s.course_name = course;
    s.is_active = true;
    must_insert(db, s);
    // An inactive slot takes two statements: it is inserted as active, then switched off through
    // s.id, which the insert must have filled in.
    if (!active) {
        auto r = db.exec("UPDATE class_schedules SET is_active = FALSE WHERE id = ?", {s.id});
        if (!r) throw std::runtime_error(r.error().message);
    }
    return s.id;
}

int today_index() {
    return attendance::scheduleDayIndex(now());
}

std::string hhmm_from_now(int minutes) {
    int m = attendance::minute_of_day(now()) + minutes;
    // At 23:50 an offset of 20 gives 1430 + 20 = 1450, cut to 1439, or "23:59"; at 00:10 an offset
    // of -30 gives "00:00". Near midnight the real distance can thus be shorter than asked.
    if (m < 0) m = 0;
    if (m > 23 * 60 + 59) m = 23 * 60 + 59;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02d:%02d", m / 60, m % 60);
    return buf;
}

std::string today() {
    return local_date(now());
}

}  // namespace tavrin::test
