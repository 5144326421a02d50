// Chat between a staff member and a student.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

// A thread is the pair (staff_id, student_rk_id); ids order its messages.
struct ChatMessage {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::uint64_t staff_id = 0;
    std::int64_t student_rk_id = 0;
    std::string sender_role;  // "staff" or "student"
    std::string body;
    std::optional<Time> read_at;  // absent while the other side has not read it

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, staff_id, student_rk_id, sender_role, body, read_at)
};

}  // namespace tavrin::models
