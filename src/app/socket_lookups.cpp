#include "app/socket_lookups.hpp"

#include "attendance/timetable.hpp"

namespace tavrin::app {

realtime::Lookups socket_lookups(Services& s, TaskPool& pool) {
    realtime::Lookups l;
    l.pool = &pool;
    l.class_of_student = [&db = s.db](std::int64_t student) {
        return attendance::FindActiveClassForStudent(db, student);
    };
    // Like the staff guard: a valid token of a missing or locked account is refused.
    l.staff_may_connect = [&db = s.db](std::uint64_t staff_id) {
        auto rows = db.query("SELECT is_active FROM staff_accounts WHERE id = ?", {staff_id});
        return rows && !rows->empty() && db::as_bool(rows->rows[0][0]);
    };
    return l;
}

}  // namespace tavrin::app
