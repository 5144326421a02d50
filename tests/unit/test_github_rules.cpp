// Pure rules of the GitHub module: names, addresses, candidates, scope, the
// OAuth state token, the popup page and the throttling wait.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth/jwt.hpp"
#include "auth/token.hpp"
#include "github/names.hpp"
#include "github/oauth.hpp"
#include "github/registry.hpp"
#include "github/transport.hpp"
#include "unit/fixtures/scoped_env.hpp"

namespace tavrin::github {
namespace {

using test::ScopedEnv;
namespace json = boost::json;

// Normalising works by dropping, not transliterating: a Vietnamese letter with a diacritic
// disappears, so "cuối" becomes "cui" and "Đề" leaves nothing, which falls back to "exam-repo".
// Spaces and underscores turn into hyphens, runs of them collapse into one, and hyphens or dots at
// the ends are trimmed. A dot inside the name stays, while other punctuation such as "!@#" goes.
TEST(GitHubNames, RepoNameForm) {
    // 89 letters put the hyphen of "-bbbb" at position 90, the last character that the cut keeps.
    const std::string long_name(89, 'a');
    struct Case {
        std::string in, want;
    } cases[] = {
        {"Thi cuối kỳ 2024_Lớp A", "thi-cui-k-2024-lp-a"},
        {"   ", "exam-repo"},
        {"Đề", "exam-repo"},
        {"--a__b..", "a-b"},
        {"a - - b", "a-b"},
        {"A.B!@#c", "a.bc"},
        {long_name + "-bbbb", long_name},  // cut at 90, then "-" trimmed
        {std::string(120, 'x'), std::string(90, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(trimGitHubRepoName(c.in), c.want) << c.in;
}

// A full address, one without a scheme and a bare "o/r" all give the same pair. Surrounding
// spaces, a final slash, a ".git" ending and path segments after the name, such as "/tree/main/x",
// are discarded.
TEST(GitHubNames, ParseRepoAddress) {
    const std::string web = "https://github.com";
    struct Case {
        std::string in, owner, name;
    } ok[] = {
        {"https://github.com/o/r", "o", "r"},
        {"http://github.com/o/r.git", "o", "r"},
        {"github.com/o/r/", "o", "r"},
        {"  https://github.com/o/r/tree/main/x  ", "o", "r"},
        {"o/r", "o", "r"},
    };
    for (const auto& c : ok) {
        auto r = parseGitHubRepo(c.in, web);
        // Asserted, not expected, because the next lines dereference the result.
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(r->owner, c.owner) << c.in;
        EXPECT_EQ(r->name, c.name) << c.in;
    }
    // Each of these yields fewer than two path segments; "/o/" has slashes on both sides but still
    // only an owner.
    for (std::string bad : {"o", "", "https://github.com/o", "/o/"}) {
        auto r = parseGitHubRepo(bad, web);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "URL GitHub không hợp lệ (vd: https://github.com/org/repo)");
    }
    // The web host is a setting: an Enterprise or loopback host reads the same.
    auto r = parseGitHubRepo("http://127.0.0.1:9/o/r", "http://127.0.0.1:9");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->owner + "/" + r->name, "o/r");
}

TEST(GitHubNames, NameTakenAndScope) {
    // GitHub's answer arrives inside a longer message, so the rule has to recognise it within
    // surrounding text rather than by equality.
    EXPECT_TRUE(
        isGitHubRepoNameTaken("tạo repo thất bại: {\"message\":\"Repository creation "
                              "failed.\",\"errors\":[{\"code\":\"custom\",\"field\":\"name\"}]}"));
    EXPECT_TRUE(isGitHubRepoNameTaken("Name already exists on this account"));
    // The code "custom" alone does not mean a taken name. Treating it so would make a quota
    // refusal look like something another name could cure.
    EXPECT_FALSE(isGitHubRepoNameTaken("{\"code\":\"custom\"} quota"));
    EXPECT_FALSE(isGitHubRepoNameTaken("Bad credentials"));

    // The scope list may be separated by commas or spaces and in any letter case, but an entry
    // must match whole: "delete_repos" contains "delete_repo" and still does not count.
    struct Case {
        const char* scope;
        bool allows;
    } cases[] = {{"repo,delete_repo", true}, {"REPO DELETE_REPO", true},
                 {" delete_repo ", true},    {"repo", false},
                 {"delete_repos", false},    {"", false}};
    for (const auto& c : cases) EXPECT_EQ(githubScopeAllowsDelete(c.scope), c.allows) << c.scope;
}

// Both candidate lists start with the plain base name and go on to forms carrying ids, then to
// numbered ones, so a caller trying them in order gets the shortest free name.
TEST(GitHubNames, RoomAndStudentCandidates) {
    EXPECT_EQ(examGitRepoBaseName("Kiểm tra giữa kỳ", 12), "kim-tra-gia-k");
    // Both words vanish and only the separator is left, which is trimmed, so the fallback applies
    // here too. The id passed in does not become part of the base name.
    EXPECT_EQ(examGitRepoBaseName("Đề Đề", 3), "exam-repo");
    EXPECT_EQ(examGitRepoBaseName("A_ B_ C", 3), "a-b-c");

    auto room = examGitRepoNameCandidates("kim-tra-gia-k", 12);
    // Four fixed forms are followed by the suffixes -2 to -20, which makes 19 more.
    ASSERT_EQ(room.size(), 4u + 19u);
    EXPECT_EQ(room[0], "kim-tra-gia-k");
    EXPECT_EQ(room[1], "kim-tra-gia-k-exam-12");
    EXPECT_EQ(room[2], "kim-tra-gia-k-12");
    EXPECT_EQ(room[3], "exam-12");
    EXPECT_EQ(room[4], "kim-tra-gia-k-exam-12-2");
    EXPECT_EQ(room.back(), "kim-tra-gia-k-exam-12-20");
    // Repeats are dropped, keeping the first.
    auto dup = examGitRepoNameCandidates("exam", 7);
    EXPECT_EQ(std::count(dup.begin(), dup.end(), "exam-7"), 1);

    auto student = studentGitRepoNameCandidates("SV001_Nguyễn Văn An", 12, 555);
    // Guards the four indexed reads below; the exact length is left open because dropped repeats
    // can shorten the list.
    ASSERT_GE(student.size(), 4u);
    EXPECT_EQ(student[0], "sv001-nguyn-vn-an");
    EXPECT_EQ(student[1], "sv001-nguyn-vn-an-exam-12");
    EXPECT_EQ(student[2], "sv001-nguyn-vn-an-555");
    EXPECT_EQ(student[3], "exam-12-555");
    // The numbered tail differs from the room's: it hangs on the plain base, without the exam id,
    // and ends at 10 instead of 20.
    EXPECT_EQ(student.back(), "sv001-nguyn-vn-an-10");
}

TEST(GitHubOAuth, AuthorizeAddressKeepsKeyOrderAndEscapes) {
    // Both trailing slashes must go before the path is joined on, or the address would contain
    // "//login".
    ScopedEnv web("GITHUB_WEB_BASE_URL", "https://gh.example//");
    // The redirect address has a query of its own. Unless its "&" is escaped, "y=2" would be read
    // as a parameter of the authorize address.
    OAuthConfig c{"id 1", "secret", "https://app.example/cb?x=1&y=2"};
    EXPECT_EQ(authorize_url(c, "a.b_c-d"),
              "https://gh.example/login/oauth/authorize?client_id=id+1"
              "&redirect_uri=https%3A%2F%2Fapp.example%2Fcb%3Fx%3D1%26y%3D2"
              "&scope=repo+delete_repo&state=a.b_c-d");
}

// The id is trimmed of spaces, and a missing secret alone is enough for the error, which names
// both variables. The redirect address is optional and has a loopback default.
TEST(GitHubOAuth, ConfigNeedsIdAndSecret) {
    ScopedEnv id("GITHUB_OAUTH_CLIENT_ID", " cid ");
    ScopedEnv secret("GITHUB_OAUTH_CLIENT_SECRET", std::nullopt);
    ScopedEnv redirect("GITHUB_OAUTH_REDIRECT_URI", std::nullopt);
    auto missing = githubOAuthConfig();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "Server chưa cấu hình GITHUB_OAUTH_CLIENT_ID / GITHUB_OAUTH_CLIENT_SECRET");
    // The second call sees this new value, so the settings are read from the environment on each
    // call and not kept from the first.
    ScopedEnv secret2("GITHUB_OAUTH_CLIENT_SECRET", "s");
    auto c = githubOAuthConfig();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->client_id, "cid");
    EXPECT_EQ(c->redirect_uri, "http://127.0.0.1:8080/api/auth/github/callback");
}

TEST(GitHubOAuth, NoticeIsScriptSafeAndSorted) {
    // The byte sequences are U+2028 and U+2029 in UTF-8, line separators that older JavaScript
    // does not accept inside string literals.
    const std::string detail = "<b>&</b> \xE2\x80\xA8 \xE2\x80\xA9 \"q\"";
    const std::string notice = oauth_notice_json(false, detail);
    EXPECT_EQ(notice,
              "{\"detail\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e \\u2028 \\u2029 \\\"q\\\"\","
              "\"ok\":false,\"type\":\"tavrin-github-connected\"}");
    // The escapes exist only in the JSON text: parsing gives back the original detail byte for
    // byte.
    EXPECT_EQ(json::parse(notice).at("detail").as_string(), detail);

    // The same text lands in two contexts, HTML-escaped in the paragraph and JSON-escaped in the
    // script, so the raw tag must not appear anywhere on the page.
    const std::string page = oauthCallbackHTML(false, "<script>x</script>");
    EXPECT_NE(page.find("<p>Lỗi: &lt;script&gt;x&lt;/script&gt;</p>"), std::string::npos);
    EXPECT_EQ(page.find("<script>x"), std::string::npos);
    EXPECT_NE(page.find("lang=\"vi\""), std::string::npos);
    EXPECT_NE(page.find("postMessage(notice, \"*\")"), std::string::npos);
    EXPECT_NE(page.find("800"), std::string::npos);
    // On success the second argument is an account name and gets an "@"; on failure it is the
    // error text.
    EXPECT_NE(oauthCallbackHTML(true, "octo").find("<p>Đã kết nối GitHub: @octo</p>"),
              std::string::npos);
}

TEST(GitHubOAuth, StateToken) {
    ScopedEnv secret("JWT_SECRET", "state-secret");
    auto state = auth::IssueGitHubOAuthState(42);
    ASSERT_TRUE(state);
    auto id = auth::ParseGitHubOAuthState(*state);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 42u);
    // A state is no staff token.
    EXPECT_FALSE(auth::ParseToken(*state));

