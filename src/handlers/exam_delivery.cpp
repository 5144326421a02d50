#include "handlers/exam_delivery.hpp"

#include <boost/json/object.hpp>

#include "core/text.hpp"
#include "exams/delivery.hpp"
#include "exams/rooms.hpp"
#include "exams/status.hpp"
#include "handlers/common.hpp"
#include "handlers/exam_files.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
using exams::Refusal;

http::Handler RandomAssignExamPapersHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        auto o = exams::assignPapersAtRandom(s.db, *id);
        if (auto* r = std::get_if<Refusal>(&o)) return refusal(*r);
        examsChanged(s);
        auto& d = std::get<exams::Dealt>(o);
        return http::json(200, json::object{{"assigned", d.assigned}, {"packages", d.packages}});
    };
}

http::Handler SendExamPapersHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        auto room = exams::loadRoom(s.db, *id);
        if (!room) return http::error(404, "Không tìm thấy phòng");
        auto display = exams::ExamDisplayStatus(*room, now());
        if (display != exams::kReady && display != exams::kActive)
            return http::error(403, "Chỉ gửi đề khi phòng đã đẩy và trong/ trước khung giờ thi");
        // An empty body sends to everyone at once.
        exams::SendRequest send;
        std::optional<std::string> at;
        if (req.body_size > 0) {
            auto body = http::JsonBody::parse(req);
            if (!body || !body->get("scheduledAt", at) ||
                !body->get("studentRkIds", send.student_rk_ids))
                return http::error(400, "Invalid body");
        }
        if (at && !trim_ascii_space(*at).empty()) {
            send.scheduled_at = parse_rfc3339(trim_ascii_space(*at));
            if (!send.scheduled_at) return http::error(400, "scheduledAt không hợp lệ");
        }
        auto o = exams::sendPapers(s.db, *id, send, examPush(s));
        if (auto* r = std::get_if<Refusal>(&o)) return refusal(*r);
        examsChanged(s);
        auto& c = std::get<exams::SendCounts>(o);
        return http::json(200, json::object{{"sent", c.sent}, {"scheduled", c.scheduled}});
    };
}

}  // namespace tavrin::handlers
