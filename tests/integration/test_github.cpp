// GitHub connection, publishing and the repository registry, driven over
// HTTP against the real server and a loopback fake GitHub.
#include <gtest/gtest.h>

#include <zip.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "auth/jwt.hpp"
#include "db/record.hpp"
#include "models/classes.hpp"
#include "models/exams.hpp"
#include "models/github.hpp"
#include "support/fake_github.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/server_suite.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A ZIP archive at `path` holding the given entries.
void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& files) {
    // The ASSERT_ macros return only from this helper, so a failure here marks the test as failed
    // but the caller carries on, possibly with an archive that is missing or incomplete.
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, content] : files) {
        // The last argument of zip_source_buffer hands the buffer to libzip, which releases it
        // with free, so it has to come from malloc. The extra byte keeps the request above zero
        // for an empty file, where malloc(0) may return null.
        auto* copy = static_cast<char*>(malloc(content.size() + 1));
        memcpy(copy, content.data(), content.size());
        zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
    }
    // libzip reads the sources and writes the archive only on close, so the buffers above must
    // live until here and a write error shows up here, not when an entry is added.
    ASSERT_EQ(zip_close(z), 0);
}

// Returns the raw value, still percent-encoded, or an empty string when the key is absent.
// Searching with the delimiter in front keeps a longer key with the same ending from matching. For
// "h/p?a=1&state=xy" and "state", the match is at 7 and the value starts at 7 + 5 + 2 = 14. With
// no further '&', npos minus 14 still reaches past the end and substr cuts it to "xy".
std::string query_value(const std::string& url, const std::string& key) {
    auto at = url.find("&" + key + "=");
    if (at == std::string::npos) at = url.find("?" + key + "=");
    if (at == std::string::npos) return {};
    auto start = at + key.size() + 2;
    return url.substr(start, url.find('&', start) - start);
}

// Fixture for the GitHub tests. The fake GitHub, the database handle and the archive directory are
// static, so the tests share them and see what earlier ones left behind. They stay apart by using
// their own GitHub logins and student ids, which a new test must do too, since registry rows and
// fake repositories are looked up by login. The usual path is staff() or connected(), then room()
// and submit() to write rows directly, then an HTTP call, then checks on the answer, the fake and
// the database.
class GitHub : public ServerSuite<GitHub> {
  public:
    static ServerOptions options() {
        // The fake has to exist before the environment is filled in, because its address goes
        // there. It stands in for both the web site (OAuth pages) and the API.
        fake_ = std::make_unique<FakeGitHub>();
        ServerOptions o;
        o.env = {{"GITHUB_WEB_BASE_URL", fake_->base_url()},
                 {"GITHUB_API_BASE_URL", fake_->base_url()},
                 {"GITHUB_OAUTH_CLIENT_ID", "client-1"},
                 {"GITHUB_OAUTH_CLIENT_SECRET", "client-secret"}};
        return o;
    }
    static void prepare(ServerProcess& server) {
        // A connection of the tests' own to the server's database. Rooms, students and submissions
        // are inserted through it and stored state is read back, without going through the API.
        db_ = connect_database(server.db_name());
        files_ = make_temp_dir("gh-subs");
    }
    static void TearDownTestSuite() {
        // The base class is torn down first, while the fake and the database handle still exist.
        ServerSuite<GitHub>::TearDownTestSuite();
        db_.reset();
        fake_.reset();
        std::error_code ec;
        // The error_code overload does not throw, so a file that cannot be removed does not break
        // the teardown.
        fs::remove_all(files_, ec);
    }

  protected:
    // A staff member with a GitHub account `login` (token `gh-<login>`).
    struct Staff {
        Client api;
        // The token the fake hands out in exchange for the code. Tests also search pages, stored
        // rows and logs for it to prove that it does not leak.
        std::string login, gh_token;
        std::string token;  // the staff token, for other instances
    };
    // Creates the staff member and the matching account in the fake, but does not link them; the
    // server knows of no connection until connect() has run. The scope is comma-separated, the
    // form in which the status endpoint later reports it.
    Staff staff(const std::string& login, const std::string& scope = "repo,delete_repo") {
        Client c(server_->base_url());
        std::string token = make_staff_token(*db_, login + "@school.edu.vn");
        c.set_token(token);
        fake_->add_account("gh-" + login, login, scope);
        return {c, login, "gh-" + login, token};
    }
    // The popup flow: authorize address, then GitHub's redirect back.
    HttpResponse connect(Staff& s) {
        auto auth = s.api.get("/api/auth/github/authorize");
        EXPECT_EQ(auth.status, 200);
        std::string url(auth.json().at("authorizeUrl").as_string());
        std::string code = "code-" + s.login;
        // Ties the code to this account's token, so that the server's exchange of the code yields
        // it. The code follows from the login, for example "code-octo", which lets a test find its
        // own exchange among the recorded requests.
        fake_->add_code(code, s.gh_token);
        // A fresh client without a staff token, like a bare redirect: the state is what links the
        // callback to the staff member who asked for the authorize address.
        return Client(server_->base_url())
            .get("/api/auth/github/callback?code=" + code + "&state=" + query_value(url, "state"));
    }
    Staff connected(const std::string& login, const std::string& scope = "repo,delete_repo") {
        auto s = staff(login, scope);
        auto page = connect(s);
        // EXPECT rather than ASSERT, because googletest's fatal assertions work only in functions
        // returning void. If connecting fails, the test goes on and its later requests fail as
        // well.
        EXPECT_NE(page.body.find("Đã kết nối GitHub: @" + login), std::string::npos) << page.body;
        return s;
    }

