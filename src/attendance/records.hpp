// Attendance records: computed from presence and the slot's length, kept per
// class, date, period and student, corrected by teachers. A teacher's status
// is never overwritten by a later computation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/change_hook.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "models/attendance.hpp"
#include "models/classes.hpp"

namespace tavrin::attendance {

// The slot with that period number on that day (active or not), else the
// period-th slot of the day in start-time order.
Result<std::optional<models::ClassSchedule>> resolveScheduleForPeriod(db::Database& db,
                                                                      std::int64_t class_rk_id,
                                                                      int day, std::int64_t period);

// Recomputes every member's record for the period. Gives the slot used, or
// nothing when the period has no slot (then nothing is computed). Tells
// `changed` once it may have written, a failed write too.
Result<std::optional<models::ClassSchedule>> recalcAttendanceForPeriod(
    db::Database& db, std::int64_t class_rk_id, const std::string& date, std::int64_t period,
    int day, const ClassChangeHook& changed);

// One member's row of the class view.
struct AttendanceRow {
    std::int64_t student_rk_id = 0;
    std::string student_code, full_name, email;
    std::optional<models::AttendanceResult> record;
};
struct PeriodView {
    bool has_members = false;
    std::vector<AttendanceRow> rows;
    std::optional<Time> pushed_at;  // the latest push among the period's records
    bool dirty = false;             // a pushed record changed after its push
};
// Failed reads show as missing data.
PeriodView read_period(db::Database& db, std::int64_t class_rk_id, const std::string& date,
                       std::int64_t period);

// A day's slots for the attendance screen, active or not, by period.
std::vector<models::ClassSchedule> day_slots(db::Database& db, std::int64_t class_rk_id, int day);

// Sets a teacher's status on one record, creating the record when missing.
// Runs on the given connection, so several can share a transaction.
struct Correction {
    std::int64_t class_rk_id = 0;
    std::string date;
    std::int64_t period = 0;
    std::int64_t student_rk_id = 0;
    std::int64_t status = 0;
};
Result<models::AttendanceResult> correct_status(db::Connection& c, const Correction& k);
// In a transaction of its own, telling `changed` after it.
Result<models::AttendanceResult> correct_status(db::Database& db, const Correction& k,
                                                const ClassChangeHook& changed);
// The same for many students at once, all or nothing.
Status correct_statuses(db::Database& db, Correction k, const std::vector<std::int64_t>& students,
                        const ClassChangeHook& changed);

// The records of a period in the order a push sends them.
Result<std::vector<models::AttendanceResult>> period_records(db::Database& db,
                                                             std::int64_t class_rk_id,
                                                             const std::string& date,
                                                             std::int64_t period);
// Stamps as pushed at `at` the period's records last changed before
// `read_at`, the instant taken before the records were read for the push.
Status mark_pushed(db::Database& db, std::int64_t class_rk_id, const std::string& date,
                   std::int64_t period, Time read_at, Time at);
// An instant later than every update time stamped before the call (update
// times are whole milliseconds, rounded): waits for the next millisecond.
Time instant_after_stamps();

// --- Session logs ----------------------------------------------------------

struct SessionLogRow {
    std::int64_t student_rk_id = 0;
    std::string student_code, full_name, email;
    std::optional<models::StudentSession> session;
};
struct SessionLogView {
    bool has_members = false;
    std::vector<SessionLogRow> rows;
};
// Presence of every member for the period; period 1 also shows records
// stored under period 0 (a period-1 record is preferred).
Result<SessionLogView> read_session_logs(db::Database& db, std::int64_t class_rk_id,
                                         const std::string& date, std::int64_t period);

}  // namespace tavrin::attendance
