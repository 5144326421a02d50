/*
 * Serves the staff side of exam rooms as JSON. A typical request parses the path id and body,
 * calls one exams function, and hands its outcome to answer(), which runs either a refusal
 * function (reason to status and message) or a small function that builds the success JSON.
 * Publishing, unpublishing and cancelling share one handler body, transition(), and differ only in
 * the function they pass. Calls that change a room receive s.policy_changed, since no handler here
 * runs that hook itself. The handlers hold the Services reference, so it must outlive them.
 */
#include "handlers/exam_rooms.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "db/record.hpp"
#include "exams/rooms.hpp"
#include "handlers/common.hpp"
#include "handlers/exam_files.hpp"
#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
using exams::Refusal;
using exams::Refused;

namespace {

constexpr std::string_view kInvalidId = "Invalid id";
constexpr std::string_view kNotFound = "Không tìm thấy";
constexpr std::string_view kStarted = "Phòng thi đã bắt đầu — không thể thêm sinh viên";

// The refusal's answer, or `ok` applied to the result.
template <class T, class Refuse, class F>
http::Response answer(exams::Outcome<T>&& outcome, Refuse&& refusal, F&& ok) {
    // get_if leaves the outcome untouched when it holds a value, so that value can then be moved
    // out. Exactly one of the two callbacks runs, and both must return something that converts to
    // http::Response.
    if (auto* r = std::get_if<Refused>(&outcome)) return refusal(*r);
    return ok(std::get<T>(std::move(outcome)));
}

// The fields a room body may carry; false when one has the wrong type.
bool read_fields(const http::JsonBody& b, exams::RoomFields& f) {
    // The chain stops at the first field that fails, so f may be partly filled when this is false:
    // with a good name and a bad endTime, f.name may already be set. Callers must drop f then, as
    // both do by answering 400.
    return b.get("name", f.name) && b.get("startTime", f.start_time) &&
           b.get("endTime", f.end_time) && b.get("allowedApps", f.allowed_apps) &&
           b.get("quizUrl", f.quiz_url);
}

// Shared by publish, unpublish and cancel, so it holds the cases of all three. A new reason from
// one of them falls to the 500 until it gets its own case.
http::Response transition_refusal(const Refused& r) {
    switch (r.reason) {
        case Refusal::room_not_found:
            return http::error(404, kNotFound);
        case Refusal::not_draft:
            return http::error(403, "Chỉ đẩy được phòng thi ở trạng thái tạm thời");
        case Refusal::not_ready_to_publish: {
            // This answer carries a list beside the message: each issue is its own entry, so a
            // client can show them one by one.
            json::array issues;
            for (auto& i : r.issues) issues.emplace_back(i);
            return http::json(
                400, json::object{{"error", "Chưa đủ điều kiện"}, {"issues", std::move(issues)}});
        }
        case Refusal::cannot_unpublish:
            return http::error(
                403, "Không thể thu hồi — phòng đã vào giờ thi hoặc không ở trạng thái sẵn sàng");
        case Refusal::cannot_cancel:
            return http::error(403, "Chỉ hủy được phòng thi đang diễn ra");
        default:
            return http::error(500, r.detail);
    }
}

// Used for both creating and updating: bad field values are 400, a missing room is 404, and a room
// status that forbids the edit is 403.
http::Response edit_refusal(const Refused& r) {
    switch (r.reason) {
        case Refusal::room_not_found:
            return http::error(404, kNotFound);
        case Refusal::name_required:
            return http::error(400, "Tên phòng thi bắt buộc");
        case Refusal::bad_times:
            return http::error(400, "Thời gian không hợp lệ (RFC3339)");
        case Refusal::bad_start_time:
            return http::error(400, "startTime không hợp lệ");
        case Refusal::bad_end_time:
            return http::error(400, "endTime không hợp lệ");
        case Refusal::end_not_after_start:
            return http::error(400, "Giờ kết thúc phải sau giờ bắt đầu");
        case Refusal::not_editable:
            return http::error(
                403, "Chỉ sửa được phòng thi ở trạng thái tạm thời hoặc đang sẵn sàng/đang thi");
        case Refusal::only_apps_editable:
            return http::error(
                403, "Chỉ sửa được cấu hình ứng dụng được phép khi phòng thi đã đẩy hoặc đang thi");
        default:
            return http::error(500, r.detail);
    }
}

http::Response delete_refusal(const Refused& r) {
    switch (r.reason) {
        case Refusal::room_not_found:
            return http::error(404, kNotFound);
        case Refusal::room_live:
            return http::error(403, "Không thể xóa phòng thi đang diễn ra — hãy hủy phòng trước");
        case Refusal::room_published:
            return http::error(403, "Phòng đã đẩy — thu hồi lệnh đẩy trước khi xóa");
        default:
            return http::error(500, r.detail);
    }
}

// Adding and removing students differ only in the text of a started room.
auto enrolment_refusal(std::string_view started) {
    // The view is copied into the lambda but its text is not, so the text must outlive the
    // returned function. The callers pass a constant and a literal, which last for the whole
    // program.
    return [started](const Refused& r) {
        switch (r.reason) {
            case Refusal::room_not_found:
                return http::error(404, kNotFound);
            case Refusal::room_started:
                return http::error(403, started);
            case Refusal::invalid_body:
                return http::error(400, "Invalid body");
            default:
                return http::error(500, r.detail);
        }
    };
}

http::Response failure(const Refused& r) {
    return http::error(500, r.detail);
}

json::object paper_json(const exams::PaperWithResources& p) {
    auto o = db::to_json(p.paper);
    json::array res;
    for (auto& r : p.resources) res.push_back(db::to_json(r));
    // An array even when the paper has no resources, unlike the answer to a paper upload, which
    // can carry null.
    o["resources"] = std::move(res);
    return o;
}

json::object detail_json(const exams::RoomDetail& d) {
    json::array papers;
    for (auto& p : d.papers) papers.push_back(paper_json(p));
    json::array students;
    for (auto& e : d.students) {
        // The enrolment's own fields come first and the student's details are added to the same
        // object, so a key set below would replace a field of the same name.
        auto o = db::to_json(e.enrolment);
        o["fullName"] = e.full_name;
        o["studentCode"] = e.student_code;
        o["email"] = e.email;
        // An absent avatar or paper title leaves its key out rather than sending null, so clients
        // must test for the key.
        if (e.avatar) o["avatar"] = *e.avatar;
        if (e.paper_title) o["paperTitle"] = *e.paper_title;
        o["submitted"] = e.submitted;
        students.push_back(std::move(o));
    }
    json::object out;
    out["room"] = db::to_json(d.room);
    out["papers"] = std::move(papers);
    out["students"] = std::move(students);
    // The status and the flags are copied from RoomDetail. The rules behind them are not worked
    // out here, so a change to those rules belongs where RoomDetail is filled.
    out["displayStatus"] = d.display;
    out["editable"] = d.editable;
    out["prepEditable"] = d.prep_editable;
    out["canPublish"] = d.can_publish;
    out["canUnpublish"] = d.can_unpublish;
    out["canCancel"] = d.can_cancel;
    return out;
}

http::Handler transition(Services& s,
                         exams::Outcome<exams::RoomState> (*step)(db::Database&, std::uint64_t,
                                                                  const ChangeHook&)) {
    // step is copied into the handler, as this function has returned by the time a request comes.
    // A plain function pointer is enough because the three steps share one signature.
    return [&s, step](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        return answer(step(s.db, *id, s.policy_changed), transition_refusal,
                      [](exams::RoomState st) {
                          // The room and status come from the state the step returned, so the
                          // client sees the result without a second request.
                          return http::json(200, json::object{{"ok", true},
                                                              {"room", db::to_json(st.room)},
                                                              {"displayStatus", st.display}});
                      });
    };
}

}  // namespace