    // Signs arbitrary claims with any key, which gives well-formed tokens that the issuing
    // function would not produce.
    auto signed_with = [](json::object claims, const char* key) {
        return *auth::SignHS256(claims, key);
    };
    // Token times are whole seconds since the epoch. The expired case ends at t - 1 and was issued
    // at t - 901, a lifetime of 900 seconds that ended one second ago.
    const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    struct Case {
        const char* what;
        std::string token;
    } refused[] = {
        {"expired",
         signed_with({{"staffId", 42}, {"exp", t - 1}, {"iat", t - 901}}, "state-secret")},
        {"foreign secret", signed_with({{"staffId", 42}, {"exp", t + 900}, {"iat", t}}, "other")},
        {"no staff", signed_with({{"exp", t + 900}, {"iat", t}}, "state-secret")},
        {"staff 0", signed_with({{"staffId", 0}, {"exp", t + 900}, {"iat", t}}, "state-secret")},
    };
    for (const auto& c : refused) EXPECT_FALSE(auth::ParseGitHubOAuthState(c.token)) << c.what;
    // Index 2 is the token without a staff id. It is in date and signed with the configured
    // secret, so the error here comes from its claims.
    EXPECT_EQ(auth::ParseGitHubOAuthState(refused[2].token).error().message, "invalid oauth state");
}

