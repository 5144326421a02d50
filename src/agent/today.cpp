#include "agent/today.hpp"

#include <algorithm>
#include <utility>

#include "attendance/rules.hpp"

namespace tavrin::agent {

Result<TodayRecords> read_today(db::Database& db, std::int64_t student_rk_id,
                                std::int64_t class_rk_id, const std::string& date) {
    auto rows = db.query(
        "SELECT 0 AS kind, id, period, online_seconds, offline_seconds, 0, '' FROM "
        "student_sessions WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ? "
        "UNION ALL SELECT 1, id, period, 0, 0, status, status_label FROM attendance_results "
        "WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ?",
        {student_rk_id, class_rk_id, date, student_rk_id, class_rk_id, date});
    if (!rows) return rows.error();
    // Ordered here: an ORDER BY over the union would cost a temporary table.
    std::sort(rows->rows.begin(), rows->rows.end(), [](auto& a, auto& b) {
        return std::pair(db::as_int(a[0]), db::as_uint(a[1])) <
               std::pair(db::as_int(b[0]), db::as_uint(b[1]));
    });
    TodayRecords today;
    for (auto& r : rows->rows) {
        const std::int64_t stored = db::as_int(r[2]);
        const std::int64_t shown = attendance::shown_period(stored);
        if (db::as_int(r[0]) == 0)
            today.presence[shown] = {db::as_int(r[3]), db::as_int(r[4]), stored};
        else
            today.attendance[shown] = {db::as_int(r[5]), db::as_string(r[6])};
    }
    return today;
}

}  // namespace tavrin::agent
