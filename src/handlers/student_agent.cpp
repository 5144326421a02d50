/*
 * Takes presence reports from student machines and answers their status polls. Both handlers check
 * the request at once, then pass the slow part to a shared object, s.presence or s.status_reader,
 * through http::later, so that reply comes from a callback and not from the handler's return. A
 * poll first tries agent::kept_status on s.agent_cache and answers directly on a hit. The helpers
 * only turn results into JSON or an error response and touch no shared state, so the callbacks can
 * use them as freely as the handlers.
 */
#include "handlers/student_agent.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/presence.hpp"
#include "agent/status.hpp"
#include "db/record.hpp"
#include "handlers/common.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {

json::object exam_json(const agent::ExamState& e) {
    const auto& room = e.info.Room;
    bool sent = e.info.Enrollment.paper_sent_at.has_value();
    json::object o{{"examRoomId", room.id},
                   {"examName", room.name},
                   {"startTime", format_rfc3339(room.start_time)},
                   {"endTime", format_rfc3339(room.end_time)},
                   {"quizUrl", room.quiz_url},
                   {"paperSent", sent},
                   {"submitted", e.submitted}};
    // The paper's id and title are added only once it has been sent; before that the student sees
    // paperSent false and neither key. The second test covers a sent mark without a paper record,
    // which must not be dereferenced.
    if (sent && e.info.Paper) {
        o["paperId"] = e.info.Paper->id;
        o["paperTitle"] = e.info.Paper->title;
    }
    return o;
}

json::object status_json(const agent::StudentStatus& st) {
    json::array shifts;
    for (auto& sh : st.shifts)
        shifts.push_back(json::object{{"period", sh.period},
                                      {"courseName", sh.course_name},
                                      {"startTime", sh.start_time},
                                      {"endTime", sh.end_time},
                                      {"isActiveNow", sh.active_now},
                                      {"onlineSeconds", sh.online_seconds},
                                      {"offlineSeconds", sh.offline_seconds},
                                      {"attendanceStatus", sh.attendance_status},
                                      {"attendanceLabel", sh.attendance_label}});
    json::object o{{"sessionDate", st.session_date},
                   {"monitorMode", st.monitor_mode},
                   {"monitorLabel", st.monitor_label},
                   {"classRkId", st.class_rk_id},
                   {"className", st.class_name},
                   {"classCode", st.class_code},
                   {"currentPeriod", st.current_period},
                   {"currentCourseName", st.current_course_name},
                   {"currentShiftStart", st.current_shift_start},
                   {"currentShiftEnd", st.current_shift_end},
                   {"inScheduleNow", st.in_schedule_now},
                   {"blockerActive", st.blocker_active},
                   {"allowedKeywords", st.allowed_keywords},
                   {"shifts", std::move(shifts)}};
    // A student without an exam gets no exam key at all, rather than a null.
    if (st.exam) o["exam"] = exam_json(*st.exam);
    return o;
}

http::Response presence_answer(const agent::PresenceOutcome& out) {
    // no_class is the one failure blamed on the request; the other three are server errors
    // carrying the writer's detail.
    switch (out.failure) {
        case agent::PresenceFailure::none:
            break;
        case agent::PresenceFailure::no_class:
            return http::error(400, "Student does not belong to any class");
        case agent::PresenceFailure::lookup:
            return http::error(500, out.detail);
        case agent::PresenceFailure::create:
            return http::error(500, "Failed to create student session: " + out.detail);
        case agent::PresenceFailure::update:
            return http::error(500, "Failed to update student session: " + out.detail);
    }
    return http::json(200, json::object{{"ok", true}, {"session", db::to_json(out.session)}});
}

}  // namespace

http::Handler SyncStudentSessionLogHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        agent::PresenceReport r;
        // One failed read rejects the whole report, so a partly filled r never reaches the writer.
        if (!body || !body->get("studentRkId", r.student_rk_id) ||
            !body->get("classRkId", r.class_rk_id) || !body->get("sessionDate", r.session_date) ||
            !body->get("addOnlineSeconds", r.add_online_seconds) ||
            !body->get("addOfflineSeconds", r.add_offline_seconds) ||
            !body->get("wifiSsid", r.wifi_ssid) || !body->get("avatar", r.avatar))
            return http::error(400, "Invalid payload format");
        if (r.student_rk_id == 0 || r.session_date.empty())
            return http::error(400, "Missing key parameters");
        // Answered once the report's batch has committed, holding no worker.
        return http::later([&s, r = std::move(r), at = now()](http::Completion done) mutable {
            // Moving r out is why the outer lambda is mutable. at was fixed when the request was
            // handled, so waiting does not shift the report: one handled at 08:00:00 and committed
            // at 08:00:02 is submitted with 08:00:00.
            s.presence.submit(std::move(r), at,
                              [done = std::move(done)](agent::PresenceOutcome out) {
                                  done(presence_answer(out));
                              });
        });
    };
}

http::Handler GetStudentStatusHandler(Services& s) {
    return [&s](http::Request& req) {
        // A missing parameter becomes "0", which parses but fails the positive test below, so
        // absent, unreadable, zero and negative ids share one answer.
        auto text = req.has_query("studentRkId") ? req.query_value("studentRkId") : "0";
        auto student = parse_int64(text);
        if (!student || *student <= 0) return http::error(400, "studentRkId is required");
        // Taken once, so the cache lookup and the read that may follow it judge the same moment.
        const Time at = now();
        // With the cache on, most polls find everything kept.
        if (auto kept = agent::kept_status(s.agent_cache, *student, at))
            return http::json(200, status_json(*kept));
        // Read with the polls that came meanwhile, holding no worker: the
        // snapshots that expired together are refilled together.
        return http::later([&s, poll = agent::StatusPoll{*student, at}](http::Completion done) {
            s.status_reader.submit(poll, [done = std::move(done)](auto st) {
                // st holds either a status or an error, and both must reach done, which carries
                // the reply.
                done(st ? http::json(200, status_json(*st)) : http::error(500, st.error().message));
            });
        });
    };
}

}  // namespace tavrin::handlers
