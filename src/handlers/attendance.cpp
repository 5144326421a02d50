/*
 * Builds the HTTP handlers for class attendance: they take the class from the path, fill in
 * defaults where a route has them, call the attendance functions with the shared database, and
 * turn the outcome into JSON or a file download. Each factory returns a lambda holding a reference
 * to Services, so Services must outlive the handlers. The session log and export routes answer 400
 * to a class id that does not parse, while the others carry on with class 0. Viewing a period
 * recalculates it before reading it. A push is planned during the request but sent, stamped and
 * answered from the outbound pool.
 */
#include "handlers/attendance.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>

#include "attendance/export.hpp"
#include "attendance/push.hpp"
#include "attendance/records.hpp"
#include "attendance/rules.hpp"
#include "attendance/timetable.hpp"
#include "core/temp_file.hpp"
#include "db/record.hpp"
#include "handlers/common.hpp"
#include "http/disposition.hpp"
#include "http/json_body.hpp"
#include "models/classes.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
using attendance::shown_period;

namespace {

// In the attendance routes a class that does not read counts as class 0.
std::int64_t class_or_zero(const http::Request& req) {
    return parse_int64(req.param("rkId")).value_or(0);
}

// Only an empty date is replaced; any other text comes back as it was given, so "abc" stays "abc"
// and a caller that needs a real date has to check it.
std::string date_or_today(std::string_view date) {
    return date.empty() ? local_date(now()) : std::string(date);
}

// Takes the object by value and hands it back, so the keys the caller already set are kept beside
// the slot's. The period view and the shift list both go through here, which keeps the slot's key
// names the same in both answers.
json::object slot_keys(json::object o, const models::ClassSchedule& slot) {
    o["startTime"] = slot.start_time;
    o["endTime"] = slot.end_time;
    o["courseId"] = slot.course_id;
    o["courseName"] = slot.course_name;
    o["isActive"] = slot.is_active;
    return o;
}

// The body of a correction: date, period and status with their defaults.
bool read_correction(const http::JsonBody& body, attendance::Correction& k) {
    // The gets fill k directly, so after a false return k may be partly written and must not be
    // used; both callers answer 400 at that point.
    if (!body.get("date", k.date) || !body.get("period", k.period) || !body.get("status", k.status))
        return false;
    k.date = date_or_today(k.date);
    // Periods count from 1: 0 or -3 in the body becomes 1, and 4 stays 4.
    if (k.period <= 0) k.period = 1;
    return true;
}

// The views point at string literals, which live as long as the program, so the caller may keep
// one without copying it.
std::string_view export_refusal_text(attendance::ExportRefusal r) {
    switch (r) {
        case attendance::ExportRefusal::bad_date:
            return "Invalid date range: from and to must be dates written YYYY-MM-DD";
        case attendance::ExportRefusal::reversed:
            return "Invalid date range: from is after to";
        case attendance::ExportRefusal::too_long:
            return "Invalid date range: an export covers at most 366 days";
        case attendance::ExportRefusal::bad_format:
            return "Invalid format: use csv or xlsx";
    }
    // Reached only by a value that matches none of the cases above; a new refusal reason needs its
    // own case or it ends up with this vague text.
    return "Invalid request";
}

}  // namespace

