#include "handlers/exam_rooms.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <charconv>

#include "db/record.hpp"
#include "exams/rooms.hpp"
#include "handlers/common.hpp"
#include "handlers/exam_files.hpp"
#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
using exams::Refusal;

namespace {

constexpr std::string_view kInvalidId = "Invalid id";

template <class T>
bool refused(exams::Outcome<T>& o, http::Response& out) {
    if (auto* r = std::get_if<Refusal>(&o)) {
        out = refusal(*r);
        return true;
    }
    return false;
}

// The fields a room body may carry; false when one has the wrong type.
bool read_fields(const http::JsonBody& b, exams::RoomFields& f) {
    return b.get("name", f.name) && b.get("startTime", f.start_time) &&
           b.get("endTime", f.end_time) && b.get("allowedApps", f.allowed_apps) &&
           b.get("quizUrl", f.quiz_url);
}

std::optional<std::int64_t> parse_student_id(std::string_view text) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v <= 0)
        return std::nullopt;
    return v;
}

http::Handler transition(app::Services& s,
                         exams::Outcome<exams::RoomState> (*step)(db::Database&, std::uint64_t)) {
    return [&s, step](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto o = step(s.db, *id);
        http::Response out;
        if (refused(o, out)) return out;
        examsChanged(s);
        auto& st = std::get<exams::RoomState>(o);
        return http::json(
            200, json::object{
                     {"ok", true}, {"room", db::to_json(st.room)}, {"displayStatus", st.display}});
    };
}

}  // namespace

http::Handler ListExamRoomsHandler(app::Services& s) {
    return [&s](http::Request&) {
        auto o = exams::listRooms(s.db);
        http::Response out;
        if (refused(o, out)) return out;
        return http::data(std::move(std::get<json::array>(o)));
    };
}

http::Handler CreateExamRoomHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        exams::RoomFields f;
        if (!body || !read_fields(*body, f)) return http::error(400, "Invalid body");
        auto o = exams::createRoom(s.db, f);
        http::Response out;
        if (refused(o, out)) return out;
        examsChanged(s);
        return http::json(201, db::to_json(std::get<models::ExamRoom>(o)));
    };
}

http::Handler SearchExamStudentsHandler(app::Services& s) {
    return [&s](http::Request& req) {
        return http::data(exams::searchStudents(s.db, req.query_value("q")));
    };
}

http::Handler GetExamRoomHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto o = exams::roomDetail(s.db, *id);
        http::Response out;
        if (refused(o, out)) return out;
        return http::json(200, std::get<json::object>(o));
    };
}

http::Handler GetExamRoomOnlineStudentsHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto ids = exams::enrolledStudentIds(s.db, *id);
        if (!ids) return http::error(500, ids.error().message);
        json::array online;
        for (auto sid : *ids)
            if (studentOnline(s, sid)) online.push_back(sid);
        return http::json(200, json::object{{"onlineStudentIds", std::move(online)}});
    };
}

http::Handler UpdateExamRoomHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        if (!exams::loadRoom(s.db, *id)) return http::error(404, "Không tìm thấy");
        auto body = http::JsonBody::parse(req);
        exams::RoomFields f;
        if (!body || !read_fields(*body, f)) return http::error(400, "Invalid body");
        auto o = exams::updateRoom(s.db, *id, f);
        http::Response out;
        if (refused(o, out)) return out;
        examsChanged(s);
        return http::json(200, db::to_json(std::get<models::ExamRoom>(o)));
    };
}

http::Handler DeleteExamRoomHandler(app::Services& s) {
    return [&s](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto o = exams::deleteRoom(s.db, *id);
        http::Response out;
        if (refused(o, out)) return out;
        examsChanged(s);
        return http::ok();
    };
}

http::Handler AddExamRoomStudentsHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto body = http::JsonBody::parse(req);
        std::vector<std::int64_t> ids;
        bool ok = body && body->get("studentRkIds", ids);
        if (body && !body->has("studentRkIds")) ok = true;
        auto o = exams::addStudents(s.db, *id, ids, ok);
        http::Response out;
        if (refused(o, out)) return out;
        examsChanged(s);
        return http::json(200, json::object{{"added", std::get<std::int64_t>(o)}});
    };
}

http::Handler RemoveExamRoomStudentHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto sid = parse_student_id(req.param("studentRkId"));
        if (!sid) return http::error(400, "Invalid studentRkId");
        auto o = exams::removeStudent(s.db, *id, *sid);
        http::Response out;
        if (refused(o, out)) return out;
        examsChanged(s);
        return http::ok();
    };
}

http::Handler PublishExamRoomHandler(app::Services& s) {
    return transition(s, exams::publishRoom);
}
http::Handler UnpublishExamRoomHandler(app::Services& s) {
    return transition(s, exams::unpublishRoom);
}
http::Handler CancelExamRoomHandler(app::Services& s) {
    return transition(s, exams::cancelRoom);
}

}  // namespace tavrin::handlers
