#include "chat/chat.hpp"

#include <algorithm>
#include <map>

#include "core/text.hpp"
#include "db/record.hpp"

namespace tavrin::chat {

namespace json = boost::json;
using models::StaffAccount;

std::optional<std::string> message_text(std::string_view raw) {
    auto t = trim_ascii_space(raw);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

json::object chatMessageDTO(const ChatMessage& m, std::string_view staff_name) {
    json::object o;
    o["id"] = m.id;
    o["staffId"] = m.staff_id;
    o["studentRkId"] = m.student_rk_id;
    o["senderRole"] = m.sender_role;
    o["body"] = m.body;
    o["createdAt"] = m.created_at ? json::value(format_rfc3339(*m.created_at)) : nullptr;
    o["readAt"] = m.read_at ? json::value(format_rfc3339(*m.read_at)) : nullptr;
    o["staffName"] = staff_name;
    return o;
}

std::string display_name(const std::optional<StaffAccount>& a) {
    if (!a) return {};
    return a->full_name.empty() ? a->email : a->full_name;
}

std::uint64_t reply_staff_id(const std::vector<ChatMessage>& oldest_first) {
    for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it)
        if (it->sender_role == kFromStaff) return it->staff_id;
    return 0;
}

std::vector<ChatMessage> oldest_first(std::vector<ChatMessage> newest_first) {
    std::reverse(newest_first.begin(), newest_first.end());
    return newest_first;
}

std::optional<StaffAccount> find_staff(db::Database& db, std::uint64_t staff_id) {
    auto a = db::first<StaffAccount>(db, "id = ?", {staff_id});
    if (!a) return std::nullopt;
    return *a;
}

std::vector<StudentHit> search_students(db::Database& db, std::string_view q) {
    std::string text(trim_ascii_space(q));
    std::string sql = "SELECT rk_id, full_name, student_code, email FROM students";
    db::Params params;
    if (!text.empty()) {
        // `%` and `_` inside the text keep their LIKE meaning.
        std::string pattern = "%" + text + "%";
        sql += " WHERE full_name LIKE ? OR student_code LIKE ? OR email LIKE ?";
        params = {pattern, pattern, pattern};
    }
    sql += " ORDER BY full_name ASC LIMIT 30";
    std::vector<StudentHit> out;
    auto rows = db.query(sql, params);
    if (!rows) return out;
    for (auto& r : rows->rows)
        out.push_back(
            {db::as_int(r[0]), db::as_string(r[1]), db::as_string(r[2]), db::as_string(r[3])});
    return out;
}

namespace {

// One statement per list: the aggregate, then the name and the newest
// message of each conversation joined to it.
constexpr const char* kStaffConversations = R"(
SELECT c.student_rk_id, c.last_at, c.unread, s.full_name, s.student_code, m.body
FROM (SELECT student_rk_id AS student_rk_id, MAX(created_at) AS last_at,
             SUM(CASE WHEN sender_role = 'student' AND read_at IS NULL THEN 1 ELSE 0 END) AS unread,
             MAX(id) AS last_id
      FROM chat_messages WHERE staff_id = ?
      GROUP BY student_rk_id ORDER BY last_at DESC LIMIT 50) c
LEFT JOIN students s ON s.id = (SELECT MIN(x.id) FROM students x WHERE x.rk_id = c.student_rk_id)
LEFT JOIN chat_messages m ON m.id = c.last_id
ORDER BY c.last_at DESC, c.last_id DESC)";

constexpr const char* kStudentConversations = R"(
SELECT c.staff_id, c.last_at, c.unread, a.full_name, a.email, m.body
FROM (SELECT staff_id AS staff_id, MAX(created_at) AS last_at,
             SUM(CASE WHEN sender_role = 'staff' AND read_at IS NULL THEN 1 ELSE 0 END) AS unread,
             MAX(id) AS last_id
      FROM chat_messages WHERE student_rk_id = ?
      GROUP BY staff_id ORDER BY last_at DESC LIMIT 50) c
LEFT JOIN staff_accounts a ON a.id = c.staff_id
LEFT JOIN chat_messages m ON m.id = c.last_id
ORDER BY c.last_at DESC, c.last_id DESC)";

}  // namespace

