// The GitHub client against the loopback fake: pushing files as one commit,
// blob failures as warnings, throttling, branch moves, listing pages and
// deletion answers.
#include <gtest/gtest.h>

#include "github/api.hpp"
#include "github/transport.hpp"
#include "support/fake_github.hpp"
#include "unit/fixtures/scoped_env.hpp"

namespace tavrin::github {
namespace {

using test::FakeGitHub;
using test::ScopedEnv;

class GitHubClient : public ::testing::Test {
  protected:
    // Both base URLs point at the fake, so no call leaves the machine. The API one ends in a
    // slash, which the client must not double when it joins paths.
    GitHubClient()
        : web_("GITHUB_WEB_BASE_URL", fake_.base_url()),
          api_("GITHUB_API_BASE_URL", fake_.base_url() + "/") {
        // Two tokens for the same user: "weak" is limited to the "repo" scope, which does not
        // cover deleting a repository.
        fake_.add_account("tok", "octo");
        fake_.add_account("weak", "octo", "repo");
    }

    // Each file is a path, a size and a function that feeds the content to a sink. The function
    // keeps its own copy of the content, because list is gone by the time the push runs. Pieces of
    // five bytes do not divide into the groups of three that base64 works in, so the encoder must
    // carry bytes over from piece to piece.
    static std::vector<PushFile> files(std::vector<std::pair<std::string, std::string>> list) {
        std::vector<PushFile> out;
        for (auto& [path, content] : list)
            out.push_back({path, content.size(), [content](const ContentSink& sink) -> Status {
                               // In pieces of odd sizes, as an archive entry arrives.
                               for (std::size_t at = 0; at < content.size(); at += 5)
                                   sink(std::string_view(content).substr(at, 5));
                               return {};
                           }});
        return out;
    }

    // Declared before the two overrides because they use its address when they are built.
    // Destruction runs the other way round, so the variables are released before the fake stops.
    FakeGitHub fake_;
    ScopedEnv web_, api_;
};

TEST_F(GitHubClient, PushAddsOneCommitOnTopAndKeepsOtherFiles) {
    auto created = githubCreateRepo("tok", "Bài Thi", true);
    ASSERT_TRUE(created) << created.error().message;
    // The name is lowered, the space becomes a hyphen and the accented letter is dropped.
    EXPECT_EQ(created->name, "bi-thi");
    EXPECT_EQ(created->html_url, fake_.base_url() + "/octo/bi-thi");
    EXPECT_EQ(fake_.is_private("octo", "bi-thi"), true);

    auto first = githubPushFiles("tok", "octo", "bi-thi", "main",
                                 files({{"a/x.txt", "x1"}, {"b/y.txt", "y1"}}), "one");
    ASSERT_FALSE(first.error) << first.error->message;
    EXPECT_EQ(first.branch_url, fake_.base_url() + "/octo/bi-thi/tree/main");
    // The second push sends one of the two files; b/y.txt must come through from the tree of the
    // commit before.
    auto second =
        githubPushFiles("tok", "octo", "bi-thi", "main", files({{"a/x.txt", "x2"}}), "two");
    ASSERT_FALSE(second.error);

    auto tip = fake_.files("octo", "bi-thi");
    EXPECT_EQ(tip["a/x.txt"], "x2");
    EXPECT_EQ(tip["b/y.txt"], "y1");
    EXPECT_TRUE(tip.count("README.md"));
    // History runs from newest to oldest. The first commit, with the README, came with the
    // repository.
    EXPECT_EQ(fake_.history("octo", "bi-thi"),
              (std::vector<std::string>{"two", "one", "Initial commit"}));
}

TEST_F(GitHubClient, MissingBranchIsCreatedWithARootCommit) {
    fake_.add_repo("octo", "r");
    auto out = githubPushFiles("tok", "octo", "r", "work", files({{"f.txt", "f"}}), "root");
    ASSERT_FALSE(out.error) << out.error->message;
    // The new branch holds the pushed file and no README: a commit without parent takes nothing
    // over from main.
    EXPECT_EQ(fake_.files("octo", "r", "work"),
              (std::map<std::string, std::string>{{"f.txt", "f"}}));
    EXPECT_EQ(fake_.history("octo", "r", "work"), std::vector<std::string>{"root"});
}

// Only a branch that does not exist, or a repository without any commit,
// takes a commit without parent. Any other failure to read the tip ends the
// push before a blob is sent, and an existing branch is never forced.
TEST_F(GitHubClient, AnUnreadableTipEndsThePushAndHistoryIsNeverReplaced) {
    fake_.add_repo("octo", "r");
    const std::string ref = "/repos/octo/r/git/ref/heads/main";
    // The first three answers are failures, and their own message is passed on if they have one,
    // else the status number. The last is a 200 without a commit id, which must count as an error
    // and not as a missing branch.
    struct Case {
        int status;
        const char* body;
        const char* error;
    } cases[] = {{403, R"({"message":"API rate limit exceeded for user."})",
                  "API rate limit exceeded for user."},
                 {500, "", "GitHub API lỗi (500)"},
                 {502, R"({"message":"Server Error"})", "Server Error"},
                 {200, R"({"ref":"refs/heads/main"})", "không lấy được commit hiện tại"}};
    for (const auto& c : cases) {
        fake_.http().on("GET", ref, test::Reply{c.status, c.body, "application/json", {}});
        // clear drops the recorded requests but leaves the scripted answers in place, so the loop
        // below sees just this push.
        fake_.http().clear();
        auto out = githubPushFiles("tok", "octo", "r", "main", files({{"f.txt", "f"}}), "m");
        ASSERT_TRUE(out.error) << c.status;
        EXPECT_EQ(out.error->message, c.error);
        for (const auto& req : fake_.http().requests())
            EXPECT_EQ(req.method, "GET") << c.status << ": nothing is sent after " << req.target;
    }
    EXPECT_EQ(fake_.history("octo", "r"), std::vector<std::string>{"Initial commit"});

    // A branch that moved between the tip read and the update is not forced.
    fake_.add_repo("octo", "moved");
    // The tip from before the push is kept, to be served again later as a stale answer. The check
    // is double because a call can succeed and still find no branch.
    auto initial = githubBranchTip("tok", "octo", "moved", "main");
    ASSERT_TRUE(initial && *initial);
    ASSERT_FALSE(
        githubPushFiles("tok", "octo", "moved", "main", files({{"a.txt", "a"}}), "one").error);
    // After "one" has landed, the branch read goes on naming the initial commit. The next push
    // therefore builds on an outdated parent, and its update is no fast forward.
    fake_.http().on("GET", "/repos/octo/moved/git/ref/heads/main",
                    test::Reply{200,
                                R"({"ref":"refs/heads/main","object":{"sha":")" +
                                    (*initial)->commit_sha + R"("}})",
                                "application/json",
                                {}});
    fake_.http().clear();
    auto raced = githubPushFiles("tok", "octo", "moved", "main", files({{"b.txt", "b"}}), "two");
    ASSERT_TRUE(raced.error);
    EXPECT_EQ(raced.error->message, "Update is not a fast forward");
    for (const auto& req : fake_.http().requests())
        EXPECT_EQ(req.body.find(R"("force":true)"), std::string::npos) << req.target;
    EXPECT_EQ(fake_.history("octo", "moved"), (std::vector<std::string>{"one", "Initial commit"}));

    // A repository without any commit gets a root commit on a new branch.
    fake_.add_empty_repo("octo", "empty");
    auto root = githubPushFiles("tok", "octo", "empty", "main", files({{"f.txt", "f"}}), "first");
    ASSERT_FALSE(root.error) << root.error->message;
    EXPECT_EQ(fake_.history("octo", "empty"), std::vector<std::string>{"first"});
}

