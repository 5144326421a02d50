#include "app/socket_lookups.hpp"

#include "attendance/timetable.hpp"

namespace tavrin::app {

realtime::Lookups socket_lookups(handlers::Services& s, TaskPool& pool) {
    realtime::Lookups l;
    l.pool = &pool;
    l.class_of_student = [&db = s.db](std::int64_t student) {
        return attendance::FindActiveClassForStudent(db, student);
    };
    // Like the staff guard: a valid token of a missing or locked account,
    // or one older than the latest password change, is refused; so is any
    // token while the account cannot be read.
    l.staff_may_connect = [&tokens = s.staff_tokens](std::uint64_t staff_id,
                                                     std::optional<std::int64_t> iat, bool fresh) {
        auto ok = fresh ? tokens.check(staff_id, iat, std::chrono::milliseconds(0))
                        : tokens.check(staff_id, iat);
        return ok && *ok;
    };
    return l;
}

}  // namespace tavrin::app