std::vector<Conversation> staff_conversations(db::Database& db, std::uint64_t staff_id) {
    std::vector<Conversation> out;
    auto rows = db.query(kStaffConversations, {staff_id});
    if (!rows) return out;
    for (auto& r : rows->rows) {
        Conversation c;
        c.student_rk_id = db::as_int(r[0]);
        c.last_at = db::as_time(r[1]);
        c.unread = db::as_int(r[2]);
        c.name = db::as_string(r[3]);
        c.code_or_email = db::as_string(r[4]);
        c.last_message = db::as_string(r[5]);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<Conversation> student_conversations(db::Database& db, std::int64_t student_rk_id) {
    std::vector<Conversation> out;
    auto rows = db.query(kStudentConversations, {student_rk_id});
    if (!rows) return out;
    for (auto& r : rows->rows) {
        Conversation c;
        c.staff_id = db::as_uint(r[0]);
        c.last_at = db::as_time(r[1]);
        c.unread = db::as_int(r[2]);
        std::string full_name = db::as_string(r[3]);
        c.code_or_email = db::as_string(r[4]);
        c.name = full_name.empty() ? c.code_or_email : full_name;
        c.last_message = db::as_string(r[5]);
        out.push_back(std::move(c));
    }
    return out;
}

// Each read marks only the other side's messages up to the newest it
// returned: one stored meanwhile stays unread until it has been shown.
std::vector<ChatMessage> read_as_staff(db::Database& db, std::uint64_t staff_id,
                                       std::int64_t student_rk_id) {
    auto rows = db::find<ChatMessage>(
        db, "WHERE staff_id = ? AND student_rk_id = ? ORDER BY id DESC LIMIT 200",
        {staff_id, student_rk_id});
    if (!rows || rows->empty()) return {};
    auto messages = oldest_first(std::move(*rows));
    // A failed mark leaves the messages unread (counted as unread in the
    // lists); the next read marks them again.
    (void)db.exec(
        "UPDATE chat_messages SET read_at = ? WHERE staff_id = ? AND student_rk_id = ? "
        "AND sender_role = 'student' AND read_at IS NULL AND id <= ?",
        {round_ms(now()), staff_id, student_rk_id, messages.back().id});
    return messages;
}

std::vector<ChatMessage> read_as_student(db::Database& db, std::int64_t student_rk_id,
                                         std::uint64_t staff_id) {
    std::string where = "WHERE student_rk_id = ?";
    db::Params params{student_rk_id};
    if (staff_id > 0) {
        where += " AND staff_id = ?";
        params.push_back(staff_id);
    }
    auto rows = db::find<ChatMessage>(db, where + " ORDER BY id DESC LIMIT 200", params);
    if (!rows || rows->empty()) return {};
    auto messages = oldest_first(std::move(*rows));
    std::string mark =
        "UPDATE chat_messages SET read_at = ? WHERE student_rk_id = ? "
        "AND sender_role = 'staff' AND read_at IS NULL AND id <= ?";
    db::Params mark_params{round_ms(now()), student_rk_id, messages.back().id};
    if (staff_id > 0) {
        mark += " AND staff_id = ?";
        mark_params.push_back(staff_id);
    }
    // As above: a failed mark only leaves them unread until the next read.
    (void)db.exec(mark, mark_params);
    return messages;
}

namespace {

std::variant<ChatMessage, Refused> store(db::Database& db, std::uint64_t staff_id,
                                         std::int64_t student_rk_id, std::string_view role,
                                         std::string body) {
    ChatMessage m;
    m.staff_id = staff_id;
    m.student_rk_id = student_rk_id;
    m.sender_role = std::string(role);
    m.body = std::move(body);
    if (auto st = db::insert(db, m); !st) return Refused{Refusal::failed, st.error().message};
    return m;
}

}  // namespace

std::variant<Sent, Refused> send_as_staff(db::Database& db, std::uint64_t staff_id,
                                          std::int64_t student_rk_id, std::string_view body) {
    auto text = message_text(body);
    if (!text || student_rk_id <= 0) return Refused{Refusal::incomplete, {}};
    auto staff = db::first<StaffAccount>(db, "id = ?", {staff_id});
    if (!staff || !*staff) return Refused{Refusal::no_staff, {}};
    auto stored = store(db, staff_id, student_rk_id, kFromStaff, std::move(*text));
    if (auto* r = std::get_if<Refused>(&stored)) return *r;
    return Sent{std::get<ChatMessage>(std::move(stored)), (*staff)->full_name};
}

std::variant<Sent, Refused> send_as_student(db::Database& db, std::int64_t student_rk_id,
                                            std::uint64_t staff_id, std::string_view body) {
    auto text = message_text(body);
    if (!text || student_rk_id <= 0) return Refused{Refusal::incomplete, {}};
    if (staff_id == 0) {
        auto last = db::find<ChatMessage>(
            db, "WHERE student_rk_id = ? AND sender_role = 'staff' ORDER BY id DESC LIMIT 1",
            {student_rk_id});
        if (!last || last->empty()) return Refused{Refusal::no_teacher_yet, {}};
        staff_id = last->front().staff_id;
    }
    auto stored = store(db, staff_id, student_rk_id, kFromStudent, std::move(*text));
    if (auto* r = std::get_if<Refused>(&stored)) return *r;
    auto staff = find_staff(db, staff_id);
    return Sent{std::get<ChatMessage>(std::move(stored)), staff ? staff->full_name : ""};
}

}  // namespace tavrin::chat
