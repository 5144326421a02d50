/*
 * Builds the HTTP handlers for reporting blocked apps, reading and saving the apps a class allows,
 * and managing the app pool and the templates. Each function returns a closure that holds a
 * reference to Services, so that object must outlive the handlers. A handler checks and tidies the
 * request, then leaves the storage work to the agent functions. Bad input is answered with 400 and
 * a failed agent call with 500. Reports and policy reads also go through the agent cache that the
 * handlers share.
 */
#include "handlers/app_policy.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/policy.hpp"
#include "agent/stores.hpp"
#include "agent/unicode_text.hpp"
#include "attendance/rules.hpp"
#include "db/record.hpp"
#include "handlers/common.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {

constexpr std::string_view kInvalidClass = "Invalid class rkId";

// A template field sent (and not null).
bool sent(const http::JsonBody& body, std::string_view key) {
    // The order matters: at() throws when the key is absent.
    return body.has(key) && !body.object().at(key).is_null();
}

}  // namespace

// Records an app that was blocked on a student's machine. The class is not taken from the payload
// but worked out here from the student's timetable at the time of the report.
http::Handler ReportBlockedAppHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::int64_t student = 0;
        std::string name, title;
        if (!body || !body->get("studentRkId", student) || !body->get("processName", name) ||
            !body->get("windowTitle", title))
            return http::error(400, "Invalid payload format");
        // Only the process name is trimmed; the window title is kept as sent. The key and keyword
        // start empty and are filled in below.
        agent::BlockedApp app{std::string(agent::trim_space(name)), {}, {}, std::move(title)};
        // The name is tested after trimming, so one made of spaces is refused.
        if (student <= 0 || app.process_name.empty())
            return http::error(400, "studentRkId and processName are required");
        app.key = agent::processKey(app.process_name);
        app.keyword = agent::processKeyword(app.process_name);
        // Both values are derived from the name, and a name that is not empty can still fail here
        // if either comes out empty.
        if (app.key.empty() || app.keyword.empty()) return http::error(400, "Invalid processName");
        // One instant serves the timetable, the weekday, the minute and the stored report, so a
        // request handled around midnight cannot mix one day with the minute of another.
        Time at = now();
        auto t = s.agent_cache.timetable(s.db, student, at);
        auto resolved = attendance::resolve_active_class(t.classes, t.active_slots,
                                                         attendance::scheduleDayIndex(at),
                                                         attendance::minute_of_day(at));
        auto entry = agent::report_blocked_app(s.db, app, student, resolved.class_rk_id, at);
        if (!entry) return http::error(500, entry.error().message);
        return http::ok_data(db::to_json(*entry));
    };
}

// Tells a client which apps the class allows now. The three kinds of policy all answer 200, so a
// client has to look at "exit" and, for exams, "examMode" rather than at the status.
http::Handler GetAllowedAppsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, kInvalidClass);
        // The student is optional. A value that is not a number counts as 0, and then no snapshot
        // is loaded and the policy is worked out with a null one.
        std::int64_t student = parse_int64(req.query_value("studentId")).value_or(0);
        Time at = now();
        // Holding the shared pointer here keeps the snapshot alive while class_app_policy uses the
        // raw pointer, even if the cache replaces its own copy meanwhile.
        std::shared_ptr<const agent::StudentSnapshot> snap;
        if (student > 0) snap = s.agent_cache.get(s.db, student, at);
        auto p = agent::class_app_policy(s.db, snap.get(), *rk, at);
        using Kind = agent::AppPolicy::Kind;
        switch (p.kind) {
            case Kind::exam:
                // The class id in the answer is the one the policy settled on, not the one from
                // the path.
                return http::json(200, json::object{{"classRkId", p.class_rk_id},
                                                    {"keywords", p.keywords},
                                                    {"exit", false},
                                                    {"examMode", true},
                                                    {"examRoomId", p.exam_room_id}});
            case Kind::class_list:
                return http::json(200, json::object{{"classRkId", p.class_rk_id},
                                                    {"keywords", p.keywords},
                                                    {"exit", false}});
            // Leaves the switch for the answer below, which has empty keywords, sets "exit" and
            // gives the reason.
            case Kind::none:
                break;
        }
        return http::json(200, json::object{{"classRkId", p.class_rk_id},
                                            {"keywords", ""},
                                            {"exit", true},
                                            {"reason", p.reason}});
    };
}