// The fraction is dropped and an offset is kept, not converted to UTC; only a zero offset is
// rewritten as "Z". Empty input gives the first instant of year 1 instead of an error.
TEST(GitHubRegistry, TimesInWholeSeconds) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
                 {"2024-01-02T03:04:05.123Z", "2024-01-02T03:04:05Z"},
                 {"2024-01-02T03:04:05+07:00", "2024-01-02T03:04:05+07:00"},
                 {"2024-01-02T03:04:05+00:00", "2024-01-02T03:04:05Z"},
                 {"", "0001-01-01T00:00:00Z"}};
    for (const auto& c : cases) EXPECT_EQ(whole_second_time(c.in), c.want) << c.in;
}

// Entries lacking an owner or a name, "b" and "o/", are skipped without an error, so the result
// can be shorter than the input. The split is at the first slash, and the name keeps later ones:
// "o2/x/y" gives "x/y".
TEST(GitHubRegistry, TargetsFromTexts) {
    auto t = targets_from_texts({"o/a", "b", "o/", " o2/x/y "});
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].owner + "|" + t[0].name, "o|a");
    EXPECT_EQ(t[1].owner + "|" + t[1].name, "o2|x/y");
}

// The second argument is the current time in epoch seconds, passed in so that the waits can be
// computed without a clock. No value means that the answer is not throttling.
TEST(GitHubTransport, ThrottleWait) {
    auto answer = [](long status, std::vector<std::pair<std::string, std::string>> h) {
        HttpAnswer a;
        a.status = status;
        a.headers = std::move(h);
        return a;
    };
    using std::chrono::seconds;
    EXPECT_EQ(throttle_wait(answer(403, {{"retry-after", "3"}}), 0), seconds(3));
    // A wait of zero is raised to one second, so a retry never follows immediately.
    EXPECT_EQ(throttle_wait(answer(429, {{"retry-after", "0"}}), 0), seconds(1));
    // The reset header is a point in time, not a duration: 1000 - 990 leaves 10 seconds.
    EXPECT_EQ(
        throttle_wait(answer(403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1000"}}),
                      990),
        seconds(10));
    // The reset is already 90 seconds past, and the negative difference is raised to the same
    // one-second minimum.
    EXPECT_EQ(throttle_wait(
                  answer(403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "900"}}), 990),
              seconds(1));
    // A refusal that is not throttling is answered at once.
    EXPECT_EQ(throttle_wait(answer(403, {{"x-ratelimit-remaining", "12"}}), 0), std::nullopt);
    EXPECT_EQ(throttle_wait(answer(403, {}), 0), std::nullopt);
    // The status is decisive: even with a retry-after header, a 500 is not taken as throttling.
    EXPECT_EQ(throttle_wait(answer(500, {{"retry-after", "3"}}), 0), std::nullopt);
}

}  // namespace
}  // namespace tavrin::github