    // The fake's repository lookup, answered as the fake would, whose first
    // call waits until the test releases it: a publish held in the middle.
    // The route owns what it shares, so it outlives the test's locals.
    struct HeldLookup {
        std::promise<void> arrived, release;
        // Must be declared after release, since members are initialised in declaration order and
        // this one takes its future. A promise gives out its future only once.
        std::shared_future<void> released = release.get_future().share();
        // Set by the first lookup. Without it a second lookup would fulfil arrived again, which
        // throws, and later publishes in the same test would wait as well.
        std::atomic<bool> once{false};
        std::string repo_url;
    };
    // Either publish mode of a room being published is turned away.
    static void expect_room_busy(const Client& asked, const std::string& base) {
        // Call this only while another publish of the room is held. Both modes are tried because
        // the room is taken as a whole, not per mode.
        for (const char* mode : {"publish-git", "publish-git-students"}) {
            auto busy = asked.post_json(base + mode, "");
            EXPECT_EQ(busy.status, 409) << mode << ": " << busy.body;
            EXPECT_EQ(busy.json().at("error"),
                      "Phòng thi đang được đẩy lên GitHub; vui lòng đợi lần đẩy trước xong rồi "
                      "thử lại")
                << mode;
        }
    }
    std::shared_ptr<HeldLookup> hold_repo_lookup(const std::string& owner,
                                                 const std::string& name) {
        auto gate = std::make_shared<HeldLookup>();
        gate->repo_url = fake_->base_url() + "/" + owner + "/" + name;
        // A plain pointer is enough for the handler, because the fake lives until the suite is
        // torn down. The gate is captured by shared pointer, as the route stays registered after
        // the test has returned.
        FakeGitHub* fake = fake_.get();
        fake_->http().on(
            "GET", "/repos/" + owner + "/" + name,
            [gate, fake, owner, name](const RecordedRequest&) {
                // exchange returns the old value, so exactly one caller sees false and waits, even
                // if two lookups come at once.
                if (!gate->once.exchange(true)) {
                    gate->arrived.set_value();
                    // The wait is bounded for the case where a test fails before releasing the
                    // gate. The destructor of a std::async future blocks until its request is
                    // finished, so an endless wait here would hang the whole run.
                    gate->released.wait_for(std::chrono::seconds(30));
                }
                // Looked up after the wait, so the answer reflects the fake's state at release.
                // The first publish gets 404 and creates the repository; a later one finds it.
                if (!fake->has_repo(owner, name))
                    return Reply{404, R"({"message":"Not Found"})", "application/json", {}};
                return Reply{
                    200,
                    json::serialize(json::object{
                        {"name", name}, {"html_url", gate->repo_url}, {"default_branch", "main"}}),
                    "application/json",
                    {}};
            });
        return gate;
    }

    std::uint64_t room(const std::string& name) {
        models::ExamRoom r;
        r.name = name;
        r.start_time = now();
        r.end_time = now() + std::chrono::hours(1);
        EXPECT_TRUE(db::insert(*db_, r));
        // The insert fills in the id of the record it is given, which is how the new room's id
        // gets here.
        return r.id;
    }
    // A student with a submission holding `files` (or no archive on disk).
    std::uint64_t submit(std::uint64_t room_id, std::int64_t rk, const std::string& code,
                         const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& files,
                         bool on_disk = true) {
        // An empty code leaves out the student row, so the submission belongs to a student the
        // database does not know. Its files are then published under the folder "sinh_vien".
        if (!code.empty()) {
            models::Student st;
            st.rk_id = rk;
            st.student_code = code;
            st.full_name = name;
            EXPECT_TRUE(db::insert(*db_, st));
        }
        // Room and student number form the file name, so room 7 and student 1001 give
        // "7_1001.zip". A second submission for the same pair would overwrite the first archive.
        fs::path path =
            fs::path(files_) / (std::to_string(room_id) + "_" + std::to_string(rk) + ".zip");
        // With on_disk false the row below still names this path, which is how a lost archive is
        // simulated.
        if (on_disk) write_zip(path, files);
        models::ExamSubmission sub;
        sub.exam_room_id = room_id;
        sub.student_rk_id = rk;
        sub.file_path = path.string();
        sub.file_name = "bai.zip";
        // The growing offset keeps submissions inserted within the same millisecond from sharing a
        // time, so their order by time is the order of the calls. Tests that index into results
        // rely on a fixed order.
        sub.created_at = round_ms(now()) + std::chrono::milliseconds(++clock_);
        EXPECT_TRUE(db::insert(*db_, sub));
        return sub.id;
    }
    models::ExamRoom load_room(std::uint64_t id) {
        // Both dereferences are unchecked, so the id has to belong to an existing room.
        return **db::first<models::ExamRoom>(*db_, "id = ?", {id});
    }
    std::vector<models::StaffGitHubRepo> registry(const std::string& owner) {
        // Ordered by id, so rows come in the order they were recorded and reg[1] is the second
        // repository published.
        return *db::find<models::StaffGitHubRepo>(*db_, "WHERE owner_login = ? ORDER BY id",
                                                  {owner});
    }