// Saves the keywords a class allows. Unlike the template handlers, this one neither normalizes the
// text nor refuses an empty one; it passes it on as sent.
http::Handler SaveAllowedAppsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk = parse_int64(req.param("rkId"));
        if (!rk) return http::error(400, kInvalidClass);
        auto body = http::JsonBody::parse(req);
        std::string keywords;
        if (!body || !body->get("keywords", keywords))
            return http::error(400, "Invalid payload format");
        // The handler sends no change notice itself; policy_changed is handed to the save.
        auto row = agent::save_class_apps(s.db, *rk, keywords, s.policy_changed);
        if (!row) return http::error(500, row.error().message);
        return http::ok_data(db::to_json(*row));
    };
}

http::Handler ListAppPoolHandler(Services& s) {
    return [&s](http::Request& req) {
        std::string q(agent::trim_space(req.query_value("q")));
        std::int64_t limit = agent::list_limit(req.query_value("limit"));
        auto rows = agent::list_app_pool(s.db, q, limit);
        if (!rows) return http::error(500, rows.error().message);
        json::array out;
        for (auto& r : *rows) out.push_back(db::to_json(r));
        // Returns the trimmed search text and the limit that were really used, so a client can see
        // what its query was turned into.
        return http::json(200, json::object{{"data", std::move(out)}, {"q", q}, {"limit", limit}});
    };
}

http::Handler ListAppTemplatesHandler(Services& s) {
    return [&s](http::Request&) {
        auto rows = agent::list_templates(s.db);
        if (!rows) return http::error(500, rows.error().message);
        // With no templates the array is empty, and the answer is still a success.
        json::array out;
        for (auto& r : *rows) out.push_back(db::to_json(r));
        return http::data(std::move(out));
    };
}

// Name and keywords are required, while the description may be empty. Nothing is stored until all
// the checks have passed.
http::Handler CreateAppTemplateHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        models::AppTemplate t;
        if (!body || !body->get("name", t.name) || !body->get("description", t.description) ||
            !body->get("keywords", t.keywords))
            return http::error(400, "Invalid payload");
        t.name = std::string(agent::trim_space(t.name));
        if (t.name.empty()) return http::error(400, "name required");
        t.keywords = agent::normalizeKeywordCSV(t.keywords);
        // Tested after normalizing, so text that normalizes to nothing is refused as well.
        if (t.keywords.empty()) return http::error(400, "keywords required");
        t.description = std::string(agent::trim_space(t.description));
        auto created = agent::create_template(s.db, std::move(t));
        if (!created) return http::error(500, created.error().message);
        return http::ok_data(db::to_json(*created));
    };
}

// Changes only the fields that were sent: the stored template is loaded, the sent fields are laid
// over it and the whole is written back. A body with only "keywords" keeps the old name and
// description, and a null field counts as not sent.
http::Handler UpdateAppTemplateHandler(Services& s) {
    return [&s](http::Request& req) {
        // The path is only a key: text that is not a number names nothing.
        auto id = parse_id(req.param("id"));
        std::optional<models::AppTemplate> found;
        if (id) {
            if (auto r = agent::find_template(s.db, *id); r) found = std::move(*r);
        }
        // Comes before the body is parsed, so an unknown id gives 404 even when the body is
        // malformed. A failed lookup ends here too.
        if (!found) return http::error(404, "not found");
        models::AppTemplate t = std::move(*found);
        auto body = http::JsonBody::parse(req);
        std::string name, description, keywords;
        if (!body || !body->get("name", name) || !body->get("description", description) ||
            !body->get("keywords", keywords))
            return http::error(400, "Invalid payload");
        if (sent(*body, "name")) {
            t.name = std::string(agent::trim_space(name));
            // Returning half-way is harmless, since only the local copy has changed so far; the
            // database is written at the end.
            if (t.name.empty()) return http::error(400, "name required");
        }
        if (sent(*body, "description")) t.description = std::string(agent::trim_space(description));
        if (sent(*body, "keywords")) {
            t.keywords = agent::normalizeKeywordCSV(keywords);
            if (t.keywords.empty()) return http::error(400, "keywords required");
        }
        if (auto done = agent::update_template(s.db, t); !done)
            return http::error(500, done.error().message);
        return http::ok_data(db::to_json(t));
    };
}

// Only a failed delete gives an error. Path text that is not an id removes nothing and is still
// answered with success.
http::Handler DeleteAppTemplateHandler(Services& s) {
    return [&s](http::Request& req) {
        if (auto id = parse_id(req.param("id"))) {
            if (auto done = agent::delete_template(s.db, *id); !done)
                return http::error(500, done.error().message);
        }
        return http::ok();
    };
}

}  // namespace tavrin::handlers