http::Handler ListExamRoomsHandler(Services& s) {
    return [&s](http::Request&) {
        return answer(exams::list_rooms(s.db), failure, [](std::vector<exams::RoomListRow> rows) {
            json::array out;
            for (auto& r : rows) {
                auto o = db::to_json(r.room);
                o["studentCount"] = r.student_count;
                o["paperCount"] = r.paper_count;
                o["displayStatus"] = r.display;
                out.push_back(std::move(o));
            }
            return http::data(std::move(out));
        });
    };
}

http::Handler CreateExamRoomHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        exams::RoomFields f;
        if (!body || !read_fields(*body, f)) return http::error(400, "Invalid body");
        return answer(exams::create_room(s.db, f, s.policy_changed), edit_refusal,
                      [](models::ExamRoom room) { return http::json(201, db::to_json(room)); });
    };
}

http::Handler SearchExamStudentsHandler(Services& s) {
    return [&s](http::Request& req) {
        json::array out;
        // There is no failure branch: the search returns a plain list, and an empty one still
        // answers with an empty array.
        for (auto& h : exams::search_students(s.db, req.query_value("q")))
            out.push_back(json::object{{"studentRkId", h.student_rk_id},
                                       {"fullName", h.full_name},
                                       {"studentCode", h.student_code},
                                       {"email", h.email},
                                       {"classCodes", h.class_codes}});
        return http::data(std::move(out));
    };
}