    static inline std::unique_ptr<FakeGitHub> fake_;
    static inline std::unique_ptr<db::Database> db_;
    static inline std::string files_;
    static inline int clock_ = 0;
};

TEST_F(GitHub, ConnectStatusAndDisconnect) {
    auto s = staff("octo");
    EXPECT_EQ(s.api.get("/api/auth/github/status").json(), json::parse(R"({"connected":false})"));

    auto auth = s.api.get("/api/auth/github/authorize");
    std::string url(auth.json().at("authorizeUrl").as_string());
    // The address is compared in its encoded form: the redirect address is percent-encoded and the
    // space between the two scopes becomes '+'. The state differs on each run, so only the part
    // before its value is checked.
    EXPECT_TRUE(url.starts_with(fake_->base_url() + "/login/oauth/authorize?client_id=client-1"
                                                    "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080"
                                                    "%2Fapi%2Fauth%2Fgithub%2Fcallback"
                                                    "&scope=repo+delete_repo&state="))
        << url;

    // connect() asks for an authorize address of its own; the one above was only inspected.
    auto page = connect(s);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    // This is matched as text, so it depends on the order of the keys as well as on their values.
    EXPECT_NE(page.body.find(R"("detail":"octo","ok":true,"type":"tavrin-github-connected")"),
              std::string::npos);
    EXPECT_EQ(page.body.find(s.gh_token), std::string::npos);

    // The code exchange carried the application's credentials as a form.
    bool exchanged = false;
    // The fake records the requests of the whole suite, so the exchange is picked out by this
    // test's own code.
    for (const auto& r : fake_->http().requests())
        if (r.path == "/login/oauth/access_token" &&
            r.body.find("code=code-octo") != std::string::npos) {
            exchanged = true;
            EXPECT_EQ(r.body,
                      "client_id=client-1&client_secret=client-secret&code=code-octo&redirect_uri="
                      "http%3A%2F%2F127.0.0.1%3A8080%2Fapi%2Fauth%2Fgithub%2Fcallback");
            EXPECT_EQ(r.header("Accept"), "application/json");
        }
    EXPECT_TRUE(exchanged);

    auto status = s.api.get("/api/auth/github/status");
    auto st = status.json().as_object();
    EXPECT_EQ(st.at("connected"), true);
    EXPECT_EQ(st.at("githubLogin"), "octo");
    EXPECT_EQ(st.at("scope"), "repo,delete_repo");
    EXPECT_EQ(st.at("canDeleteRepos"), true);
    EXPECT_TRUE(st.contains("connectedAt"));
    EXPECT_EQ(status.body.find(s.gh_token), std::string::npos);
    // The column must not contain the token in plain form, since it is meant to hold it
    // enciphered.
    auto stored = **db::first<models::StaffGitHubAuth>(*db_, "github_login = ?", {"octo"});
    EXPECT_EQ(stored.access_token_enc.find(s.gh_token), std::string::npos);

    // The token shows nowhere the server writes.
    EXPECT_EQ(server_->stderr_text().find(s.gh_token), std::string::npos);
    EXPECT_EQ(server_->stdout_text().find(s.gh_token), std::string::npos);

    EXPECT_EQ(s.api.del("/api/auth/github").json(), json::parse(R"({"ok":true})"));
    // The whole object is compared, so a login or scope left over after disconnecting would fail
    // here.
    EXPECT_EQ(s.api.get("/api/auth/github/status").json(), json::parse(R"({"connected":false})"));
}

