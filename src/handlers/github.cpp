/*
 * Links staff accounts to GitHub, lists and deletes their repositories, and publishes a room's
 * submissions there. Handlers first do the checks that need only the request, the configuration or
 * the database, then give work that may reach GitHub to on_outbound, which answers when the job
 * ends. A job therefore owns copies of what it needs and never touches the request. Both publish
 * handlers go through start_publish and then claim_room, and the job frees the claim before it
 * answers. Connecting an account spans two requests, joined by a state value issued for the staff
 * id.
 */
#include "handlers/github.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "auth/token.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/record.hpp"
#include "db/update.hpp"
#include "exams/submissions.hpp"
#include "github/connection.hpp"
#include "github/names.hpp"
#include "github/oauth.hpp"
#include "github/publish.hpp"
#include "github/registry.hpp"
#include "handlers/common.hpp"
#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {

constexpr std::string_view kNotConnected = "Chưa kết nối GitHub";

// Runs `work` (which may call GitHub) on the outbound pool and answers with
// its result.
template <class Work>
http::Response on_outbound(Services& s, Work work) {
    // `mutable` lets the stored work be moved out instead of copied. That leaves it moved-from
    // afterwards, so this function is good for one run.
    return http::later([&s, work = std::move(work)](http::Completion done) mutable {
        // A shared pointer keeps the posted function copyable even when the work holds something
        // that is not.
        auto task = std::make_shared<Work>(std::move(work));
        // post gives false when the pool does not take the job. The job then never runs, so done
        // has to be called here or the request would stay unanswered.
        if (!s.outbound.post([task, done] { done((*task)()); }))
            done(http::error(503, "Hệ thống đang bận, vui lòng thử lại sau"));
    });
}

http::Response html_page(bool ok, std::string_view detail) {
    http::Response r;
    // The status is 200 for a failed connection as well; the page itself shows the result, chosen
    // by ok.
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
    // These details are optional twice over: meta may be missing, and within it an empty text or
    // an unset room id leaves its key out. The other keys are sent for each item.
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

json::value text_list(const std::vector<std::string>& texts) {
    // An empty list becomes null and not [], so a publish without warnings answers "warnings":
    // null, and one with a single warning a one-element array.
    if (texts.empty()) return nullptr;
    json::array out;
    for (const auto& t : texts) out.push_back(json::string(t));
    return out;
}

// What both publish requests need before anything is sent to GitHub.
struct PublishStart {
    std::uint64_t staff_id = 0;
    github::StaffToken conn;
    models::ExamRoom room;
    std::vector<exams::SubmissionRow> rows;
};

// Gathers what the job needs and stops at the first thing that is missing, in this order: staff
// member, GitHub token, room id, room, submissions. So someone with no connection is told to
// connect before hearing about a wrong room id. The result owns its data and can be moved into a
// job that outlives the request.
std::variant<PublishStart, http::Response> start_publish(Services& s, http::Request& req) {
    PublishStart p;
    p.staff_id = StaffIDFromCtx(req);
    if (p.staff_id == 0) return http::error(401, "Unauthorized");
    auto loaded = github::loadStaffGitHubToken(s.db, p.staff_id);
    if (auto* failure = std::get_if<github::TokenFailure>(&loaded)) {
        // needsGitHubOAuth sets this 401 apart from the plain one above, so a client can offer to
        // connect GitHub. Any other token failure is a 500.
        if (*failure == github::TokenFailure::not_connected)
            return http::json(401, json::object{{"error",
                                                 "Chưa kết nối GitHub. Vào Tài khoản của tôi → "
                                                 "Kết nối GitHub."},
                                                {"needsGitHubOAuth", true}});
        return http::error(500, "Không đọc được token GitHub");
    }
    p.conn = std::get<github::StaffToken>(std::move(loaded));
    auto id = parse_id(req.param("id"));
    if (!id) return http::error(400, "Invalid id");
    auto room = db::first<models::ExamRoom>(s.db, "id = ?", {*id});
    // db::first answers in two layers: the outer is empty when the query failed (500), the inner
    // when no row matched (404).
    if (!room) return http::error(500, room.error().message);
    if (!*room) return http::error(404, "Không tìm thấy phòng thi");
    p.room = std::move(**room);
    auto rows = exams::loadExamSubmissionRows(s.db, p.room.id);
    if (!rows) return http::error(500, rows.error().message);
    if (rows->empty()) return http::error(400, "Chưa có bài nộp");
    p.rows = std::move(*rows);
    return p;
}

// A second publish of a room while one runs (new answer: 409).
std::variant<std::shared_ptr<github::RoomPublishClaim>, http::Response> claim_room(
    Services& s, std::uint64_t room_id) {
    auto claim = github::RoomPublishClaim::take(s.db, room_id);
    // Two layers again: an error means the claim could not be decided, an empty claim that another
    // publish holds the room.
    if (!claim) return http::error(500, claim.error().message);
    if (!*claim)
        return http::error(409,
                           "Phòng thi đang được đẩy lên GitHub; vui lòng đợi lần đẩy trước xong "
                           "rồi thử lại");
    return std::move(*claim);
}

http::Response publish_failure(const github::PublishFailure& f) {
    using github::PublishStage;
    // A failure at the file_set stage counts as the server's own (500), the other stages as a bad
    // gateway (502). With no warnings, a file_set failure answers 500 with "warnings": null, and a
    // repository failure 502 with only the error.
    const int status = f.stage == PublishStage::file_set ? 500 : 502;
    json::object body{{"error", f.message}};
    if (f.stage != PublishStage::repository) body["warnings"] = text_list(f.warnings);
    return http::json(status, body);
}

}  // namespace