http::Handler GetExamRoomHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        return answer(
            exams::room_detail(s.db, *id),
            [](const Refused& r) {
                switch (r.reason) {
                    case Refusal::room_not_found:
                        return http::error(404, "Không tìm thấy phòng thi");
                    default:
                        return http::error(500, r.detail);
                }
            },
            [](exams::RoomDetail d) { return http::json(200, detail_json(d)); });
    };
}

http::Handler GetExamRoomOnlineStudentsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto ids = exams::enrolled_student_ids(s.db, *id);
        if (!ids) return http::error(500, ids.error().message);
        json::array online;
        // The database says who is enrolled, student_online who is connected, and the answer is
        // the overlap: with 4, 7 and 9 enrolled and only 7 connected, it is [7]. It holds for the
        // moment of the request only.
        for (auto sid : *ids)
            if (student_online(s, sid)) online.push_back(sid);
        return http::json(200, json::object{{"onlineStudentIds", std::move(online)}});
    };
}

http::Handler UpdateExamRoomHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        // Checked before the body is read, so an unknown room answers 404 even when the body is
        // invalid too.
        if (!exams::load_room(s.db, *id)) return http::error(404, kNotFound);
        auto body = http::JsonBody::parse(req);
        exams::RoomFields f;
        if (!body || !read_fields(*body, f)) return http::error(400, "Invalid body");
        return answer(exams::update_room(s.db, *id, f, s.policy_changed), edit_refusal,
                      [](models::ExamRoom room) { return http::json(200, db::to_json(room)); });
    };
}

http::Handler DeleteExamRoomHandler(Services& s) {
    return [&s](http::Request& req) {
        // The role is tested before the id, so a staff member without it gets 403 whatever the
        // path holds.
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        return answer(exams::delete_room(s.db, *id, s.policy_changed), delete_refusal,
                      [](exams::Done) { return http::ok(); });
    };
}

http::Handler AddExamRoomStudentsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto body = http::JsonBody::parse(req);
        std::vector<std::int64_t> ids;
        bool ok = body && body->get("studentRkIds", ids);
        // A body without the key counts as an empty list, so {} gives ok = true with no ids. A
        // body that does not parse, or whose studentRkIds cannot be read as a list of ids, leaves
        // ok false.
        if (body && !body->has("studentRkIds")) ok = true;
        // The decoding result travels into add_students as an outcome, so a bad body is not
        // answered here. When it comes back as a refusal, enrolment_refusal turns invalid_body
        // into the 400.
        exams::Outcome<std::vector<std::int64_t>> decoded =
            ok ? exams::Outcome<std::vector<std::int64_t>>(std::move(ids))
               : exams::refuse(Refusal::invalid_body);
        return answer(exams::add_students(s.db, *id, decoded, s.policy_changed),
                      enrolment_refusal(kStarted), [](std::int64_t added) {
                          return http::json(200, json::object{{"added", added}});
                      });
    };
}

http::Handler RemoveExamRoomStudentHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, kInvalidId);
        auto sid = parse_positive_id(req.param("studentRkId"));
        if (!sid) return http::error(400, "Invalid studentRkId");
        return answer(exams::remove_student(s.db, *id, *sid, s.policy_changed),
                      enrolment_refusal("Phòng thi đã bắt đầu — không thể xóa sinh viên"),
                      [](exams::Done) { return http::ok(); });
    };
}

http::Handler PublishExamRoomHandler(Services& s) {
    return transition(s, exams::publish_room);
}
http::Handler UnpublishExamRoomHandler(Services& s) {
    return transition(s, exams::unpublish_room);
}
http::Handler CancelExamRoomHandler(Services& s) {
    return transition(s, exams::cancel_room);
}

}  // namespace tavrin::handlers
