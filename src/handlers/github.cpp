#include "handlers/github.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "auth/token.hpp"
#include "core/time.hpp"
#include "github/connection.hpp"
#include "github/names.hpp"
#include "github/oauth.hpp"
#include "github/registry.hpp"
#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {

constexpr std::string_view kNotConnected = "Chưa kết nối GitHub";

// Runs `work` (which may call GitHub) on the outbound pool and answers with
// its result.
template <class Work>
http::Response on_outbound(app::Services& s, Work work) {
    return http::later([&s, work = std::move(work)](http::Completion done) mutable {
        auto task = std::make_shared<Work>(std::move(work));
        if (!s.outbound.post([task, done] { done((*task)()); }))
            done(http::error(503, "Hệ thống đang bận, vui lòng thử lại sau"));
    });
}

http::Response html_page(bool ok, std::string_view detail) {
    http::Response r;
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    r.body = github::oauthCallbackHTML(ok, detail);
    return r;
}

json::object list_item(const github::ListedRepoItem& r) {
    json::object o{{"key", r.key},
                   {"ownerLogin", r.owner_login},
                   {"repoName", r.repo_name},
                   {"repoHtmlUrl", r.html_url},
                   {"private", r.is_private}};
    if (r.meta) {
        if (!r.meta->publish_mode.empty()) o["publishMode"] = r.meta->publish_mode;
        if (r.meta->exam_room_id) o["examRoomId"] = *r.meta->exam_room_id;
        if (!r.meta->exam_room_name.empty()) o["examRoomName"] = r.meta->exam_room_name;
        if (!r.meta->student_label.empty()) o["studentLabel"] = r.meta->student_label;
    }
    o["createdAt"] = r.created_at;
    o["updatedAt"] = r.updated_at;
    o["fromTavrin"] = r.from_tavrin;
    return o;
}

}  // namespace

http::Handler GitHubAuthorizeURLHandler(app::Services&) {
    return [](http::Request& req) {
        auto config = github::githubOAuthConfig();
        if (!config) return http::error(503, config.error().message);
        auto id = StaffIDFromCtx(req);
        if (id == 0) return http::error(401, "Unauthorized");
        auto state = auth::IssueGitHubOAuthState(id);
        if (!state) return http::error(500, "Không tạo được state OAuth");
        return http::json(200,
                          json::object{{"authorizeUrl", github::authorize_url(*config, *state)}});
    };
}

http::Handler GitHubOAuthCallbackHandler(app::Services& s) {
    return [&s](http::Request& req) {
        return on_outbound(s, [&s, error = std::string(req.query_value("error")),
                               code = std::string(req.query_value("code")),
                               state = std::string(req.query_value("state"))] {
            auto login = github::complete_oauth(s.db, error, code, state);
            return login ? html_page(true, *login) : html_page(false, login.error().message);
        });
    };
}

http::Handler GitHubStatusHandler(app::Services& s) {
    return [&s](http::Request& req) {
        auto status = github::connection_status(s.db, StaffIDFromCtx(req));
        if (!status) return http::json(200, json::object{{"connected", false}});
        return http::json(
            200, json::object{{"connected", true},
                              {"githubLogin", status->login},
                              {"connectedAt", format_rfc3339(status->connected_at)},
                              {"scope", status->scope},
                              {"canDeleteRepos", github::githubScopeAllowsDelete(status->scope)}});
    };
}

http::Handler GitHubDisconnectHandler(app::Services& s) {
    return [&s](http::Request& req) {
        github::disconnect(s.db, StaffIDFromCtx(req));
        return http::ok();
    };
}

http::Handler GitHubListReposHandler(app::Services& s) {
    return [&s](http::Request& req) {
        const auto staff_id = StaffIDFromCtx(req);
        auto loaded = github::loadStaffGitHubToken(s.db, staff_id);
        auto* conn = std::get_if<github::StaffToken>(&loaded);
        if (conn == nullptr) return http::error(401, kNotConnected);
        return on_outbound(s, [&s, staff_id, conn = std::move(*conn)] {
            auto items = github::list_repos(s.db, staff_id, conn.token, conn.login);
            if (!items)
                return http::error(502, "Không tải repo từ GitHub: " + items.error().message);
            json::array data;
            for (const auto& item : *items) data.push_back(list_item(item));
            const auto total = data.size();
            return http::json(
                200, json::object{
                         {"data", std::move(data)}, {"total", total}, {"githubLogin", conn.login}});
        });
    };
}

http::Handler GitHubBulkDeleteReposHandler(app::Services& s) {
    return [&s](http::Request& req) {
        const auto staff_id = StaffIDFromCtx(req);
        auto loaded = github::loadStaffGitHubToken(s.db, staff_id);
        auto* conn = std::get_if<github::StaffToken>(&loaded);
        if (conn == nullptr) return http::error(401, kNotConnected);
        if (!github::githubScopeAllowsDelete(conn->scope))
            return http::error(403,
                               "Token GitHub chưa có quyền xóa repo (delete_repo). Ngắt kết nối "
                               "rồi bấm Kết nối lại GitHub.");
        auto body = http::JsonBody::parse(req);
        std::vector<std::string> repos;
        std::vector<std::uint64_t> ids;
        if (!body || !body->get("repos", repos) || !body->get("ids", ids))
            return http::error(400, "Invalid body");
        auto targets = github::targets_from_texts(repos);
        if (targets.empty() && !ids.empty())
            targets = github::targets_from_ids(s.db, staff_id, ids);
        if (targets.empty()) return http::error(400, "Chọn ít nhất một repo");
        return on_outbound(s, [&s, staff_id, token = std::move(conn->token),
                               targets = std::move(targets)] {
            auto outcome = github::delete_repos(s.db, staff_id, token, targets);
            json::value failures;  // null when nothing failed
            if (!outcome.failures.empty()) {
                json::array list;
                for (auto& f : outcome.failures) list.push_back(json::string(f));
                failures = std::move(list);
            }
            return http::json(
                200, json::object{
                         {"ok", outcome.deleted > 0},
                         {"deleted", outcome.deleted},
                         {"failures", std::move(failures)},
                         {"message", fmt::format("Đã xóa {} repo trên GitHub", outcome.deleted)}});
        });
    };
}

}  // namespace tavrin::handlers
