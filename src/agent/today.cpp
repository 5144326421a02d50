#include "agent/today.hpp"

#include <algorithm>
#include <utility>

#include "attendance/rules.hpp"
#include "db/in_list.hpp"

namespace tavrin::agent {

namespace {

// The pairs as a row list: the index on both tables is used for each pair.
const db::InListStatements& today_statements() {
    static const db::InListStatements statements(kMaxTodayKeys, [](std::size_t n) {
        const std::string pairs = db::repeated("(?, ?)", n);
        return "SELECT 0 AS kind, student_rk_id, class_rk_id, id, period, online_seconds, "
               "offline_seconds, 0, '' FROM student_sessions WHERE session_date = ? AND "
               "(student_rk_id, class_rk_id) IN (" +
               pairs +
               ") UNION ALL SELECT 1, student_rk_id, class_rk_id, id, period, 0, 0, status, "
               "status_label FROM attendance_results WHERE session_date = ? AND "
               "(student_rk_id, class_rk_id) IN (" +
               pairs + ")";
    });
    return statements;
}

}  // namespace

Result<std::map<TodayKey, TodayRecords>> read_today(db::Database& db,
                                                    const std::vector<TodayKey>& keys,
                                                    const std::string& date) {
    std::map<TodayKey, TodayRecords> out;
    for (auto& k : keys) out[k];
    if (keys.empty()) return out;
    auto [sql, slots] = today_statements().pick(keys.size());
    db::Params params;
    for (int branch = 0; branch < 2; ++branch) {
        params.push_back(date);
        for (std::size_t i = 0; i < slots; ++i) {
            const TodayKey& k = keys[std::min(i, keys.size() - 1)];
            params.push_back(k.student_rk_id);
            params.push_back(k.class_rk_id);
        }
    }
    auto rows = db.query(sql, params);
    if (!rows) return rows.error();
    // Ordered here: an ORDER BY over the union would cost a temporary table.
    // Of two rows of one kind and shown period, the later (higher id) is
    // applied last and counts.
    std::sort(rows->rows.begin(), rows->rows.end(), [](auto& a, auto& b) {
        return std::pair(db::as_int(a[0]), db::as_uint(a[3])) <
               std::pair(db::as_int(b[0]), db::as_uint(b[3]));
    });
    for (auto& r : rows->rows) {
        auto it = out.find({db::as_int(r[1]), db::as_int(r[2])});
        if (it == out.end()) continue;
        TodayRecords& today = it->second;
        const std::int64_t stored = db::as_int(r[4]);
        const std::int64_t shown = attendance::shown_period(stored);
        if (db::as_int(r[0]) == 0)
            today.presence[shown] = {db::as_int(r[5]), db::as_int(r[6]), stored};
        else
            today.attendance[shown] = {db::as_int(r[7]), db::as_string(r[8])};
    }
    return out;
}

}  // namespace tavrin::agent
