/*
 * Describes the table of reported presence and the table of attendance results to the database
 * layer. Both identify a row by the same four values, student, class, date and period, so a result
 * can be matched with the presence behind it without storing a session id. Each description is a
 * local static, built once on first use and then shared by all callers.
 */
#include "models/attendance.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

using db::JsonMode;

// The unique index allows one row per student, class, date and period: student 7 in class 3 on one
// date has separate rows for periods 1 and 2, and a second row for period 1 is rejected. All four
// columns are required, which matters because MySQL lets a unique index hold repeated NULLs.
const db::Table& StudentSession::table() {
    static const db::Table t{"student_sessions",
                             {col::id(),
                              col::created_at(),
                              col::updated_at(),
                              {"student_rk_id", "bigint", true, {}, false, "studentRkId"},
                              {"class_rk_id", "bigint", true, {}, false, "classRkId"},
                              {"session_date", "varchar(10)", true, {}, false, "sessionDate"},
                              {"period", "bigint", true, "0", false, "period"},
                              {"online_seconds", "bigint", false, "0", false, "onlineSeconds"},
                              {"offline_seconds", "bigint", false, "0", false, "offlineSeconds"},
                              {"wifi_ssids", "text", false, {}, false, "wifiSsids"},
                              {"last_active_at", "datetime(3)", false, {}, false, "lastActiveAt"}},
                             {"id"},
                             {{"idx_student_session",
                               true,
                               {"student_rk_id", "class_rk_id", "session_date", "period"}}}};
    return t;
}

// The same four values are unique here, but the index starts with the class, so it also serves
// reading a whole class for one date and period.
const db::Table& AttendanceResult::table() {
    static const db::Table t{
        "attendance_results",
        {col::id(),
         col::created_at(),
         col::updated_at(),
         {"class_rk_id", "bigint", true, {}, false, "classRkId"},
         {"session_date", "varchar(10)", true, {}, false, "sessionDate"},
         {"period", "bigint", true, {}, false, "period"},
         {"student_rk_id", "bigint", true, {}, false, "studentRkId"},
         {"status", "bigint", true, "0", false, "status"},
         {"status_label", "varchar(64)", true, {}, false, "statusLabel"},
         {"online_minutes", "bigint", true, "0", false, "onlineMinutes"},
         {"status_edited_by_teacher", "boolean", true, "false", false, "statusEditedByTeacher"},
         {"pushed_to_qldt_at",
          "datetime(3)",
          false,
          {},
          false,
          "pushedToQldtAt",
          JsonMode::omit_empty}},
        {"id"},
        {{"idx_att_lookup", true, {"class_rk_id", "session_date", "period", "student_rk_id"}}}};
    return t;
}

}  // namespace tavrin::models