http::Handler ListClassSessionLogsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, "Invalid class rkId");
        std::string date = date_or_today(req.query_value("date"));
        // Zero stands for "no period chosen" here: a missing or unreadable period becomes 0 and is
        // resolved from the class and date on the next line, while period=3 is used as sent. The
        // attendance view below differs and falls back to period 1.
        std::int64_t period = parse_int64(req.query_value("period")).value_or(0);
        if (period < 1) period = attendance::ResolveSessionPeriodForDate(s.db, *rk, date, 0);
        auto view = attendance::read_session_logs(s.db, *rk, date, period);
        if (!view) return http::error(500, view.error().message);
        // A class without members is not an error: the answer is an empty list, given before any
        // rows are built.
        if (!view->has_members) return http::data(json::array{});
        json::array out;
        for (auto& r : view->rows) {
            // Null when the student has no session in this period. The student is still listed,
            // with id 0, zero seconds, a dash for the networks and the year 1 timestamp, so each
            // row has the same keys. The pointer refers into view->rows and is valid only while
            // that row is.
            const auto* ss = r.session ? &*r.session : nullptr;
            out.push_back(json::object{
                {"id", ss ? ss->id : 0},
                {"studentRkId", r.student_rk_id},
                {"studentCode", r.student_code},
                {"fullName", r.full_name},
                {"email", r.email},
                {"period", period},
                {"onlineSeconds", ss ? ss->online_seconds : 0},
                {"offlineSeconds", ss ? ss->offline_seconds : 0},
                {"wifiSsids", ss ? ss->wifi_ssids : "—"},
                {"lastActiveAt", ss && ss->last_active_at ? format_rfc3339(*ss->last_active_at)
                                                          : "0001-01-01T00:00:00Z"}});
        }
        // Period and date go back as resolved, so a client that sent neither learns which ones the
        // rows belong to.
        return http::json(
            200, json::object{{"data", std::move(out)}, {"period", period}, {"date", date}});
    };
}

http::Handler GetClassAttendanceHandler(Services& s) {
    return [&s](http::Request& req) {
        std::int64_t rk = class_or_zero(req);
        std::string date = date_or_today(req.query_value("date"));
        std::int64_t period = parse_int64(req.query_value("period")).value_or(1);
        if (period < 1) period = 1;
        // Worked out before the database is touched, because both the recalculation and the slot
        // lookup need the day; a date that gives none ends the request with 400.
        auto day = attendance::scheduleDayFromDate(date);
        if (!day) return http::error(400, "Invalid date");

        // Must come before read_period, so that the rows sent back are read after the
        // recalculation and not before it.
        auto computed = attendance::recalcAttendanceForPeriod(s.db, rk, date, period, *day,
                                                              s.attendance_changed);
        std::optional<models::ClassSchedule> slot;
        if (computed) {
            // The recalculation hands back the slot it used. If it has none, the slot is looked up
            // separately, and if that fails too the request still succeeds, with a shift that
            // lacks the slot's keys.
            slot = *computed;
        } else if (auto again = attendance::resolveScheduleForPeriod(s.db, rk, *day, period)) {
            slot = *again;
        }
        auto view = attendance::read_period(s.db, rk, date, period);
        if (!view.has_members)
            return http::json(
                200, json::object{{"data", json::array{}}, {"period", period}, {"date", date}});

        json::array rows;
        for (auto& r : view.rows) {
            // A student without a record still gets a row, with status 0, an empty label, 0
            // minutes and the edited flag false.
            json::object o{
                {"studentRkId", r.student_rk_id},
                {"studentCode", r.student_code},
                {"fullName", r.full_name},
                {"email", r.email},
                {"status", r.record ? r.record->status : 0},
                {"statusLabel", r.record ? r.record->status_label : ""},
                {"onlineMinutes", r.record ? r.record->online_minutes : 0},
                {"statusEditedByTeacher", r.record ? r.record->status_edited_by_teacher : false}};
            // In a student's row the key is left out when there is no push time, whereas the shift
            // object below always carries it and uses null.
            if (r.record && r.record->pushed_to_qldt_at)
                o["pushedToQldtAt"] = format_rfc3339(*r.record->pushed_to_qldt_at);
            rows.push_back(std::move(o));
        }
        // These push fields describe the period as a whole and are present even when no slot was
        // found.
        json::object shift{
            {"pushedToQldtAt",
             view.pushed_at ? json::value(format_rfc3339(*view.pushed_at)) : json::value(nullptr)},
            {"qldtDirty", view.dirty}};
        // The object is moved into slot_keys and assigned back from its result, so the two push
        // keys set above survive.
        if (slot) shift = slot_keys(std::move(shift), *slot);
        return http::json(200, json::object{{"data", std::move(rows)},
                                            {"period", period},
                                            {"date", date},
                                            {"shift", std::move(shift)}});
    };
}

