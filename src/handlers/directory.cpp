/*
 * Answers directory requests by reading the path and query, calling the directory or portal
 * functions and turning their rows into JSON. The small builders at the top fix the key names, and
 * page_answer wraps the two paged lists. Most handlers finish at once, but the courses handler may
 * hand its work to the outbound pool and complete the response from there. Its paths without live
 * courses meet in courses_from_cache, which picks between the stored list, an error and an empty
 * list. The lambdas hold Services by reference, so it must outlive both the handlers and any
 * posted task.
 */
#include "handlers/directory.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>

#include "core/text.hpp"
#include "db/record.hpp"
#include "directory/directory.hpp"
#include "http/json_body.hpp"
#include "portal/client.hpp"
#include "portal/courses.hpp"
#include "portal/token.hpp"

namespace tavrin::handlers {

namespace json = boost::json;
using models::Class;

namespace {

constexpr std::string_view kInvalidRkId = "Invalid class rkId";
constexpr std::string_view kNoToken = "QLDT_TOKEN chưa cấu hình";
constexpr std::string_view kCoursesHint =
    "Cập nhật QLDT_TOKEN trong server/.env rồi chạy Sync lớp học để tải danh sách môn.";

// The class portal identifier of the path: a signed decimal 64-bit integer.
std::optional<std::int64_t> class_rk_id(const http::Request& req) {
    // Only the format is checked: "abc" gives nothing and leads to a 400, while "-3" parses and
    // goes on to the lookup.
    return parse_int64(req.param("rkId"));
}

// Turns an empty optional into JSON null, so the key stays in the object.
template <class T>
json::value nullable(const std::optional<T>& v) {
    return v ? json::value(*v) : json::value(nullptr);
}

// The default for courses means rows of the class list carry an empty array under that key;
// GetClassHandler passes the real list.
json::object classItem(const Class& c, json::array courses = {}) {
    json::object o;
    o["rkId"] = c.rk_id;
    o["name"] = c.name;
    o["classCode"] = c.class_code;
    o["type"] = c.type;
    o["studentCount"] = c.student_count;
    o["specializeRkId"] = nullable(c.specialize_rk_id);
    o["specializeName"] = nullable(c.specialize_name);
    o["systemRkId"] = nullable(c.system_rk_id);
    o["systemCode"] = nullable(c.system_code);
    o["systemName"] = nullable(c.system_name);
    o["isStudying"] = c.is_studying;
    o["courses"] = std::move(courses);
    return o;
}

json::object studentRow(const models::Student& s) {
    json::object o;
    o["id"] = s.id;
    o["rkId"] = s.rk_id;
    o["studentCode"] = s.student_code;
    o["fullName"] = s.full_name;
    o["phone"] = nullable(s.phone);
    o["email"] = s.email;
    // A missing avatar becomes an empty string, unlike a missing phone, which becomes null.
    // Callers see two different conventions in one row.
    o["avatar"] = s.avatar.value_or("");
    return o;
}

// total is passed separately because data holds one page only. The page and pageSize sent back are
// the values ReadPaging settled on, not the raw query text.
json::object page_answer(json::array data, std::int64_t total, const directory::Paging& p) {
    return {
        {"data", std::move(data)}, {"total", total}, {"page", p.page}, {"pageSize", p.page_size}};
}

// The entry shape shared by the live and the stored answer, so a caller can read both alike; only
// the source field tells them apart.
json::array course_entries(const std::vector<portal::ClassCourseDTO>& courses) {
    json::array out;
    out.reserve(courses.size());
    for (auto& c : courses)
        out.push_back(json::object{{"id", c.id}, {"name", c.name}, {"courseCode", c.course_code}});
    return out;
}

// Steps 4 to 7 of the courses answer: the local copy, with the live failure
// (if any) as a warning, or 502 when there is nothing to fall back on.
http::Response courses_from_cache(db::Database& db, std::int64_t rk_id,
                                  std::optional<std::string> live_failure) {
    // With a live failure, three stored courses give 200 plus a warning, and none give 502 with
    // the hint. Without a failure, three give 200 with no warning, and none reach the last line.
    auto cached = portal::ListClassCourses(db, rk_id);
    if (!cached) return http::error(500, cached.error().message);
    if (!cached->empty()) {
        json::object o{{"data", course_entries(*cached)}, {"source", "cache"}, {"cached", true}};
        if (live_failure) o["warning"] = *live_failure;
        return http::json(200, o);
    }
    if (live_failure)
        return http::json(502, json::object{{"error", *live_failure}, {"hint", kCoursesHint}});
    // Nothing stored and nothing failed: an empty list is a valid answer, sent without a source.
    return http::json(200, json::object{{"data", json::array{}}});
}

}  // namespace

http::Handler GetStatsHandler(Services& s) {
    return [&s](http::Request&) {
        // Read afresh on each request; this handler keeps no figures between calls.
        auto st = directory::ReadStats(s.db);
        return http::json(200, json::object{{"totalClasses", st.total_classes},
                                            {"activeClasses", st.active_classes},
                                            {"totalStudents", st.total_students}});
    };
}

http::Handler ListClassesHandler(Services& s) {
    return [&s](http::Request& req) {
        auto paging = directory::ReadPaging(req.query_value("page"), req.query_value("pageSize"));
        // Stays empty when the parameter is absent, so ReadClassFilter can tell "no systemRkId"
        // from "systemRkId sent with an empty value".
        std::optional<std::string_view> system;
        if (req.has_query("systemRkId")) system = req.query_value("systemRkId");
        auto filter = directory::ReadClassFilter(system, req.query_value("q"),
                                                 req.query_value("studyingOnly"));
        // The same paging value goes into the query and into the answer below, so the reported
        // page matches the rows.
        auto page = directory::ListClasses(s.db, filter, paging);
        if (!page) return http::error(500, page.error().message);
        json::array data;
        data.reserve(page->rows.size());
        for (auto& c : page->rows) data.push_back(classItem(c));
        return http::json(200, page_answer(std::move(data), page->total, paging));
    };
}

http::Handler GetClassHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk_id = class_rk_id(req);
        if (!rk_id) return http::error(400, kInvalidRkId);
        // Two layers: found says whether the query worked, *found whether there was a row. Either
        // one missing answers 404.
        auto found = db::first<Class>(s.db, "rk_id = ?", {*rk_id});
        if (!found || !*found) return http::error(404, "Class not found");
        json::array courses;
        // Reads the stored courses only, with no portal call. If that read fails the class is
        // still answered, with an empty courses array. The keys here are courseRkId and
        // courseName, not the id and name of course_entries.
        if (auto list = portal::ListClassCourses(s.db, *rk_id))
            for (auto& c : *list)
                courses.push_back(json::object{{"courseRkId", c.id}, {"courseName", c.name}});
        return http::json(200, classItem(**found, std::move(courses)));
    };
}