TEST_F(GitHubClient, BlobBodiesCarryTheBase64OfTheWholeContent) {
    fake_.add_repo("octo", "r");
    std::string binary;
    // 31 is odd, so the pattern runs through all 256 byte values, NUL included.
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 31 % 256));
    // Lengths 0 to 4 cover each kind of base64 padding. The long content leaves one byte over,
    // 70000 being 3 times 23333 plus 1, and arrives in many pieces.
    for (const std::string& content : {std::string(), std::string("a"), std::string("ab"),
                                       std::string("abc"), std::string("abcd"), binary}) {
        auto out = githubPushFiles("tok", "octo", "r", "main", files({{"f.bin", content}}), "m");
        ASSERT_FALSE(out.error) << out.error->message;
        EXPECT_EQ(fake_.files("octo", "r")["f.bin"], content) << content.size() << " bytes";
    }
}

// GitHub's answers are bounded as the portal's are: a larger one fails the
// call instead of filling memory.
TEST_F(GitHubClient, OversizedAnswersFailTheCall) {
    // One byte above the limit of 16 MiB. The call must fail for its size before anyone tries to
    // read the blanks as JSON.
    fake_.http().on(
        "GET", "/user",
        test::Reply{200, std::string(kMaxGitHubAnswerBytes + 1, ' '), "application/json", {}});
    auto user = githubGetUser("tok");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message, "GitHub answer larger than 16777216 bytes");

    fake_.http().on("GET", "/small",
                    test::Reply{200, std::string(1025, 'x'), "application/json", {}});
    HttpCall call;
    call.url = fake_.base_url() + "/small";
    RetryPolicy tight;
    // The limit is inclusive: 1025 bytes are refused at 1024 and pass at 1025. The message names
    // the limit in force, not the default.
    tight.max_answer_bytes = 1024;
    auto refused = perform(call, tight);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "GitHub answer larger than 1024 bytes");
    tight.max_answer_bytes = 1025;
    auto fits = perform(call, tight);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(fits->body.size(), 1025u);
}

