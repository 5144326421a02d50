/*
 * Decides whether a period's attendance can go to the portal and, if so, gathers what to send.
 * Token, weekday, slot with its course and the token's user id are checked in turn, before any
 * record is read or computed. Stored records are then taken as they are, and only a period without
 * them is computed and read again.
 */
#include "attendance/push.hpp"

#include "attendance/records.hpp"
#include "attendance/rules.hpp"
#include "portal/qldt.hpp"
#include "portal/token.hpp"

namespace tavrin::attendance {

std::variant<PushPlan, PushRefused> plan_push(db::Database& db, std::int64_t class_rk_id,
                                              const std::string& date, std::int64_t period,
                                              const ClassChangeHook& changed) {
    std::string token = portal::GetQldtToken(db);
    if (token.empty()) return PushRefused{PushRefusal::no_token, {}};
    auto day = scheduleDayFromDate(date);
    if (!day) return PushRefused{PushRefusal::bad_date, {}};
    auto slot = resolveScheduleForPeriod(db, class_rk_id, *day, period);
    if (!slot) return PushRefused{PushRefusal::read_failed, slot.error().message};
    // A period without a slot and a slot with course id 0 are refused alike, as the payload needs
    // a course id.
    if (!*slot || (*slot)->course_id == 0) return PushRefused{PushRefusal::no_course, {}};
    auto user = portal::ParseUserIDFromToken(token);
    if (!user) return PushRefused{PushRefusal::bad_token, user.error().message};

    // What the database failed to give is not sent: the portal would take
    // an empty or short list as the period's attendance.
    Time read_at = instant_after_stamps();
    auto records = period_records(db, class_rk_id, date, period);
    if (records && records->empty()) {
        // A period nobody has opened yet is computed first.
        if (auto computed = recalcAttendanceForPeriod(db, class_rk_id, date, period, *day, changed);
            !computed)
            return PushRefused{PushRefusal::read_failed, computed.error().message};
        // The computation has just stamped its records later than the first instant; keeping that
        // one would make mark_pushed pass them over.
        read_at = instant_after_stamps();
        records = period_records(db, class_rk_id, date, period);
    }
    if (!records) return PushRefused{PushRefusal::read_failed, records.error().message};
    // The token is moved out only here, after the user id was parsed from it.
    PushPlan plan{std::move(token), {}, read_at};
    auto& p = plan.payload;
    p.users_id = *user;
    p.courses_id = (*slot)->course_id;
    p.period = period;
    for (auto& r : *records) p.students.push_back({r.student_rk_id, r.status});
    p.class_id = class_rk_id;
    p.date = date;
    p.type = "OFFLINE";
    return plan;
}

}  // namespace tavrin::attendance
