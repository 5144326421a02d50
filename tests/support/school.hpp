// Classes, students, memberships and timetable slots written straight into
// a test database, and clock helpers for slots built around the real time.
#pragma once

#include <cstdint>
#include <string>

#include "db/database.hpp"
#include "models/classes.hpp"

namespace tavrin::test {

// The time zone that the timetable tests give the server and themselves.
inline constexpr const char* kSchoolTz = "ICT-7";
// Sets TZ for this process too, so both sides read the same local clock;
// restore_tz() puts back the zone the process had before.
void use_school_tz();
void restore_tz();

void add_class(db::Database& db, std::int64_t rk_id, const std::string& name,
               const std::string& code = "");
void add_student(db::Database& db, std::int64_t rk_id, const std::string& name,
                 const std::string& code = "", const std::string& email = "");
void enrol(db::Database& db, std::int64_t class_rk_id, std::int64_t student_rk_id);
std::uint64_t add_slot(db::Database& db, std::int64_t class_rk_id, std::int64_t day,
                       std::int64_t period, const std::string& start, const std::string& end,
                       const std::string& course = "", bool active = true,
                       std::int64_t course_id = 0);

// Local clock now: weekday (Monday 0), "HH:MM" at an offset in minutes,
// clamped to the day, and today's date.
int today_index();
std::string hhmm_from_now(int minutes);
std::string today();

}  // namespace tavrin::test
