// Classes and students mirrored from the training portal, with what staff keep
// on top of them: memberships, weekly timetables, courses and allowed apps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

struct Class {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::int64_t rk_id = 0;
    std::string name;
    std::string class_code;
    std::string type;
    std::int64_t student_count = 0;
    // The portal may leave out the specialisation and its training system;
    // that absence is kept as NULL rather than folded into 0 or "".
    std::optional<std::int64_t> specialize_rk_id;
    std::optional<std::string> specialize_name;
    std::optional<std::int64_t> system_rk_id;
    std::optional<std::string> system_code;
    std::optional<std::string> system_name;
    bool is_studying = false;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, rk_id, name, class_code, type, student_count,
                  specialize_rk_id, specialize_name, system_rk_id, system_code, system_name,
                  is_studying)
};

struct Student {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::int64_t rk_id = 0;
    std::string student_code;
    std::string full_name;
    std::optional<std::string> phone;
    std::string email;
    std::optional<Time> date_of_birth;  // local midnight
    std::optional<std::int64_t> gender;
    std::optional<std::string> status;
    std::optional<std::string> location;
    std::optional<std::int64_t> system_id;
    std::optional<std::string> system_name;
    std::optional<std::string> avatar;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, rk_id, student_code, full_name, phone, email,
                  date_of_birth, gender, status, location, system_id, system_name, avatar)
};

struct ClassStudent {
    std::int64_t class_rk_id = 0;
    std::int64_t student_rk_id = 0;

    static const db::Table& table();
    TAVRIN_FIELDS(class_rk_id, student_rk_id)
};

struct ClassSchedule {
    std::uint64_t id = 0;
    std::int64_t class_rk_id = 0;
    std::int64_t day_of_week = 0;  // 0 Monday .. 6 Sunday
    std::int64_t period = 0;
    std::string start_time;  // HH:MM
    std::string end_time;    // HH:MM
    std::int64_t course_id = 0;
    std::string course_name;
    bool is_active = false;

    static const db::Table& table();
    TAVRIN_FIELDS(id, class_rk_id, day_of_week, period, start_time, end_time, course_id,
                  course_name, is_active)
};

struct ClassCourse {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::int64_t class_rk_id = 0;
    std::int64_t course_rk_id = 0;
    std::string name;
    std::string course_code;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, class_rk_id, course_rk_id, name, course_code)
};

// Keyed by the class's portal identifier. The key column is declared
// auto-increment, yet rows are always written with the identifier set.
struct ClassAllowedApp {
    std::int64_t class_rk_id = 0;
    std::string keywords;  // comma-separated

    static const db::Table& table();
    TAVRIN_FIELDS(class_rk_id, keywords)
};

}  // namespace tavrin::models