http::Handler PatchClassStudyingHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk_id = class_rk_id(req);
        if (!rk_id) return http::error(400, kInvalidRkId);
        auto body = http::JsonBody::parse(req);
        bool on = false;
        if (!body || !body->get("isStudying", on)) return http::error(400, "Invalid body payload");
        // The current time is passed in from here, and the outcome is either the updated class or
        // a refusal with its reason.
        auto outcome = directory::SetClassStudying(s.db, *rk_id, on, now());
        if (auto* r = std::get_if<directory::StudyingRefused>(&outcome)) {
            // Every listed reason returns. There is no default, so a new reason needs its own
            // case: without one, control would fall through to std::get<Class>, which throws when
            // the outcome holds a refusal.
            switch (r->reason) {
                case directory::StudyingRefusal::not_found:
                    return http::error(404, "Class not found");
                case directory::StudyingRefusal::no_allowed_apps:
                    return http::error(400,
                                       "Không thể kích hoạt trạng thái đang học: Lớp chưa được cấu "
                                       "hình danh sách ứng dụng cho phép.");
                case directory::StudyingRefusal::out_of_hours:
                    return http::error(
                        400,
                        "Không thể kích hoạt trạng thái đang học: Hiện tại ngoài giờ "
                        "học theo lịch đã cài đặt.");
                case directory::StudyingRefusal::lookup_failed:
                    return http::error(500, r->detail);
                case directory::StudyingRefusal::save_failed:
                    return http::error(500, "Failed to update class: " + r->detail);
            }
        }
        return http::ok_data(db::to_json(std::get<Class>(outcome)));
    };
}

