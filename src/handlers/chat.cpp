/*
 * Turns chat requests into calls on the chat functions and shapes the results as JSON. Each
 * factory returns a lambda that holds Services by reference, so that object must outlive the
 * handlers. Staff handlers take the acting account from the request context, while student
 * handlers read the student's number from the query or the body. Both send handlers finish in
 * answer_send, which looks a refusal up in the handler's own table or pushes the new message and
 * answers with the same JSON.
 */
#include "handlers/chat.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string_view>
#include <unordered_map>
#include <variant>

#include "chat/chat.hpp"
#include "core/time.hpp"
#include "handlers/common.hpp"
#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {

// Text that is not a signed decimal number reads as 0.
std::int64_t int64_or_zero(std::string_view text) {
    return parse_int64(text).value_or(0);
}

// A missing time goes out as JSON null, so the key is present in every row.
json::value time_or_null(const std::optional<Time>& t) {
    return t ? json::value(format_rfc3339(*t)) : json::value(nullptr);
}

}  // namespace

// The online flag is asked of the hub for each hit while the answer is built; the other fields
// come from the database search.
http::Handler SearchChatStudentsHandler(Services& s) {
    return [&s](http::Request& req) {
        json::array out;
        for (auto& h : chat::search_students(s.db, req.query_value("q"))) {
            out.push_back(json::object{{"studentRkId", h.rk_id},
                                       {"fullName", h.full_name},
                                       {"studentCode", h.student_code},
                                       {"email", h.email},
                                       {"online", s.hub.IsStudentOnline(h.rk_id)}});
        }
        return http::data(std::move(out));
    };
}

http::Handler ListChatConversationsHandler(Services& s) {
    return [&s](http::Request& req) {
        json::array out;
        for (auto& c : chat::staff_conversations(s.db, StaffIDFromCtx(req))) {
            // code_or_email goes out as studentCode here, while the student's own list sends the
            // field of that name as staffEmail.
            out.push_back(json::object{{"studentRkId", c.student_rk_id},
                                       {"fullName", c.name},
                                       {"studentCode", c.code_or_email},
                                       {"lastMessage", c.last_message},
                                       {"lastAt", time_or_null(c.last_at)},
                                       {"unread", c.unread}});
        }
        return http::data(std::move(out));
    };
}

http::Handler ListChatMessagesHandler(Services& s) {
    return [&s](http::Request& req) {
        // "abc" parses to 0, so it meets the same 400 as "0" and "-5"; only positive numbers reach
        // the database.
        auto student = int64_or_zero(req.param("studentRkId"));
        if (student <= 0) return http::error(400, "invalid student id");
        auto staff_id = StaffIDFromCtx(req);
        auto me = chat::find_staff(s.db, staff_id);
        // An account that is not found leaves the name empty; the messages are still answered.
        std::string name = me ? me->full_name : "";
        json::array out;
        for (auto& m : chat::read_as_staff(s.db, staff_id, student))
            out.push_back(chat::chatMessageDTO(m, name));
        return http::data(std::move(out));
    };
}

namespace {

// One row of a handler's refusal table: the reason to match, and the status and text to answer
// with. Each send handler has its own table because the two word the same reason differently.
struct RefusalText {
    chat::Refusal reason;
    int status;
    std::string_view text;
};

// A send's answer: the refusal's status and text (any other refusal is a
// failure, 500 with its detail), or the message as shown, after `push`
// delivered it live.
template <std::size_t N, class Push>
http::Response answer_send(std::variant<chat::Sent, chat::Refused> sent,
                           const RefusalText (&refusals)[N], Push&& push) {
    if (auto* r = std::get_if<chat::Refused>(&sent)) {
        for (const auto& known : refusals)
            if (known.reason == r->reason) return http::error(known.status, known.text);
        return http::error(500, r->detail);
    }
    // The branch above has returned for a refusal, so the variant holds Sent here.
    auto& ok = std::get<chat::Sent>(sent);
    auto view = chat::chatMessageDTO(ok.message, ok.staff_name);
    // Must run before the return, which moves view away; the live push and the HTTP answer
    // therefore carry the same JSON.
    push(ok, view);
    return http::ok_data(std::move(view));
}

}  // namespace