TEST_F(GitHub, CallbackFailuresShowTheirText) {
    auto s = staff("failing");
    auto auth = s.api.get("/api/auth/github/authorize");
    const std::string state =
        query_value(std::string(auth.json().at("authorizeUrl").as_string()), "state");
    // The code is a valid one, so the cases that use it can fail only because of their state.
    fake_->add_code("good-code", s.gh_token);
    // A state of another secret, and an expired one, made like the server's.
    const auto t = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // The times are valid here, so only the signature is wrong. The expired state below is the
    // reverse: signed with the server's secret and spanning the same 900 seconds, but ended one
    // second ago.
    const std::string foreign =
        *auth::SignHS256({{"staffId", 1}, {"exp", t + 900}, {"iat", t}}, "another-secret");
    const std::string expired =
        *auth::SignHS256({{"staffId", 1}, {"exp", t - 1}, {"iat", t - 901}}, kTestJwtSecret);
    struct Case {
        std::string query, shown, detail;
    } cases[] = {
        {"error=access_denied", "Lỗi: GitHub từ chối: access_denied",
         "GitHub từ chối: access_denied"},
        {"error=%3Cimg+src%3Dx%3E", "Lỗi: GitHub từ chối: &lt;img src=x&gt;",
         "GitHub từ chối: \\u003cimg src=x\\u003e"},
        {"code=good-code", "Lỗi: Thiếu mã xác thực từ GitHub", "Thiếu mã xác thực từ GitHub"},
        {"code=good-code&state=" + foreign, "Lỗi: Phiên OAuth hết hạn — thử kết nối lại",
         "Phiên OAuth hết hạn — thử kết nối lại"},
        {"code=good-code&state=" + expired, "Lỗi: Phiên OAuth hết hạn — thử kết nối lại",
         "Phiên OAuth hết hạn — thử kết nối lại"},
        {"code=unknown&state=" + state, "Lỗi: The code passed is incorrect or expired.",
         "The code passed is incorrect or expired."},
    };
    for (const auto& c : cases) {
        auto page = Client(server_->base_url()).get("/api/auth/github/callback?" + c.query);
        // A failed callback still answers 200: the outcome is carried by the text and by
        // "ok":false, not by the status.
        EXPECT_EQ(page.status, 200) << c.query;
        EXPECT_NE(page.body.find("<p>" + c.shown + "</p>"), std::string::npos) << page.body;
        EXPECT_NE(page.body.find("\"detail\":\"" + c.detail + "\",\"ok\":false"), std::string::npos)
            << page.body;
        EXPECT_EQ(page.body.find("<img"), std::string::npos);
    }
    EXPECT_EQ(s.api.get("/api/auth/github/status").json(), json::parse(R"({"connected":false})"));
}

TEST_F(GitHub, RoomModePublishesReusesAndRecreates) {
    auto s = connected("teacher1");
    auto id = room("Kiểm tra giữa kỳ");
    submit(id, 1001, "SV001", "An", {{"main.c", "int main(){}"}, {"src/a.h", "a1"}});
    submit(id, 1002, "SV002", "Bình", {{"main.c", "b"}});
    submit(id, 1003, "", "", {{"x.txt", "x"}});  // unknown student

    const std::string path = "/api/exam-rooms/" + std::to_string(id) + "/submissions/publish-git";
    auto first = s.api.post_json(path, "");
    ASSERT_EQ(first.status, 200) << first.body;
    // The repository name comes from the room's name in lower case, with spaces turned into '-'
    // and accented letters dropped, not replaced by plain ones: "Kiểm" gives "kim", "giữa" gives
    // "gia" and "kỳ" gives "k".
    const std::string repo_url = fake_->base_url() + "/teacher1/kim-tra-gia-k";
    const std::string page = repo_url + "/tree/main";
    auto body = first.json().as_object();
    EXPECT_EQ(body.at("url"), page.c_str());
    EXPECT_EQ(body.at("gitPublishUrl"), page.c_str());
    EXPECT_EQ(body.at("openUrl"), page.c_str());
    EXPECT_EQ(body.at("gitRepoUrl"), repo_url.c_str());
    EXPECT_EQ(body.at("githubLogin"), "teacher1");
    EXPECT_TRUE(body.at("warnings").is_null());
    EXPECT_EQ(body.at("message"), "Đã đẩy 3 bài lên GitHub — mỗi sinh viên một folder.");
    EXPECT_EQ(fake_->is_private("teacher1", "kim-tra-gia-k"), true);
    // Folders are named by student code and full name and, unlike the repository name, keep their
    // accents. README.md comes from the creation of the repository, which is also its first
    // commit.
    EXPECT_EQ(fake_->files("teacher1", "kim-tra-gia-k"),
              (std::map<std::string, std::string>{{"README.md", "# kim-tra-gia-k\n"},
                                                  {"SV001_An/main.c", "int main(){}"},
                                                  {"SV001_An/src/a.h", "a1"},
                                                  {"SV002_Bình/main.c", "b"},
                                                  {"sinh_vien/x.txt", "x"}}));
    auto stored = load_room(id);
    EXPECT_EQ(stored.git_repo_url, repo_url);
    EXPECT_EQ(stored.git_branch, "main");
    EXPECT_EQ(stored.git_publish_url, page);
    auto reg = registry("teacher1");
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].publish_mode, "room");
    EXPECT_EQ(reg[0].student_label, "Kiểm tra giữa kỳ");
    EXPECT_EQ(reg[0].exam_room_id, id);
    EXPECT_FALSE(reg[0].submission_id);

    // Second publish: the same repository, one more commit, old files kept.
    submit(id, 1004, "SV004", "Dũng", {{"d.txt", "d"}});
    ASSERT_EQ(s.api.post_json(path, "").status, 200);
    // Three commits: the one that created the repository and one for each publish. The files grow
    // from five to six, because the new student's file is added to what is already there.
    EXPECT_EQ(fake_->history("teacher1", "kim-tra-gia-k").size(), 3u);
    EXPECT_EQ(fake_->files("teacher1", "kim-tra-gia-k").size(), 6u);
    EXPECT_EQ(registry("teacher1").size(), 1u);

    // Deleted on GitHub: the stale address is cleared and the repository made again.
    fake_->remove_repo("teacher1", "kim-tra-gia-k");
    auto again = s.api.post_json(path, "");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json().at("gitRepoUrl"), repo_url.c_str());
    // Two commits, the creation and this publish, prove that the history started afresh.
    EXPECT_EQ(fake_->history("teacher1", "kim-tra-gia-k").size(), 2u);
}

