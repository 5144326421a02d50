/*
 * Starts the two sync jobs, reports their status, and reads or stores the portal token they need.
 * A start request fetches the token first and stops with 401 if it is empty, so no job begins
 * without one. The jobs are handed background_db, while tokens and status go through the request
 * database. The job objects live in Services and are shared by all requests, which is why a second
 * start can find one running.
 */
#include "handlers/portal_sync.hpp"

#include <boost/json/object.hpp>

#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"
#include "portal/token.hpp"
#include "sync/classes_job.hpp"
#include "sync/students_job.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {
constexpr std::string_view kMissingToken = "Missing token QLDT_TOKEN";
}  // namespace

http::Handler StartClassesSyncHandler(Services& s) {
    return [&s](http::Request&) {
        std::string token = portal::GetQldtToken(s.db);
        if (token.empty()) return http::error(401, kMissingToken);
        auto started = s.classes_sync.Start(s.background_db, s.portal, std::move(token));
        // The result has two layers: no value means the start itself failed and gives 500, while a
        // value of false means a run is already under way and gives 409.
        if (!started) return http::error(500, started.error().message);
        if (!*started) return http::error(409, "Sync classes is already running");
        return http::ok_message("Classes sync job started");
    };
}

http::Handler GetClassesSyncStatusHandler(Services& s) {
    return [&s](http::Request&) {
        // Takes the database and can fail, unlike the plain Status call the metrics page uses,
        // hence the 500 branch.
        auto status = s.classes_sync.StatusAcrossInstances(s.db);
        if (!status) return http::error(500, status.error().message);
        return http::json(200, sync::to_json(*status));
    };
}

http::Handler StartStudentsSyncHandler(Services& s) {
    return [&s](http::Request&) {
        std::string token = portal::GetQldtToken(s.db);
        if (token.empty()) return http::error(401, kMissingToken);
        auto started = s.students_sync.Start(s.background_db, s.portal, std::move(token));
        // Same two layers as for classes; the outer one must be tested before *started is read.
        if (!started) return http::error(500, started.error().message);
        if (!*started) return http::error(409, "Sync students is already running");
        return http::ok_message("Students sync job started");
    };
}

http::Handler GetStudentsSyncStatusHandler(Services& s) {
    return [&s](http::Request&) {
        auto status = s.students_sync.StatusAcrossInstances(s.db);
        if (!status) return http::error(500, status.error().message);
        return http::json(200, sync::to_json(*status));
    };
}

http::Handler GetQldtTokenHandler(Services& s) {
    return [&s](http::Request& req) {
        // The role check comes first, because the answer below carries the token in full.
        if (!isSuperAdmin(req))
            return http::error(403, "Bạn không có quyền truy cập thông tin này");
        return http::json(200, json::object{{"token", portal::GetQldtToken(s.db)}});
    };
}

http::Handler SaveQldtTokenHandler(Services& s) {
    return [&s](http::Request& req) {
        // Checked before the body is parsed, so a caller without the role gets 403 whatever was
        // sent.
        if (!isSuperAdmin(req))
            return http::error(403, "Bạn không có quyền thực hiện thao tác này");
        auto body = http::JsonBody::parse(req);
        std::string token;
        // Only a missing or unreadable field is refused here; the token's content is passed on
        // unexamined.
        if (!body || !body->get("token", token)) return http::error(400, "Yêu cầu không hợp lệ");
        if (auto st = portal::SaveQldtToken(s.db, token); !st)
            return http::error(500, "Lỗi lưu cấu hình: " + st.error().message);
        return http::json(
            200, json::object{{"ok", true}, {"message", "Đã cập nhật QLDT_TOKEN thành công"}});
    };
}

}  // namespace tavrin::handlers
