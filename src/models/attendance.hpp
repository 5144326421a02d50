// Presence reported by the agents and the attendance computed from it, both
// per student, class, date and timetable period.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

struct StudentSession {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::int64_t student_rk_id = 0;
    std::int64_t class_rk_id = 0;
    std::string session_date;  // YYYY-MM-DD, local
    std::int64_t period = 0;
    std::int64_t online_seconds = 0;
    std::int64_t offline_seconds = 0;
    std::string wifi_ssids;  // comma-separated
    std::optional<Time> last_active_at;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, student_rk_id, class_rk_id, session_date, period,
                  online_seconds, offline_seconds, wifi_ssids, last_active_at)
};

struct AttendanceResult {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::int64_t class_rk_id = 0;
    std::string session_date;  // YYYY-MM-DD, local
    std::int64_t period = 0;
    std::int64_t student_rk_id = 0;
    std::int64_t status = 0;
    std::string status_label;
    std::int64_t online_minutes = 0;
    // A status set by staff survives every recomputation from presence.
    bool status_edited_by_teacher = false;
    std::optional<Time> pushed_to_qldt_at;  // absent until sent to the portal

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, class_rk_id, session_date, period, student_rk_id,
                  status, status_label, online_minutes, status_edited_by_teacher, pushed_to_qldt_at)
};

}  // namespace tavrin::models
