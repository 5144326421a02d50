#include "agent/today.hpp"

#include <algorithm>
#include <utility>

#include "attendance/rules.hpp"

namespace tavrin::agent {

TodayRecords today_from_rows(std::vector<TodayRow> rows) {
    std::sort(rows.begin(), rows.end(), [](const TodayRow& a, const TodayRow& b) {
        return std::pair(a.kind, a.id) < std::pair(b.kind, b.id);
    });
    TodayRecords today;
    for (auto& r : rows) {
        const std::int64_t shown = attendance::shown_period(r.period);
        if (r.kind == TodayRow::presence)
            today.presence[shown] = {r.online_seconds, r.offline_seconds, r.period};
        else
            today.attendance[shown] = {r.status, std::move(r.label)};
    }
    return today;
}

Result<TodayRecords> read_today(db::Database& db, std::int64_t student_rk_id,
                                std::int64_t class_rk_id, const std::string& date) {
    auto rows = db.query(
        "SELECT 0 AS kind, id, period, online_seconds, offline_seconds, 0, '' FROM "
        "student_sessions WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ? "
        "UNION ALL SELECT 1, id, period, 0, 0, status, status_label FROM attendance_results "
        "WHERE student_rk_id = ? AND class_rk_id = ? AND session_date = ?",
        {student_rk_id, class_rk_id, date, student_rk_id, class_rk_id, date});
    if (!rows) return rows.error();
    std::vector<TodayRow> found;
    found.reserve(rows->rows.size());
    for (auto& r : rows->rows) {
        TodayRow row;
        row.kind = db::as_int(r[0]) == 0 ? TodayRow::presence : TodayRow::attendance;
        row.id = db::as_uint(r[1]);
        row.period = db::as_int(r[2]);
        row.online_seconds = db::as_int(r[3]);
        row.offline_seconds = db::as_int(r[4]);
        row.status = db::as_int(r[5]);
        row.label = db::as_string(r[6]);
        found.push_back(std::move(row));
    }
    return today_from_rows(std::move(found));
}

}  // namespace tavrin::agent