TEST_F(GitHub, RoomModeSkipsAForeignRepositoryOfTheSameName) {
    auto s = connected("teacher2");
    auto id = room("Lập trình C");
    // This repository has the very name the room would get, but no registry row and no address in
    // the room. The publish must therefore leave it alone and take the name with "-exam-" and the
    // room's id added.
    fake_->add_repo("teacher2", "lp-trnh-c", "my own");
    submit(id, 2001, "SV1", "A", {{"a.c", "a"}});
    auto r =
        s.api.post_json("/api/exam-rooms/" + std::to_string(id) + "/submissions/publish-git", "");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("gitRepoUrl"),
              (fake_->base_url() + "/teacher2/lp-trnh-c-exam-" + std::to_string(id)).c_str());
    EXPECT_EQ(fake_->files("teacher2", "lp-trnh-c").size(), 1u);  // untouched
}

TEST_F(GitHub, PerStudentModeWithAMissingArchive) {
    auto s = connected("teacher3");
    auto id = room("Giữa kỳ");
    submit(id, 3001, "SV31", "Chi", {{"a.c", "a"}, {"b/b.c", "b"}});
    // The row exists but its archive does not. This one student causes both warnings below, one
    // for the unreadable file and one for having nothing to push, while the other two are still
    // published.
    submit(id, 3002, "SV32", "Dao", {{"c.c", "c"}}, /*on_disk=*/false);
    auto third = submit(id, 3003, "SV33", "Em", {{"e.c", "e"}});

    auto r = s.api.post_json(
        "/api/exam-rooms/" + std::to_string(id) + "/submissions/publish-git-students", "");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.json().as_object();
    EXPECT_EQ(body.at("published"), 2);
    EXPECT_EQ(
        body.at("warnings"),
        json::parse(R"(["bài SV 3002: không tìm thấy file","SV32_Dao: không có file để đẩy"])"));
    EXPECT_EQ(body.at("message"), "Đã tạo 2 repo GitHub — mỗi sinh viên một repo. (2 cảnh báo)");
    const std::string first_page = fake_->base_url() + "/teacher3/sv31-chi/tree/main";
    EXPECT_EQ(body.at("openUrl"), first_page.c_str());
    // Index 1 is the third submission, because the skipped student has no entry in the list.
    EXPECT_EQ(body.at("studentRepos").as_array()[1],
              json::parse(R"({"studentRkId":3003,"studentCode":"SV33","fullName":"Em","url":")" +
                          fake_->base_url() + "/teacher3/sv33-em/tree/main\"}"));
    EXPECT_EQ(fake_->files("teacher3", "sv31-chi").count("b/b.c"), 1u);
    // The history is newest first, so front() is the publish commit and not the one that created
    // the repository.
    EXPECT_EQ(fake_->history("teacher3", "sv33-em").front(), "Tavrin: bài nộp SV33_Em — Giữa kỳ");
    auto sub = **db::first<models::ExamSubmission>(*db_, "id = ?", {third});
    EXPECT_EQ(sub.git_repo_url, fake_->base_url() + "/teacher3/sv33-em");
    auto reg = registry("teacher3");
    ASSERT_EQ(reg.size(), 2u);
    EXPECT_EQ(reg[1].publish_mode, "student");
    EXPECT_EQ(reg[1].student_label, "SV33_Em");
    EXPECT_EQ(reg[1].submission_id, third);
}

// A transient failure to read the branch tip ends the publish before any
// blob is sent; the repository's history is never replaced.
TEST_F(GitHub, AnUnreadableBranchTipEndsThePublish) {
    auto s = connected("tipfail");
    auto id = room("Tip");
    submit(id, 8001, "SV80", "A", {{"a.txt", "a"}});
    const std::string path = "/api/exam-rooms/" + std::to_string(id) + "/submissions/publish-git";
    // The first publish has to succeed, so that there is a branch whose tip the second one must
    // read.
    ASSERT_EQ(s.api.post_json(path, "").status, 200);
    // The route names this test's own login and repository, so it can stay in place without
    // touching other tests.
    fake_->http().on("GET", "/repos/tipfail/tip/git/ref/heads/main",
                     Reply{503, R"({"message":"Service Unavailable"})", "application/json", {}});
    // Forgets the requests of the first publish, whose POSTs would otherwise trip the loop below.
    fake_->http().clear();
    auto r = s.api.post_json(path, "");
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.json().at("error"), "Đẩy Git thất bại: Service Unavailable");
    for (const auto& req : fake_->http().requests())
        EXPECT_NE(req.method, "POST") << "sent after a failed tip read: " << req.target;
    EXPECT_EQ(fake_->history("tipfail", "tip").size(), 2u);
}

