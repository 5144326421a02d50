/*
 * Handles the two staff actions on an exam room's papers: dealing them out and sending them. Each
 * handler checks the room id, makes one call into exams and gets back either counts or a refusal,
 * which a switch turns into a status and text. decode_send reads the optional body of a send and
 * reports its problems as the same kind of refusal, so they come out through the same switch.
 */
#include "handlers/exam_delivery.hpp"

#include <boost/json/object.hpp>

#include "core/text.hpp"
#include "exams/delivery.hpp"
#include "handlers/common.hpp"
#include "handlers/exam_files.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
using exams::Refusal;
using exams::Refused;

http::Handler RandomAssignExamPapersHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        auto o = exams::assign_papers_at_random(s.db, *id, s.policy_changed);
        if (auto* r = std::get_if<Refused>(&o)) {
            // Reasons without a case of their own share the default, a 500 carrying the refusal's
            // detail.
            switch (r->reason) {
                case Refusal::room_not_found:
                    return http::error(404, "Không tìm thấy");
                case Refusal::papers_frozen:
                    return http::error(403,
                                       "Không thể chia gói đề khi đề đã được gửi cho sinh viên "
                                       "hoặc phòng thi đã kết thúc");
                case Refusal::no_papers:
                    return http::error(400, "Chưa có gói đề để chia");
                case Refusal::no_students:
                    return http::error(400, "Chưa có sinh viên");
                default:
                    return http::error(500, r->detail);
            }
        }
        auto& d = std::get<exams::Dealt>(o);
        return http::json(200, json::object{{"assigned", d.assigned}, {"packages", d.packages}});
    };
}

namespace {

// The body as a send request; an empty body sends to everyone at once.
exams::Outcome<exams::SendRequest> decode_send(const http::Request& req) {
    // Left untouched when the body is empty: no schedule and no chosen students.
    exams::SendRequest send;
    std::optional<std::string> at;
    // A large body may be in a file rather than in memory: its size says
    // whether there is one.
    if (req.body_size > 0) {
        auto body = http::JsonBody::parse(req);
        if (!body || !body->get("scheduledAt", at) ||
            !body->get("studentRkIds", send.student_rk_ids))
            return exams::refuse(Refusal::invalid_body);
    }
    // A missing or blank time means no schedule, so "  " is accepted. Other text must parse as RFC
    // 3339 once the outer spaces are trimmed; "tomorrow" is refused as bad_schedule.
    if (at && !trim_ascii_space(*at).empty()) {
        send.scheduled_at = parse_rfc3339(trim_ascii_space(*at));
        if (!send.scheduled_at) return exams::refuse(Refusal::bad_schedule);
    }
    return send;
}

}  // namespace

http::Handler SendExamPapersHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        // decode_send's outcome is handed over unopened, refusal included. send_papers therefore
        // decides how a bad body ranks against its own checks, and this handler must not answer
        // 400 for it beforehand. exam_push supplies the live delivery to students.
        auto o = exams::send_papers(s.db, *id, decode_send(req), exam_push(s), s.policy_changed);
        if (auto* r = std::get_if<Refused>(&o)) {
            switch (r->reason) {
                case Refusal::room_not_found:
                    return http::error(404, "Không tìm thấy phòng");
                case Refusal::not_sendable:
                    return http::error(403,
                                       "Chỉ gửi đề khi phòng đã đẩy và trong/ trước khung giờ thi");
                case Refusal::invalid_body:
                    return http::error(400, "Invalid body");
                case Refusal::bad_schedule:
                    return http::error(400, "scheduledAt không hợp lệ");
                default:
                    return http::error(500, r->detail);
            }
        }
        auto& c = std::get<exams::SendCounts>(o);
        return http::json(200, json::object{{"sent", c.sent}, {"scheduled", c.scheduled}});
    };
}

}  // namespace tavrin::handlers