http::Handler GitHubAuthorizeURLHandler(Services&) {
    return [](http::Request& req) {
        auto config = github::githubOAuthConfig();
        if (!config) return http::error(503, config.error().message);
        auto id = StaffIDFromCtx(req);
        if (id == 0) return http::error(401, "Unauthorized");
        // The state is issued for this staff id. The callback takes no staff id from its request
        // and passes on only error, code and state, so the state is what leads back to the
        // account.
        auto state = auth::IssueGitHubOAuthState(id);
        if (!state) return http::error(500, "Không tạo được state OAuth");
        return http::json(200,
                          json::object{{"authorizeUrl", github::authorize_url(*config, *state)}});
    };
}

http::Handler GitHubOAuthCallbackHandler(Services& s) {
    return [&s](http::Request& req) {
        // The values are copied into strings because the job can run when the request, and any
        // view into it, is gone.
        return on_outbound(s, [&s, error = std::string(req.query_value("error")),
                               code = std::string(req.query_value("code")),
                               state = std::string(req.query_value("state"))] {
            auto login = github::complete_oauth(s.db, error, code, state);
            return login ? html_page(true, *login) : html_page(false, login.error().message);
        });
    };
}

http::Handler GitHubStatusHandler(Services& s) {
    return [&s](http::Request& req) {
        auto status = github::connection_status(s.db, StaffIDFromCtx(req));
        // Having no connection is a normal state here and not an error, so it answers 200.
        if (!status) return http::json(200, json::object{{"connected", false}});
        return http::json(
            200, json::object{{"connected", true},
                              {"githubLogin", status->login},
                              {"connectedAt", format_rfc3339(status->connected_at)},
                              {"scope", status->scope},
                              {"canDeleteRepos", github::githubScopeAllowsDelete(status->scope)}});
    };
}

http::Handler GitHubDisconnectHandler(Services& s) {
    return [&s](http::Request& req) {
        // A connection that is still stored must not read as gone.
        if (auto st = github::disconnect(s.db, StaffIDFromCtx(req)); !st)
            return http::error(500, st.error().message);
        return http::ok();
    };
}

http::Handler GitHubListReposHandler(Services& s) {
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

http::Handler GitHubBulkDeleteReposHandler(Services& s) {
    return [&s](http::Request& req) {
        const auto staff_id = StaffIDFromCtx(req);
        auto loaded = github::loadStaffGitHubToken(s.db, staff_id);
        auto* conn = std::get_if<github::StaffToken>(&loaded);
        if (conn == nullptr) return http::error(401, kNotConnected);
        // The stored scope is enough to refuse here, before the body is read or a job is posted.
        if (!github::githubScopeAllowsDelete(conn->scope))
            return http::error(403,
                               "Token GitHub chưa có quyền xóa repo (delete_repo). Ngắt kết nối "
                               "rồi bấm Kết nối lại GitHub.");
        auto body = http::JsonBody::parse(req);
        std::vector<std::string> repos;
        std::vector<std::uint64_t> ids;
        if (!body || !body->get("repos", repos) || !body->get("ids", ids))
            return http::error(400, "Invalid body");
        // Texts win over ids, and the two are never merged: one usable entry in repos together
        // with ids [5] deletes only the repository named by the text. The ids are looked up only
        // when the texts gave no target.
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
            // Answers 200 even when nothing was deleted; ok and failures carry the result. With
            // three targets, two deleted and one reported as failed, ok is true, deleted is 2 and
            // failures has one text.
            return http::json(
                200, json::object{
                         {"ok", outcome.deleted > 0},
                         {"deleted", outcome.deleted},
                         {"failures", std::move(failures)},
                         {"message", fmt::format("Đã xóa {} repo trên GitHub", outcome.deleted)}});
        });
    };
}