http::Handler ListAttendanceShiftsHandler(Services& s) {
    return [&s](http::Request& req) {
        std::int64_t rk = class_or_zero(req);
        std::string date = date_or_today(req.query_value("date"));
        auto day = attendance::scheduleDayFromDate(date);
        if (!day) return http::error(400, "Invalid date");
        auto slots = attendance::day_slots(s.db, rk, *day);
        if (slots.empty()) {
            // Placeholders, so the screen always offers the standard periods.
            for (std::int64_t p = 1; p <= 4; ++p) {
                // Only the period number is set; times, course and active flag keep the model's
                // defaults. The placeholders exist in this answer alone and are not stored, so
                // with no slots the client receives four entries, periods 1 to 4 before
                // shown_period is applied.
                models::ClassSchedule placeholder;
                placeholder.period = p;
                slots.push_back(placeholder);
            }
        }
        json::array out;
        for (auto& slot : slots)
            out.push_back(slot_keys(json::object{{"period", shown_period(slot.period)}}, slot));
        return http::json(
            200, json::object{{"data", std::move(out)}, {"date", date}, {"dayOfWeek", *day}});
    };
}

http::Handler UpdateAttendanceStatusHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        attendance::Correction k;
        // The class comes from the path, not from the body, so the body cannot direct a correction
        // at another class.
        k.class_rk_id = class_or_zero(req);
        if (!body || !read_correction(*body, k) || !body->get("studentRkId", k.student_rk_id))
            return http::error(400, "Invalid payload");
        // On success the stored record is returned, so the client sees what was saved instead of
        // what it asked for.
        auto stored = attendance::correct_status(s.db, k, s.attendance_changed);
        if (!stored) return http::error(500, stored.error().message);
        return http::ok_data(db::to_json(*stored));
    };
}

http::Handler UpdateAttendanceBulkStatusHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        attendance::Correction k;
        k.class_rk_id = class_or_zero(req);
        std::vector<std::int64_t> students;
        // One date, period and status apply to the whole list; only the student ids vary. The body
        // is tested first because the later operands dereference it.
        if (!body || !read_correction(*body, k) || !body->get("studentRkIds", students))
            return http::error(400, "Invalid payload");
        // An empty selection counts as success and stops before the database call. The body has
        // been checked by then, so a malformed one is still a 400.
        if (students.empty()) return http::ok_message("No students selected");
        if (auto done = attendance::correct_statuses(s.db, k, students, s.attendance_changed);
            !done)
            return http::error(500, done.error().message);
        return http::ok();
    };
}

http::Handler PushAttendanceToQLDTHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string date;
        std::int64_t period = 0;
        if (!body || !body->get("date", date) || !body->get("period", period))
            return http::error(400, "Invalid payload");
        date = date_or_today(date);
        // A period of 0 or below is pushed as period 1, the same floor the attendance view uses,
        // so both address the same period.
        if (period < 1) period = 1;
        const std::int64_t rk = class_or_zero(req);
        // Everything that can be refused without the portal is settled here, during the request.
        // The result holds either a refusal or a complete plan with token and payload.
        auto planned = attendance::plan_push(s.db, rk, date, period, s.attendance_changed);
        if (auto* no = std::get_if<attendance::PushRefused>(&planned)) {
            // Each case has to return. Falling out of the switch would reach the std::get for the
            // plan while the variant still holds a refusal, and that throws
            // std::bad_variant_access.
            switch (no->reason) {
                case attendance::PushRefusal::no_token:
                    return http::error(400, "QLDT_TOKEN chưa cấu hình");
                case attendance::PushRefusal::bad_date:
                    return http::error(400, "Invalid date");
                case attendance::PushRefusal::no_course:
                    return http::error(400, "Ca học chưa cấu hình môn học (courseId)");
                case attendance::PushRefusal::bad_token:
                    return http::error(400, "Không đọc được users_id từ QLDT_TOKEN: " + no->detail);
                case attendance::PushRefusal::read_failed:
                    return http::error(500, no->detail);
            }
        }
        // The portal may take up to its time-out: the call waits on the
        // outbound pool, and the request holds no worker meanwhile.
        auto plan = std::get<attendance::PushPlan>(std::move(planned));
        return http::later([&s, rk, date, period, plan = std::move(plan)](http::Completion done) {
            // Runs after the handler has returned, so the values are captured by copy and only
            // Services by reference. The completion is copied as well, because the line that posts
            // the task still needs it if the pool refuses.
            auto task = [&s, rk, date, period, plan, done] {
                auto sent =
                    s.portal.SaveAttendance(portal::Context::none(), plan.token, plan.payload);
                // The portal's own status and body are passed on inside a 502. Returning here also
                // skips mark_pushed, so a failed push leaves no stamp.
                if (sent.error) {
                    return done(http::json(502, json::object{{"error", sent.error->message},
                                                             {"statusCode", sent.status},
                                                             {"body", sent.body}}));
                }
                // The portal has the statuses; a failed stamp only shows
                // the period as not pushed yet (the view's push time), and
                // pushing again sends the same statuses.
                (void)attendance::mark_pushed(s.db, rk, date, period, plan.read_at,
                                              round_ms(now()));
                done(http::json(200, json::object{{"ok", true},
                                                  {"message", "Đã đẩy điểm danh lên QLĐT"},
                                                  {"studentCount", plan.payload.students.size()}}));
            };
            // A refused task never runs, so the request is completed here with 503. An accepted
            // task calls done itself, once on either path.
            if (!s.outbound.post(task)) done(http::error(503, "too many portal calls waiting"));
        });
    };
}

http::Handler ExportClassAttendanceHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, "Invalid class rkId");
        // Dates and format are checked together before any lookup or file is made, and each kind
        // of refusal gets its own text with a 400.
        auto query = attendance::read_export_query(req.query_value("from"), req.query_value("to"),
                                                   req.query_value("format"));
        if (auto* no = std::get_if<attendance::ExportRefusal>(&query))
            return http::error(400, export_refusal_text(*no));
        const auto& [range, format] = std::get<attendance::ExportQuery>(query);
        // Two levels to check: the outer one is empty when the read failed (500), the inner one
        // when no class has this id (404).
        auto klass = db::first<models::Class>(s.db, "rk_id = ?", {*rk});
        if (!klass) return http::error(500, klass.error().message);
        if (!*klass) return http::error(404, "Class not found");

        // The handler owns the file until the end, so each error return below also lets go of it.
        auto file = TempFile::create("attendance-export");
        if (!file) return http::error(500, file.error().message);
        auto writer = format == attendance::SheetFormat::xlsx
                          ? attendance::open_xlsx_writer((*file)->path())
                          : attendance::open_csv_writer((*file)->path());
        if (!writer) return http::error(500, writer.error().message);
        if (auto done = attendance::write_class_sheet(s.db, *rk, range, **writer); !done)
            return http::error(500, done.error().message);
        // The writer is destroyed before the response is given the path, so nothing still has the
        // sheet open for writing when it is streamed.
        writer->reset();

        // Streamed from disk; the file goes once the answer is written.
        http::Response r;
        r.content_type = std::string(attendance::content_type(format));
        r.file = (*file)->path();
        r.set_header(
            "Content-Disposition",
            http::content_disposition("attachment", attendance::export_file_name(
                                                        (**klass).class_code, *rk, range, format)));
        // Moves ownership of the file into the callback; otherwise it would be released when the
        // handler returns, before the body is sent. This has to follow the path() calls above,
        // since file is empty after the move. The lambda is mutable because reset changes its
        // capture.
        r.after_send = [keep = std::move(*file)]() mutable { keep.reset(); };
        return r;
    };
}

}  // namespace tavrin::handlers