http::Handler SendChatMessageHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::int64_t student = 0;
        std::string text;
        // The test for a missing body has to come first, since the later terms dereference it.
        if (!body || !body->get("studentRkId", student) || !body->get("body", text))
            return http::error(400, "Invalid payload");
        static constexpr RefusalText kRefusals[] = {
            {chat::Refusal::incomplete, 400, "studentRkId and body required"},
            {chat::Refusal::no_staff, 401, "staff not found"},
        };
        // The lambda borrows the local student by reference. That holds because answer_send calls
        // it before returning and does not keep it.
        return answer_send(
            chat::send_as_staff(s.db, StaffIDFromCtx(req), student, text), kRefusals,
            [&](const chat::Sent&, json::object& view) { s.hub.PushChatToStudent(student, view); });
    };
}

http::Handler StudentListChatHandler(Services& s) {
    return [&s](http::Request& req) {
        auto student = int64_or_zero(req.query_value("studentRkId"));
        if (student <= 0) return http::error(400, "studentRkId required");
        // Text that is not an id becomes 0 instead of a 400, unlike the student's number above.
        auto staff_id = parse_id(req.query_value("staffId")).value_or(0);
        // Kept in a variable because it is read twice: by the loop below and by reply_staff_id in
        // the answer.
        auto messages = chat::read_as_student(s.db, student, staff_id);
        // One lookup per staff account; an empty name is looked up again.
        std::unordered_map<std::uint64_t, std::string> names;
        json::array out;
        for (auto& m : messages) {
            // operator[] adds an empty name for an account seen for the first time, which triggers
            // the lookup. Ten messages from one named account cost one find_staff call.
            auto& name = names[m.staff_id];
            if (name.empty()) name = chat::display_name(chat::find_staff(s.db, m.staff_id));
            out.push_back(chat::chatMessageDTO(m, name));
        }
        // Built by hand because replyStaffId sits beside data at the top level of the answer.
        return http::json(200, json::object{{"data", std::move(out)},
                                            {"replyStaffId", chat::reply_staff_id(messages)}});
    };
}

http::Handler StudentSendChatHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::int64_t student = 0;
        std::uint64_t staff_id = 0;
        std::string text;
        if (!body || !body->get("studentRkId", student) || !body->get("staffId", staff_id) ||
            !body->get("body", text))
            return http::error(400, "Invalid payload");
        static constexpr RefusalText kRefusals[] = {
            {chat::Refusal::incomplete, 400, "invalid payload"},
            {chat::Refusal::no_teacher_yet, 400, "chưa có giáo viên nhắn tin"},
        };
        return answer_send(chat::send_as_student(s.db, student, staff_id, text), kRefusals,
                           [&](const chat::Sent& ok, json::object& view) {
                               // Addressed by the staff id on the resulting message, not by the
                               // staffId of the body, so the push goes to the account the message
                               // was really filed under.
                               s.hub.PushChatToStaff(ok.message.staff_id, view);
                           });
    };
}

http::Handler StudentListChatConversationsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto student = int64_or_zero(req.query_value("studentRkId"));
        if (student <= 0) return http::error(400, "studentRkId required");
        json::array out;
        // Seen from the student's side: each row describes a staff account, keyed by staffId.
        for (auto& c : chat::student_conversations(s.db, student)) {
            out.push_back(json::object{{"staffId", c.staff_id},
                                       {"staffName", c.name},
                                       {"staffEmail", c.code_or_email},
                                       {"lastMessage", c.last_message},
                                       {"lastAt", time_or_null(c.last_at)},
                                       {"unread", c.unread}});
        }
        return http::data(std::move(out));
    };
}

}  // namespace tavrin::handlers