// Two publishes of one room at once: the second is turned away with 409
// while the first runs, whatever its mode, and the room is free after it.
TEST_F(GitHub, TwoPublishesOfOneRoomRunOneAtATime) {
    auto s = connected("serial");
    auto id = room("Song song");
    submit(id, 8101, "SV81", "A", {{"a.txt", "a"}});
    // The gate has to be in place before the publish starts, or the lookup would pass unheld.
    auto gate = hold_repo_lookup("serial", "song-song");
    const std::string base = "/api/exam-rooms/" + std::to_string(id) + "/submissions/";
    auto first =
        std::async(std::launch::async, [&] { return s.api.post_json(base + "publish-git", ""); });
    // Once the lookup has arrived, the first publish is known to be under way, so the refusals
    // below do not depend on timing.
    ASSERT_EQ(gate->arrived.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    expect_room_busy(s.api, base);
    gate->release.set_value();
    auto done = first.get();
    ASSERT_EQ(done.status, 200) << done.body;
    EXPECT_EQ(done.json().at("gitRepoUrl"), gate->repo_url.c_str());
    auto again = s.api.post_json(base + "publish-git", "");
    EXPECT_EQ(again.status, 200) << again.body;
    // Creation, the held publish and the one after it make three commits; the refused requests
    // added none.
    EXPECT_EQ(fake_->history("serial", "song-song").size(), 3u);
}

// The same across instances: a publish running on one holds the room on
// another server sharing the database.
TEST_F(GitHub, APublishOnOneInstanceHoldsTheRoomOnAnother) {
    ServerOptions o;
    o.env = {{"GITHUB_WEB_BASE_URL", fake_->base_url()},
             {"GITHUB_API_BASE_URL", fake_->base_url()},
             {"GITHUB_OAUTH_CLIENT_ID", "client-1"},
             {"GITHUB_OAUTH_CLIENT_SECRET", "client-secret"}};
    // Sharing the database is the point of the test: the two servers are separate processes, so a
    // lock kept in the memory of one could not stop the other.
    o.db_name = server_->db_name();
    ServerProcess other(o);
    auto s = connected("twohosts");
    Client elsewhere(other.base_url());
    elsewhere.set_token(s.token);
    auto id = room("Hai may");
    submit(id, 8201, "SV82", "A", {{"a.txt", "a"}});
    auto gate = hold_repo_lookup("twohosts", "hai-may");
    const std::string base = "/api/exam-rooms/" + std::to_string(id) + "/submissions/";
    auto first =
        std::async(std::launch::async, [&] { return s.api.post_json(base + "publish-git", ""); });
    ASSERT_EQ(gate->arrived.get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    expect_room_busy(elsewhere, base);
    gate->release.set_value();
    auto done = first.get();
    ASSERT_EQ(done.status, 200) << done.body;
    auto again = elsewhere.post_json(base + "publish-git", "");
    EXPECT_EQ(again.status, 200) << again.body;
    // Both instances wrote to the same repository: its creation plus one publish from each makes
    // three commits.
    EXPECT_EQ(fake_->history("twohosts", "hai-may").size(), 3u);
}

TEST_F(GitHub, PublishRefusals) {
    auto never = staff("never");
    auto id = room("R");
    const std::string path = "/api/exam-rooms/" + std::to_string(id) + "/submissions/publish-git";
    // The room has no submissions yet, but the answer is the missing connection and not "Chưa có
    // bài nộp", so the connection is checked before the submissions.
    auto r = never.api.post_json(path, "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), json::parse(R"({"error":"Chưa kết nối GitHub. Vào Tài khoản của tôi → )"
                                    R"(Kết nối GitHub.","needsGitHubOAuth":true})"));

    auto s = connected("teacher4");
    struct Case {
        std::string path;
        int status;
        std::string error;
    } cases[] = {
        {"/api/exam-rooms/x/submissions/publish-git", 400, "Invalid id"},
        {"/api/exam-rooms/999999/submissions/publish-git-students", 404,
         "Không tìm thấy phòng thi"},
        {path, 400, "Chưa có bài nộp"},
    };
    for (const auto& c : cases) {
        auto a = s.api.post_json(c.path, "");
        EXPECT_EQ(a.status, c.status) << c.path;
        EXPECT_EQ(a.json().at("error"), c.error.c_str()) << c.path;
    }
    // The archive is readable, but its entries are git metadata and macOS leftovers. Both are
    // dropped and nothing remains to push.
    submit(id, 4001, "SV41", "X", {{".git/config", "x"}, {"__MACOSX/._a", "y"}});
    auto empty = s.api.post_json(path, "");
    EXPECT_EQ(empty.status, 500);
    EXPECT_EQ(empty.json().at("error"), "không có file bài nộp hợp lệ để đẩy");

    // A stored token that no longer deciphers.
    (void)db_->exec("UPDATE staff_github_auth SET access_token_enc = 'AAAA' WHERE github_login = ?",
                    {"teacher4"});
    // The connection row is still there, so this is a 500 and not the 401 that asks the staff
    // member to connect.
    auto unreadable = s.api.post_json(path, "");
    EXPECT_EQ(unreadable.status, 500);
    EXPECT_EQ(unreadable.json().at("error"), "Không đọc được token GitHub");
}

TEST_F(GitHub, GitSettings) {
    auto s = staff("settings");
    auto id = room("S");
    const std::string path = "/api/exam-rooms/" + std::to_string(id) + "/git-settings";
    // Both values are trimmed. The branch is blank after that and falls back to "main".
    auto r = s.api.patch_json(path, R"({"gitRepoUrl":"  https://x/o/r ","gitBranch":"   "})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(
        r.json(),
        json::parse(R"({"gitRepoUrl":"https://x/o/r","gitBranch":"main","gitPublishUrl":""})"));
    EXPECT_EQ(s.api.patch_json(path, R"({"gitBranch":" dev "})").json().at("gitBranch"), "dev");
    // The patch above named only the branch, so the address saved before it must have survived.
    EXPECT_EQ(load_room(id).git_repo_url, "https://x/o/r");
    EXPECT_EQ(s.api.patch_json(path, R"({"gitBranch":5})").status, 400);
    EXPECT_EQ(s.api.patch_json("/api/exam-rooms/999999/git-settings", "{}").status, 404);
}

TEST_F(GitHub, ListingMarksWhatThisSystemPublished) {
    auto s = connected("lister");
    auto id = room("Cuối kỳ");
    submit(id, 5001, "SV51", "L", {{"a", "a"}});
    ASSERT_EQ(
        s.api.post_json("/api/exam-rooms/" + std::to_string(id) + "/submissions/publish-git", "")
            .status,
        200);
    // The last argument gives this account access to a repository that another owner holds.
    fake_->add_repo("acme-org", "shared", "Org stuff", "lister");
    // There is no registry row for this one. It is recognised by its description alone, so it
    // counts as published here but has no publishMode.
    fake_->add_repo("lister", "lost-row", "Bài nộp phòng thi — Tavrin");
    fake_->add_repo("lister", "hobby", "cats");

    auto r = s.api.get("/api/auth/github/repos");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = r.json().as_object();
    // The published repository and the three added above.
    EXPECT_EQ(body.at("total"), 4);
    EXPECT_EQ(body.at("githubLogin"), "lister");
    // Keyed by "owner/name", so the checks do not depend on the order of the listing.
    std::map<std::string, json::object> by_key;
    for (auto& item : body.at("data").as_array())
        by_key[std::string(item.at("key").as_string())] = item.as_object();
    auto& published = by_key.at("lister/cui-k");
    EXPECT_EQ(published.at("fromTavrin"), true);
    EXPECT_EQ(published.at("publishMode"), "room");
    EXPECT_EQ(published.at("examRoomId"), id);
    EXPECT_EQ(published.at("examRoomName"), "Cuối kỳ");
    EXPECT_EQ(published.at("private"), true);
    EXPECT_EQ(by_key.at("acme-org/shared").at("ownerLogin"), "acme-org");
    EXPECT_EQ(by_key.at("acme-org/shared").at("fromTavrin"), false);
    EXPECT_EQ(by_key.at("lister/lost-row").at("fromTavrin"), true);
    EXPECT_FALSE(by_key.at("lister/lost-row").contains("publishMode"));
    EXPECT_EQ(by_key.at("lister/hobby").at("fromTavrin"), false);
    EXPECT_EQ(by_key.at("lister/hobby").at("updatedAt"), "2026-01-01T00:00:00Z");

    EXPECT_EQ(staff("nobody").api.get("/api/auth/github/repos").status, 401);
}

TEST_F(GitHub, BulkDelete) {
    auto s = connected("deleter");
    auto id = room("Xóa");
    submit(id, 6001, "SV61", "M", {{"a", "a"}});
    const std::string publish =
        "/api/exam-rooms/" + std::to_string(id) + "/submissions/publish-git";
    ASSERT_EQ(s.api.post_json(publish, "").status, 200);
    fake_->add_repo("deleter", "a");
    fake_->add_repo("deleter", "keep");

    // "b" has no owner and "deleter/" has no name. Both are dropped without a failure entry, so
    // one repository is deleted and failures stays null.
    auto by_text = s.api.post_json("/api/auth/github/repos/bulk-delete",
                                   R"({"repos":["deleter/a","b","deleter/"]})");
    ASSERT_EQ(by_text.status, 200) << by_text.body;
    EXPECT_EQ(by_text.json(), json::parse(R"({"ok":true,"deleted":1,"failures":null,)"
                                          R"("message":"Đã xóa 1 repo trên GitHub"})"));
    EXPECT_FALSE(fake_->has_repo("deleter", "a"));
    EXPECT_TRUE(fake_->has_repo("deleter", "keep"));

    // By registry ids: another staff member's ids find nothing.
    auto other = connected("other-staff");
    auto reg = registry("deleter");
    ASSERT_EQ(reg.size(), 1u);
    const std::string ids = R"({"repos":[],"ids":[)" + std::to_string(reg[0].id) + "]}";
    // This must run before the owner's own request, which removes the registry row. The id belongs
    // to someone else and is ignored, so the selection ends up empty.
    EXPECT_EQ(other.api.post_json("/api/auth/github/repos/bulk-delete", ids).json().at("error"),
              "Chọn ít nhất một repo");
    auto by_id = s.api.post_json("/api/auth/github/repos/bulk-delete", ids);
    EXPECT_EQ(by_id.json().at("deleted"), 1);
    EXPECT_FALSE(fake_->has_repo("deleter", "xa"));
    EXPECT_TRUE(registry("deleter").empty());
    // Deleting through a recorded row also clears the addresses of its room, so the next publish
    // starts without a stale one.
    auto cleared = load_room(id);
    EXPECT_EQ(cleared.git_repo_url, "");
    EXPECT_EQ(cleared.git_publish_url, "");
    // The next publish makes the repository again.
    ASSERT_EQ(s.api.post_json(publish, "").status, 200);
    EXPECT_TRUE(fake_->has_repo("deleter", "xa"));

    // A refusal of GitHub is a failure entry; the answer is still 200.
    auto refused =
        other.api.post_json("/api/auth/github/repos/bulk-delete", R"({"repos":["deleter/keep"]})");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.json().at("ok"), false);
    EXPECT_EQ(refused.json().at("failures"),
              json::parse(R"(["keep: Must have admin rights to Repository. — token thiếu quyền )"
                          R"(delete_repo; ngắt kết nối rồi kết nối lại GitHub"])"));
    EXPECT_TRUE(fake_->has_repo("deleter", "keep"));

    // Without delete_repo the refusal comes before the body is read.
    auto weak = connected("weak-scope", "repo");
    auto r = weak.api.post_json("/api/auth/github/repos/bulk-delete", "not json");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json().at("error"),
              "Token GitHub chưa có quyền xóa repo (delete_repo). Ngắt kết nối rồi bấm Kết nối "
              "lại GitHub.");
    // With the scope present the same body is read and rejected as malformed, which shows that the
    // 403 above came from the scope.
    EXPECT_EQ(s.api.post_json("/api/auth/github/repos/bulk-delete", "not json").status, 400);
}

// Deleting a repository that the caller never recorded clears nobody's
// addresses: not a room of another staff member that names it, nor one whose
// address merely begins like it.
TEST_F(GitHub, BulkDeleteLeavesAddressesItDidNotRecord) {
    auto s = connected("sharer");
    fake_->add_repo("sharer", "shared");
    const std::string url = fake_->base_url() + "/sharer/shared";
    auto theirs = room("Của người khác");
    auto longer = room("Tên dài hơn");
    // The addresses are written straight into the rooms, so no registry row links them to the
    // caller. The second one, ending in "-2", would be caught by a clean-up that compared only the
    // beginning of the address.
    for (auto [id, address] : {std::pair{theirs, url}, std::pair{longer, url + "-2"}})
        ASSERT_TRUE(
            db_->exec("UPDATE exam_rooms SET git_repo_url = ?, git_publish_url = ? "
                      "WHERE id = ?",
                      {address, address + "/tree/main", id}));
    auto r =
        s.api.post_json("/api/auth/github/repos/bulk-delete", R"({"repos":["sharer/shared"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json().at("deleted"), 1);
    EXPECT_FALSE(fake_->has_repo("sharer", "shared"));
    EXPECT_EQ(load_room(theirs).git_repo_url, url);
    EXPECT_EQ(load_room(theirs).git_publish_url, url + "/tree/main");
    EXPECT_EQ(load_room(longer).git_repo_url, url + "-2");
}

TEST_F(GitHub, ThrottledLargeRoomPublishesCompletely) {
    auto s = connected("bulk");
    auto id = room("Lớn");
    // Three files for each of 300 students make 900 blobs to send. The content of main.c differs
    // per student, so a file that lands in the wrong folder can be noticed.
    for (int i = 0; i < 300; ++i)
        submit(id, 700000 + i, "S" + std::to_string(i), "N",
               {{"main.c", "m" + std::to_string(i)}, {"lib/x.h", "x"}, {"README.txt", "r"}});
    fake_->throttle_blobs_every(150);
    auto r =
        s.api.post_json("/api/exam-rooms/" + std::to_string(id) + "/submissions/publish-git", "");
    // Switched off before the first assertion that can leave the test, because the fake is shared
    // and would go on throttling later tests.
    fake_->throttle_blobs_every(0);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.json().at("warnings").is_null());
    // Proves that throttling really happened; otherwise the complete result below would say
    // nothing about recovering from it.
    EXPECT_GT(fake_->throttled(), 0);
    auto files = fake_->files("bulk", "ln");
    // 900 student files and the README.md from the creation of the repository. The students'
    // README.txt files sit in their own folders and do not clash with it.
    EXPECT_EQ(files.size(), 900u + 1u);
    EXPECT_EQ(files["S299_N/main.c"], "m299");
}

}  // namespace