http::Handler PublishExamSubmissionsGitHandler(Services& s) {
    return [&s](http::Request& req) {
        auto start = start_publish(s, req);
        if (auto* refused = std::get_if<http::Response>(&start)) return std::move(*refused);
        auto p = std::get<PublishStart>(std::move(start));
        // Claimed here and not in the job, so a second publish gets its 409 at once and never
        // takes a place in the pool.
        auto claimed = claim_room(s, p.room.id);
        if (auto* busy = std::get_if<http::Response>(&claimed)) return std::move(*busy);
        auto claim = std::get<std::shared_ptr<github::RoomPublishClaim>>(std::move(claimed));
        return on_outbound(s, [&s, p = std::move(p), claim] {
            auto outcome = github::publish_room(s.db, p.staff_id, p.conn, p.room, p.rows);
            // Released before the outcome is looked at, so the room is free again after a reported
            // failure as well as after a success.
            claim->release();
            if (auto* f = std::get_if<github::PublishFailure>(&outcome)) return publish_failure(*f);
            auto& done = std::get<github::RoomPublished>(outcome);
            return http::json(200, json::object{{"ok", true},
                                                {"url", done.url},
                                                {"gitPublishUrl", done.url},
                                                {"openUrl", done.url},
                                                {"gitRepoUrl", done.repo_url},
                                                {"githubLogin", done.login},
                                                {"warnings", text_list(done.warnings)},
                                                {"message", done.message}});
        });
    };
}

http::Handler PublishExamSubmissionsGitPerStudentHandler(Services& s) {
    return [&s](http::Request& req) {
        auto start = start_publish(s, req);
        if (auto* refused = std::get_if<http::Response>(&start)) return std::move(*refused);
        auto p = std::get<PublishStart>(std::move(start));
        // The claim is taken by room id alone, as in the whole-room publish, so the two kinds of
        // publish shut each other out.
        auto claimed = claim_room(s, p.room.id);
        if (auto* busy = std::get_if<http::Response>(&claimed)) return std::move(*busy);
        auto claim = std::get<std::shared_ptr<github::RoomPublishClaim>>(std::move(claimed));
        return on_outbound(s, [&s, p = std::move(p), claim] {
            auto outcome = github::publish_students(s.db, p.staff_id, p.conn, p.room, p.rows);
            claim->release();
            if (auto* f = std::get_if<github::PublishFailure>(&outcome)) return publish_failure(*f);
            auto& done = std::get<github::StudentsPublished>(outcome);
            json::array repos;
            for (const auto& r : done.repos)
                repos.push_back(json::object{{"studentRkId", r.student_rk_id},
                                             {"studentCode", r.student_code},
                                             {"fullName", r.full_name},
                                             {"url", r.url}});
            // front() needs at least one entry, so a StudentsPublished must hold one or more
            // repositories; the first is the one offered for opening.
            const std::string open_url = done.repos.front().url;
            return http::json(200, json::object{{"ok", true},
                                                {"published", done.repos.size()},
                                                {"studentRepos", std::move(repos)},
                                                {"openUrl", open_url},
                                                {"warnings", text_list(done.warnings)},
                                                {"message", done.message}});
        });
    };
}

http::Handler UpdateExamRoomGitSettingsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        if (!id) return http::error(400, "Invalid id");
        auto room = db::first<models::ExamRoom>(s.db, "id = ?", {*id});
        if (!room) return http::error(500, room.error().message);
        if (!*room) return http::error(404, "Không tìm thấy phòng thi");
        auto body = http::JsonBody::parse(req);
        // An unset value keeps what is stored. That differs from an empty text, which clears the
        // repository URL.
        std::optional<std::string> repo_url, branch;
        if (!body || !body->get("gitRepoUrl", repo_url) || !body->get("gitBranch", branch))
            return http::error(400, "Invalid body");
        auto& r = **room;
        if (repo_url) r.git_repo_url = std::string(trim_ascii_space(*repo_url));
        if (branch) r.git_branch = std::string(trim_ascii_space(*branch));
        // Comes after the trimming so that a branch of only spaces is trimmed to an empty text and
        // then becomes main. A stored branch that is already empty gets main too, even when the
        // body has no gitBranch.
        if (r.git_branch.empty()) r.git_branch = "main";
        // Both columns are written even if only one was sent, the other with the value loaded
        // above. git_publish_url is not written, only reported back.
        auto saved = db::update_columns(
            s.db, "exam_rooms", {{"git_repo_url", r.git_repo_url}, {"git_branch", r.git_branch}},
            "id = ?", {r.id});
        if (!saved) return http::error(500, saved.error().message);
        return http::json(200, json::object{{"gitRepoUrl", r.git_repo_url},
                                            {"gitBranch", r.git_branch},
                                            {"gitPublishUrl", r.git_publish_url}});
    };
}

}  // namespace tavrin::handlers