http::Handler ListClassStudentsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk_id = class_rk_id(req);
        if (!rk_id) return http::error(400, kInvalidRkId);
        auto students = directory::ListClassStudents(s.db, *rk_id);
        if (!students) return http::error(500, students.error().message);
        json::array data;
        data.reserve(students->size());
        for (auto& st : *students) data.push_back(studentRow(st));
        // total is taken from students, not from data, which has already been moved from at that
        // point. This list is not paged, so total equals the number of rows sent.
        return http::json(200,
                          json::object{{"data", std::move(data)},
                                       {"total", static_cast<std::int64_t>(students->size())}});
    };
}

http::Handler ListAllStudentsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto paging = directory::ReadPaging(req.query_value("page"), req.query_value("pageSize"));
        auto page = directory::ListStudents(s.db, req.query_value("q"), paging);
        if (!page) return http::error(500, page.error().message);
        json::array data;
        data.reserve(page->rows.size());
        // Rows are written by db::to_json from the whole record, not by studentRow, so their shape
        // is set by the record and can differ from the class's student list.
        for (auto& st : page->rows) data.push_back(db::to_json(st));
        return http::json(200, page_answer(std::move(data), page->total, paging));
    };
}

http::Handler GetClassCoursesHandler(Services& s) {
    return [&s](http::Request& req) {
        auto rk_id = class_rk_id(req);
        if (!rk_id) return http::error(400, kInvalidRkId);
        std::string token = portal::GetQldtToken(s.db);
        // Without a token no live call is tried. The missing token counts as the live failure, so
        // the answer is stored courses with that text as a warning, or a 502.
        if (token.empty()) return courses_from_cache(s.db, *rk_id, std::string(kNoToken));
        // The portal may take up to its time-out: the wait happens on the
        // outbound pool, and the request holds no worker meanwhile.
        return http::later([&s, rk_id = *rk_id, token = std::move(token)](http::Completion done) {
            // The task owns copies of the id, the token and the completion because it runs on the
            // pool, after this lambda may have returned. req is not captured.
            auto task = [&s, rk_id, token, done] {
                auto live = s.portal.GetClassCourses(portal::Context::none(), token, rk_id);
                // A successful but empty live list is not answered as it stands; it falls through
                // to the stored copy.
                if (live && !live->data.empty()) {
                    auto entries = portal::qldtCourseItemsToDTO(live->data);
                    // The live list is answered either way; a failed save
                    // only leaves the stored copy (shown without a token)
                    // older.
                    (void)portal::UpsertClassCourses(s.db, rk_id, entries);
                    return done(http::json(
                        200, json::object{{"data", course_entries(entries)}, {"source", "qldt"}}));
                }
                // Stays empty when the portal answered with no courses, so stored courses then go
                // out without a warning and an empty store gives 200 rather than 502.
                std::optional<std::string> failure;
                if (!live) failure = live.error().message;
                done(courses_from_cache(s.db, rk_id, std::move(failure)));
            };
            // A refused post means the task will not run, so the 503 is sent from here; otherwise
            // the request would be left without an answer.
            if (!s.outbound.post(task)) done(http::error(503, "too many portal calls waiting"));
        });
    };
}

}  // namespace tavrin::handlers
