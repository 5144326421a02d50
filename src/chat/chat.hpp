// Chat between staff and students: storage and reading rules. A
// conversation is the pair (staff account, student); rows are never changed
// except for `read_at`. Nothing here knows of HTTP or sockets: the handlers
// answer and push.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "db/database.hpp"
#include "models/chat.hpp"
#include "models/staff.hpp"

namespace tavrin::chat {

using models::ChatMessage;

inline constexpr std::string_view kFromStaff = "staff";
inline constexpr std::string_view kFromStudent = "student";
// A read returns at most this many of a conversation's newest messages.
inline constexpr std::size_t kReadWindow = 200;

// --- Pure rules -----------------------------------------------------------

// The message text as stored: surrounding white space removed; nothing when
// that leaves it empty.
std::optional<std::string> message_text(std::string_view raw);

// The view that endpoints answer and pushes carry.
boost::json::object chatMessageDTO(const ChatMessage& m, std::string_view staff_name);

// A staff account as students see it: its full name, else its e-mail; empty
// when there is no account.
std::string display_name(const std::optional<models::StaffAccount>& a);

// The staff member a student's answer goes to by default: the writer of the
// last staff message in the list, 0 when there is none.
std::uint64_t reply_staff_id(const std::vector<ChatMessage>& oldest_first);

// Rows fetched newest first, returned oldest first.
std::vector<ChatMessage> oldest_first(std::vector<ChatMessage> newest_first);

// --- Storage --------------------------------------------------------------

struct StudentHit {
    std::int64_t rk_id = 0;
    std::string full_name, student_code, email;
};
// Up to 30 students whose name, code or e-mail contains `q` (all when q is
// empty), by name. A failed read gives an empty list.
std::vector<StudentHit> search_students(db::Database& db, std::string_view q);

struct Conversation {
    std::int64_t student_rk_id = 0;   // staff side: the student
    std::uint64_t staff_id = 0;       // student side: the staff member
    std::string name, code_or_email;  // student name and code, or staff name and e-mail
    std::string last_message;
    std::optional<Time> last_at;
    std::int64_t unread = 0;  // the other side's unread messages
};
// The 50 conversations with the newest messages, newest first.
std::vector<Conversation> staff_conversations(db::Database& db, std::uint64_t staff_id);
std::vector<Conversation> student_conversations(db::Database& db, std::int64_t student_rk_id);

// The newest messages of a conversation, oldest first; the student's
// messages among them become read (not those stored after the read).
std::vector<ChatMessage> read_as_staff(db::Database& db, std::uint64_t staff_id,
                                       std::int64_t student_rk_id);
// The same for the student, across all its conversations when `staff_id`
// is 0; the staff's messages among them become read.
std::vector<ChatMessage> read_as_student(db::Database& db, std::int64_t student_rk_id,
                                         std::uint64_t staff_id);

enum class Refusal {
    // The text is blank or the student identifier is not above 0.
    incomplete,
    // The sender's staff account does not exist.
    no_staff,
    // A student answers before any staff member wrote to it.
    no_teacher_yet,
    // The insert failed; `detail` holds the error's text.
    failed,
};
struct Refused {
    Refusal reason;
    std::string detail;
};

struct Sent {
    ChatMessage message;
    // Staff send: the sender's full name. Student send: the recipient's.
    std::string staff_name;
};

std::variant<Sent, Refused> send_as_staff(db::Database& db, std::uint64_t staff_id,
                                          std::int64_t student_rk_id, std::string_view body);
// `staff_id` 0 answers whoever wrote to the student last.
std::variant<Sent, Refused> send_as_student(db::Database& db, std::int64_t student_rk_id,
                                            std::uint64_t staff_id, std::string_view body);

// The staff account, or nothing (also when the read fails).
std::optional<models::StaffAccount> find_staff(db::Database& db, std::uint64_t staff_id);

}  // namespace tavrin::chat
