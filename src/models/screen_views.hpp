// Who watched which student's screen, and when: one row per subscription of
// a teacher connection to a student.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

struct ScreenViewAudit {
    std::uint64_t id = 0;
    std::uint64_t staff_id = 0;
    // Copied when the row opens, so the row still reads after the account
    // is gone.
    std::string staff_email;
    std::int64_t student_rk_id = 0;
    std::string client_address;  // the teacher connection's host:port
    Time started_at{};
    std::optional<Time> ended_at;  // absent while the subscription lasts
    std::string end_reason;        // empty while open
    // Host name and process id of the server that opened the row, so that
    // instances sharing the table close only their own rows.
    std::string instance_id;

    static const db::Table& table();
    TAVRIN_FIELDS(id, staff_id, staff_email, student_rk_id, client_address, started_at, ended_at,
                  end_reason, instance_id)
};

}  // namespace tavrin::models
