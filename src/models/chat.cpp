/*
 * Describes the chat message table, building the description once on first use and sharing it
 * afterwards.
 */
#include "models/chat.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

using db::JsonMode;

// The thread index is not unique because one pair of staff member and student has many messages.
// InnoDB appends the primary key to it, so a thread can be read in id order.
const db::Table& ChatMessage::table() {
    static const db::Table t{
        "chat_messages",
        {col::id(),
         col::created_at(),
         {"staff_id", "bigint unsigned", true, {}, false, "staffId"},
         {"student_rk_id", "bigint", true, {}, false, "studentRkId"},
         {"sender_role", "varchar(16)", true, {}, false, "senderRole"},
         {"body", "text", true, {}, false, "body"},
         {"read_at", "datetime(3)", false, {}, false, "readAt", JsonMode::omit_empty}},
        {"id"},
        {{"idx_chat_thread", false, {"staff_id", "student_rk_id"}}}};
    return t;
}

}  // namespace tavrin::models
