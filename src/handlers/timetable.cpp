/*
 * Turns HTTP requests about class timetables into calls on the attendance functions, and their
 * results into JSON. Each function returns a lambda that holds Services by reference, so that
 * object must outlive the routes. Apart from the listing, a handler first parses rkId and answers
 * 400 before it touches the database; a failed attendance call becomes a 500. The three that
 * change a timetable also pass on s.policy_changed, which the readers do not.
 */
#include "handlers/timetable.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "attendance/timetable.hpp"
#include "db/record.hpp"
#include "handlers/common.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {

constexpr std::string_view kInvalidClass = "Invalid class rkId";

// Keeps the order of the slots; no slots give [] rather than null.
json::array slots_json(const std::vector<models::ClassSchedule>& slots) {
    json::array out;
    for (auto& s : slots) out.push_back(db::to_json(s));
    return out;
}

// The timetable's slots from a save request, or nothing when a slot is not
// an object of the expected types.
std::optional<std::vector<attendance::SlotInput>> read_slots(const http::JsonBody& body) {
    std::vector<attendance::SlotInput> out;
    // A missing or null list counts as an empty timetable, not as a bad request, so the caller
    // goes on to save an empty list.
    if (!body.has("schedules") || body.object().at("schedules").is_null()) return out;
    const auto& v = body.object().at("schedules");
    if (!v.is_array()) return std::nullopt;
    for (auto& e : v.as_array()) {
        if (e.is_null()) {
            // A null element still counts as a slot, with default fields: [null, {}] yields two
            // slots.
            out.emplace_back();
            continue;
        }
        if (!e.is_object()) return std::nullopt;
        auto slot = http::JsonBody::of(e.as_object());
        // get leaves a field alone when its key is absent or null, so a partial slot passes with
        // the defaults of SlotInput.
        attendance::SlotInput in;
        // Read for its type alone and not stored in the slot: "isActive": 1 refuses the payload,
        // while true and false give the same slot.
        bool is_active = false;
        // One wrong type refuses the whole list, so a save never starts with only part of the
        // slots sent.
        if (!slot.get("dayOfWeek", in.day_of_week) || !slot.get("period", in.period) ||
            !slot.get("startTime", in.start_time) || !slot.get("endTime", in.end_time) ||
            !slot.get("courseId", in.course_id) || !slot.get("courseName", in.course_name) ||
            !slot.get("isActive", is_active))
            return std::nullopt;
        out.push_back(std::move(in));
    }
    return out;
}

}  // namespace

http::Handler ListActiveSchedulesHandler(Services& s) {
    return [&s](http::Request&) {
        auto classes = attendance::timetabled_classes(s.db);
        if (!classes) return http::error(500, classes.error().message);
        json::array out;
        for (auto& t : *classes) {
            const auto& c = t.klass;
            // The two optional names become "" when unset, so a client finds a string under both
            // keys in every row.
            out.push_back(json::object{{"rkId", c.rk_id},
                                       {"name", c.name},
                                       {"classCode", c.class_code},
                                       {"type", c.type},
                                       {"studentCount", c.student_count},
                                       {"specializeName", c.specialize_name.value_or("")},
                                       {"systemName", c.system_name.value_or("")},
                                       {"schedules", slots_json(t.slots)},
                                       {"allowedApps", t.allowed_apps}});
        }
        return http::data(std::move(out));
    };
}

http::Handler GetClassScheduleHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, kInvalidClass);
        auto slots = attendance::class_slots(s.db, *rk);
        if (!slots) return http::error(500, slots.error().message);
        return http::data(slots_json(*slots));
    };
}

http::Handler SaveClassScheduleHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, kInvalidClass);
        auto body = http::JsonBody::parse(req);
        // Stays unset when the body cannot be parsed, so a wrong content type, malformed JSON, a
        // non-object and a bad slot share one 400. A full memory budget is different:
        // JsonBody::parse throws BodyMemoryBusy, which passes through here and becomes a 503 in
        // App.
        std::optional<std::vector<attendance::SlotInput>> slots;
        if (body) slots = read_slots(*body);
        if (!slots) return http::error(400, "Invalid payload format");
        auto saved = attendance::replace_timetable(s.db, *rk, *slots, s.policy_changed);
        // The failure names the step that went wrong. There is no default case, so a value added
        // to SaveFailure needs its own case here; unlisted, it would run on to the success answer.
        switch (saved.failure) {
            case attendance::SaveFailure::clear:
                return http::error(500, "Failed to clear old schedules");
            case attendance::SaveFailure::insert:
                return http::error(500, "Failed to insert new schedules");
            case attendance::SaveFailure::commit:
                return http::error(500, "Transaction commit failed");
            case attendance::SaveFailure::none:
                break;
        }
        return http::ok_message("Schedule saved successfully");
    };
}

http::Handler DeleteClassScheduleHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, kInvalidClass);
        auto done = attendance::delete_timetable(s.db, *rk, s.policy_changed);
        if (!done) return http::error(500, done.error().message);
        return http::ok_message("Schedule deleted successfully");
    };
}

http::Handler GetClassScheduleConflictsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, kInvalidClass);
        auto conflicts = attendance::schedule_conflicts(s.db, *rk);
        if (!conflicts) return http::error(500, conflicts.error().message);
        json::array out;
        for (auto& c : *conflicts)
            out.push_back(json::object{{"studentRkId", c.student_rk_id},
                                       {"fullName", c.full_name},
                                       {"studentCode", c.student_code},
                                       {"conflictClassRkId", c.class_rk_id},
                                       {"conflictClassName", c.class_name},
                                       {"conflictClassCode", c.class_code}});
        // Taken before the move below, which may leave the array empty and so make ok true for a
        // list with conflicts.
        bool none = out.empty();
        // Both keys sit at the top level, without the data wrapper the listing uses. The status is
        // 200 with or without conflicts, and ok tells them apart: one row gives false, none gives
        // true.
        return http::json(200, json::object{{"conflicts", std::move(out)}, {"ok", none}});
    };
}

http::Handler ApplyScheduleTemplateHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, kInvalidClass);
        auto fill = attendance::apply_standard_template(s.db, *rk, s.policy_changed);
        if (!fill) return http::error(500, fill.error().message);
        // ok is true even when nothing was created; the two counts, such as created 0 and skipped
        // 12, tell the client what happened.
        return http::json(
            200,
            json::object{{"ok", true}, {"created", fill->created}, {"skipped", fill->skipped}});
    };
}

}  // namespace tavrin::handlers
