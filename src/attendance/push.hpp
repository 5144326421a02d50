// Sending a period's attendance to the portal. Every check runs before
// anything is sent; the records are stamped only once the portal accepted
// them, so a refused push leaves them unmarked.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/change_hook.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "portal/client.hpp"

namespace tavrin::attendance {

// What goes to the portal, with the token it goes under.
struct PushPlan {
    std::string token;
    portal::AttendancePayload payload;
    // Taken before the records were read: only records last changed before
    // it went out as they are now (see mark_pushed).
    Time read_at;
};

// read_failed: the database failed to give the slot or the records (or to
// compute them), so nothing can be sent.
enum class PushRefusal { no_token, bad_date, no_course, bad_token, read_failed };
struct PushRefused {
    PushRefusal reason;
    std::string detail;  // why the token gives no user id, or the database's error
};

// The checks in their order, then the payload: the period's records as
// stored, computed first when the period has none yet.
// `changed` hears of that computation.
std::variant<PushPlan, PushRefused> plan_push(db::Database& db, std::int64_t class_rk_id,
                                              const std::string& date, std::int64_t period,
                                              const ClassChangeHook& changed);

}  // namespace tavrin::attendance