TEST_F(GitHubClient, FailedBlobsBecomeWarnings) {
    fake_.add_repo("octo", "r");
    // The fake rejects a blob whose content is this marker.
    const std::string bad = FakeGitHub::kRejectedBlobMarker;
    auto list = files({{"1", "a"}, {"2", bad}, {"3", "c"}, {"4", bad}, {"5", "e"}});
    auto out = githubPushFiles("tok", "octo", "r", "main", list, "m");
    ASSERT_FALSE(out.error);
    // Warnings name the files in list order, and the push goes on with the other three.
    EXPECT_EQ(out.warnings,
              (std::vector<std::string>{"2: blob rejected (bỏ qua)", "4: blob rejected (bỏ qua)"}));
    EXPECT_EQ(fake_.files("octo", "r").size(), 4u);  // README and three files

    // If no blob gets through there is nothing to commit, so the push fails, yet the warnings
    // still tell which file was refused.
    auto none = githubPushFiles("tok", "octo", "r", "main", files({{"x", bad}}), "m");
    ASSERT_TRUE(none.error);
    EXPECT_EQ(none.error->message, "không đẩy được file nào lên GitHub");
    EXPECT_EQ(none.warnings.size(), 1u);
    // An empty list is an error of its own, with a different message from the one for files that
    // all failed.
    EXPECT_EQ(githubPushFiles("tok", "octo", "r", "main", {}, "m").error->message,
              "không có file để đẩy");
}

TEST_F(GitHubClient, ThrottledCallsWaitAndRetry) {
    fake_.add_repo("octo", "r");
    // Of two files, the second blob call is throttled and its retry, the third call, passes. The
    // push must then show no warning, and both files arrive beside the README.
    fake_.throttle_blobs_every(2);
    auto out = githubPushFiles("tok", "octo", "r", "main", files({{"1", "a"}, {"2", "b"}}), "m");
    ASSERT_FALSE(out.error);
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_EQ(fake_.throttled(), 1);
    EXPECT_EQ(fake_.files("octo", "r").size(), 3u);
}

TEST_F(GitHubClient, CreateDeleteAndFetch) {
    fake_.add_repo("octo", "taken");
    auto dup = githubCreateRepo("tok", "taken", true);
    ASSERT_FALSE(dup);
    // The raw JSON answer follows the prefix, so the text is checked up to its opening brace.
    EXPECT_TRUE(dup.error().message.starts_with("tạo repo thất bại: {"));

    EXPECT_TRUE(githubFetchRepo("tok", "octo", "taken").found);
    EXPECT_FALSE(githubFetchRepo("tok", "octo", "nothing").found);
    // A token that is refused looks the same here as a repository that does not exist.
    EXPECT_FALSE(githubFetchRepo("bad-token", "octo", "taken").found);

    auto refused = githubDeleteRepo("weak", "octo", "taken");
    ASSERT_FALSE(refused);
    // GitHub's own message comes first, then a hint that the token lacks delete_repo and the
    // account should be connected again.
    EXPECT_EQ(refused.error().message,
              "Must have admin rights to Repository. — token thiếu quyền delete_repo; ngắt kết "
              "nối rồi kết nối lại GitHub");
    EXPECT_TRUE(githubDeleteRepo("tok", "octo", "taken"));
    // A repository that is gone counts as deleted, so a deletion can be repeated after an unclear
    // outcome.
    EXPECT_TRUE(githubDeleteRepo("tok", "octo", "taken"));  // already gone

    EXPECT_EQ(*githubGetUser("tok"), "octo");
    EXPECT_EQ(githubGetUser("bad-token").error().message, "không lấy được tài khoản GitHub");
}

TEST_F(GitHubClient, ListingReadsPagesOfAHundred) {
    // The seconds run from 100 to 349. They are not real times, but with three digits throughout,
    // their order as text is their order as numbers, and r249 is the newest.
    for (int i = 0; i < 250; ++i)
        fake_.add_repo("octo", "r" + std::to_string(i), "", "",
                       "2026-01-01T00:00:" + std::to_string(100 + i));
    fake_.http().clear();
    auto all = githubListUserRepos("tok");
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->size(), 250u);
    EXPECT_EQ(all->front().name, "r249");  // most recently updated first
    // 250 repositories make pages of 100, 100 and 50. The short third page ends the listing
    // without a request for a fourth.
    EXPECT_EQ(fake_.http().requests().size(), 3u);
    EXPECT_EQ(fake_.http().requests()[0].target,
              "/user/repos?per_page=100&page=1&sort=updated&direction=desc");

    // A refused token fails the listing and does not pass for an account without repositories.
    auto denied = githubListUserRepos("bad-token");
    EXPECT_FALSE(denied);
}

TEST_F(GitHubClient, RequestsCarryTheDocumentedHeaders) {
    fake_.add_repo("octo", "r");
    fake_.http().clear();
    (void)githubFetchRepo("tok", "octo", "r");
    (void)githubGetUser("tok");
    auto reqs = fake_.http().requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(reqs[0].header("X-GitHub-Api-Version"), "2022-11-28");
    // header gives an empty string for a header that was not sent: the user lookup goes out
    // without the version header that the repository call carries.
    EXPECT_EQ(reqs[1].header("X-GitHub-Api-Version"), "");
}

}  // namespace
}  // namespace tavrin::github
