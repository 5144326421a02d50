/*
 * Serves the audit record of screen views, one page at a time, to the super-administrator only.
 * Both handlers check the caller first and then share list_views, which turns query text into a
 * filter, reads the paging, fetches the rows and shapes them as JSON. The one-student route
 * differs in taking the student from the path. A refused filter ends as a 400 with its own text, a
 * failed read as a 500.
 */
#include "handlers/screen_views.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "audit/screen_views.hpp"
#include "handlers/common.hpp"
#include "handlers/staff_guard.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {

std::string_view refusal_text(audit::FilterRefusal r) {
    switch (r) {
        case audit::FilterRefusal::bad_staff_id:
            return "staffId không hợp lệ";
        case audit::FilterRefusal::bad_student_id:
            return "studentRkId không hợp lệ";
        case audit::FilterRefusal::bad_from:
            return "from không hợp lệ (YYYY-MM-DD)";
        case audit::FilterRefusal::bad_to:
            return "to không hợp lệ (YYYY-MM-DD)";
        case audit::FilterRefusal::from_after_to:
            return "from phải trước hoặc bằng to";
    }
    // Reached only by a value outside the enumerators above.
    return "Yêu cầu không hợp lệ";
}

json::object view_item(const models::ScreenViewAudit& v) {
    auto seconds = audit::seconds_watched(v);
    // json::value wraps both arms below because a conditional needs one common type; a view
    // without an end time keeps its endedAt key, set to null.
    return {
        {"id", v.id},
        {"staffId", v.staff_id},
        {"staffEmail", v.staff_email},
        {"studentRkId", v.student_rk_id},
        {"clientAddress", v.client_address},
        {"startedAt", format_rfc3339(v.started_at)},
        {"endedAt", v.ended_at ? json::value(format_rfc3339(*v.ended_at)) : json::value(nullptr)},
        {"endReason", v.end_reason},
        {"seconds", seconds ? json::value(*seconds) : json::value(nullptr)},
    };
}

// `student` (from the path) replaces the query's studentRkId.
http::Response list_views(Services& s, const http::Request& req,
                          std::optional<std::int64_t> student) {
    // When the path names the student, the query's studentRkId is not passed on, so a malformed
    // one there cannot cause a refusal.
    auto read = audit::ReadFilter(req.query_value("staffId"),
                                  student ? std::string_view{} : req.query_value("studentRkId"),
                                  req.query_value("from"), req.query_value("to"));
    if (auto* refused = std::get_if<audit::FilterRefusal>(&read))
        return http::error(400, refusal_text(*refused));
    auto filter = std::get<audit::ViewFilter>(std::move(read));
    if (student) filter.student_rk_id = *student;
    auto paging = audit::ReadPaging(req.query_value("page"), req.query_value("pageSize"));
    auto page = audit::ListScreenViews(s.db, filter, paging);
    if (!page) return http::error(500, page.error().message);
    json::array data;
    data.reserve(page->rows.size());
    for (auto& v : page->rows) data.push_back(view_item(v));
    // page and pageSize repeat the values ReadPaging settled on, not the raw query text.
    return http::json(200, json::object{{"data", std::move(data)},
                                        {"total", page->total},
                                        {"page", paging.page},
                                        {"pageSize", paging.page_size}});
}

}  // namespace

http::Handler ListScreenViewsHandler(Services& s) {
    return [&s](http::Request& req) {
        // Compares the e-mail that RequireStaff puts on the request; a request carrying none is
        // refused.
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        return list_views(s, req, std::nullopt);
    };
}

http::Handler ListStudentScreenViewsHandler(Services& s) {
    return [&s](http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        auto student = parse_int64(req.param("rkId"));
        if (!student) return http::error(400, "rkId sinh viên không hợp lệ");
        return list_views(s, req, *student);
    };
}

}  // namespace tavrin::handlers
