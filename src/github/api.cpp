/*
 * Builds requests to GitHub's REST interface, sends them through one helper and turns the answers
 * into values or error texts. No state is kept between calls; what one step learns reaches the
 * next as an argument. The longest path is a push: the branch tip is read, each file becomes a
 * blob, the blobs become a tree, the tree a commit, and last the branch is pointed at that commit.
 * Each step needs the sha from the one before, so the order is fixed.
 */
#include "github/api.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "auth/base64.hpp"
#include "core/text.hpp"
#include "github/names.hpp"
#include "github/transport.hpp"

namespace tavrin::github {

namespace json = boost::json;

namespace {

// `body_text` is the request body as sent (JSON), moved into the call so a
// large blob body is never copied.
Result<HttpAnswer> call_text(const std::string& token, std::string_view method,
                             const std::string& url, std::optional<std::string> body_text,
                             bool api_version = true) {
    // An HTTP error status is not turned into an error here; callers look at `status` themselves,
    // because some, such as a 404 on delete, count as success.
    HttpCall c;
    c.method = std::string(method);
    c.url = url;
    c.headers = {"Authorization: Bearer " + token, "Accept: application/vnd.github+json"};
    if (api_version) c.headers.push_back("X-GitHub-Api-Version: 2022-11-28");
    // Absent and empty differ: without a value there is no body and no Content-Type header, while
    // an empty string would still be sent as a body.
    if (body_text) {
        c.body = std::move(*body_text);
        c.has_body = true;
        c.headers.push_back("Content-Type: application/json");
    }
    return perform(c);
}

// A null `body` sends a request without one, as the GET and DELETE calls do.
Result<HttpAnswer> call(const std::string& token, std::string_view method, const std::string& url,
                        const json::value* body, bool api_version = true) {
    std::optional<std::string> text;
    if (body != nullptr) text = json::serialize(*body);
    return call_text(token, method, url, std::move(text), api_version);
}

// Empty text is an error too, as it holds no JSON value; githubJSON therefore tests for an empty
// body before it calls this.
Result<json::value> decode(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return make_error("cannot decode GitHub's answer: " + ec.message());
    return v;
}

// Text of a string member, "" when absent or not text.
std::string text_of(const json::value& v, std::string_view key) {
    if (!v.is_object()) return {};
    const auto* m = v.as_object().if_contains(key);
    if (m == nullptr || !m->is_string()) return {};
    return std::string(m->get_string());
}

// Text one level down: for {"object":{"sha":"abc"}}, "object" and "sha" give "abc". A missing
// level gives "", so callers need only one check for empty.
std::string nested_text(const json::value& v, std::string_view outer, std::string_view key) {
    if (!v.is_object()) return {};
    const auto* m = v.as_object().if_contains(outer);
    return m == nullptr ? std::string() : text_of(*m, key);
}

// Parse failures are swallowed, because this runs on answers that already failed and may not be
// JSON at all.
std::string message_of(const std::string& body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    return ec ? std::string() : text_of(v, "message");
}

// A 502 with an HTML page has no `message`, so the text becomes "GitHub API lỗi (502)".
std::string api_error(const HttpAnswer& a) {
    std::string m = message_of(a.body);
    return m.empty() ? fmt::format("GitHub API lỗi ({})", a.status) : m;
}

// The `sha` of a successful answer, else the error as githubJSON words it.
Result<std::string> sha_of(const Result<HttpAnswer>& a, std::string_view missing) {
    // Takes the whole Result so that a call can be passed in directly; a failed call passes
    // through with its own error.
    if (!a) return a.error();
    if (a->status >= 300) return make_error(api_error(*a));
    auto v = decode(a->body);
    if (!v) return v.error();
    std::string sha = text_of(*v, "sha");
    // A successful status without a sha is still an error, since the next step of a push would
    // have nothing to refer to.
    if (sha.empty()) return make_error(std::string(missing));
    return sha;
}

Result<std::string> post_for_sha(const std::string& token, const std::string& url,
                                 const json::value& body, std::string_view missing) {
    return sha_of(call(token, "POST", url, &body), missing);
}

// The body of a blob request, {"encoding":"base64","content":"..."}, with the
// Base64 written straight into it as the content arrives in pieces: the only
// whole copy of an entry is this text. Base64 needs no JSON escaping.
class BlobBody {
  public:
    explicit BlobBody(std::uint64_t size_hint) {
        // Every three bytes, or part of three, become four characters: a hint of 10 gives 4 * 4 =
        // 16. A wrong hint costs only a reallocation or spare room, as the text still grows when
        // needed.
        text_.reserve(kHead.size() + 4 * ((size_hint + 2) / 3) + kTail.size());
        text_.append(kHead);
    }
    // Pieces may be cut anywhere, but a short Base64 group may stand only at the end, so leftover
    // bytes wait in `carry_`. Pieces of 4 and 5 bytes: the first encodes 3 and keeps 1; the second
    // gives 2 to complete that group, and its other 3 are encoded directly.
    void append(std::string_view piece) {
        // An empty carry skips this loop, so whole groups go straight to the slice loop below.
        while (!piece.empty() && !carry_.empty() && carry_.size() < 3) {
            carry_.push_back(piece.front());
            piece.remove_prefix(1);
        }
        if (carry_.size() == 3) {
            text_ += auth::base64_encode(carry_);
            carry_.clear();
        }
        // Whole groups of three bytes, a slice at a time.
        constexpr std::size_t kSlice = 3 * 16384;
        while (piece.size() >= 3) {
            // Rounded down to a multiple of three, so no slice ends in a short group: 10 bytes
            // give n = 9 and leave 1. The slice limit keeps each temporary encoded string small.
            std::size_t n = std::min(kSlice, piece.size() / 3 * 3);
            text_ += auth::base64_encode(piece.substr(0, n));
            piece.remove_prefix(n);
        }
        // At most two bytes are left. If the carry is still unfinished here, the piece has been
        // used up, so this adds nothing to it.
        carry_.append(piece);
    }
    // Callable only on an rvalue, because it moves the text out and the object must not be used
    // afterwards.
    std::string finish() && {
        text_ += auth::base64_encode(carry_);
        text_.append(kTail);
        return std::move(text_);
    }

  private:
    static constexpr std::string_view kHead = R"({"encoding":"base64","content":")";
    static constexpr std::string_view kTail = R"("})";
    std::string text_;
    std::string carry_;  // at most two bytes of an unfinished group
};

Result<std::string> post_blob(const std::string& token, std::string_view owner,
                              std::string_view repo, std::string body) {
    return sha_of(
        call_text(token, "POST", githubRepoAPI(owner, repo, "/git/blobs"), std::move(body)),
        "GitHub không trả blob sha");
}

}  // namespace

std::string path_escape(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for bytes above 127: as a negative char, c >> 4 would index
    // outside kHex. The UTF-8 bytes C3 A9 become "%C3%A9".
    for (unsigned char c : segment) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' ||
            c == '=' || c == ':' || c == '@') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// The suffix is not escaped, so a caller that puts a branch or sha into it must run that part
// through path_escape first.
std::string githubRepoAPI(std::string_view owner, std::string_view repo, std::string_view suffix) {
    return api_base_url() + "/repos/" + path_escape(trim_ascii_space(owner)) + "/" +
           path_escape(trim_ascii_space(repo)) + std::string(suffix);
}

Status githubJSON(const std::string& token, std::string_view method, const std::string& url,
                  const json::value* body, json::value* result) {
    auto a = call(token, method, url, body);
    if (!a) return a.error();
    if (a->status >= 300) return make_error(api_error(*a));
    // When the body is empty, `*result` keeps its old value and the call still succeeds, so
    // callers that need a field must check for it.
    if (result != nullptr && !a->body.empty()) {
        auto v = decode(a->body);
        if (!v) return v.error();
        *result = std::move(*v);
    }
    return {};
}

Result<std::string> githubGetUser(const std::string& token) {
    auto a = call(token, "GET", api_base_url() + "/user", nullptr, false);
    if (!a) return a.error();
    // The status is not looked at: an error answer in JSON normally has no `login` and ends in the
    // message below.
    auto v = decode(a->body);
    if (!v) return v.error();
    std::string login = text_of(*v, "login");
    if (login.empty()) return make_error("không lấy được tài khoản GitHub");
    return login;
}

FetchedRepo githubFetchRepo(const std::string& token, std::string_view owner,
                            std::string_view repo) {
    FetchedRepo out;
    auto a = call(token, "GET", githubRepoAPI(owner, repo, ""), nullptr);
    if (!a || a->status != 200) return out;
    boost::system::error_code ec;
    json::value v = json::parse(a->body, ec);
    if (ec) return out;
    out.html_url = text_of(v, "html_url");
    // Unlike the found flag, the branch has a fallback: a repository whose answer names no branch
    // is still found, with "main".
    out.default_branch = std::string(trim_ascii_space(text_of(v, "default_branch")));
    if (out.default_branch.empty()) out.default_branch = "main";
    out.found = !out.html_url.empty();
    return out;
}

Result<CreatedRepo> githubCreateRepo(const std::string& token, std::string_view name,
                                     bool is_private) {
    // Kept apart from `name` because it is both what is sent and the last resort for the result's
    // name.
    const std::string sent = trimGitHubRepoName(name);
    json::value body = {{"name", sent},
                        {"private", is_private},
                        {"auto_init", true},
                        {"description", kCreatedRepoDescription}};
    auto a = call(token, "POST", api_base_url() + "/user/repos", &body);
    if (!a) return a.error();
    if (a->status >= 300)
        return make_error("tạo repo thất bại: " + std::string(trim_ascii_space(a->body)));
    auto v = decode(a->body);
    if (!v) return v.error();
    CreatedRepo out;
    out.html_url = text_of(*v, "html_url");
    if (out.html_url.empty()) return make_error("GitHub không trả URL repo");
    // GitHub's own name comes first as it may differ from the one sent, then the name inside the
    // returned address, then the name sent.
    out.name = std::string(trim_ascii_space(text_of(*v, "name")));
    if (out.name.empty()) {
        auto ref = parseGitHubRepo(out.html_url, web_base_url());
        out.name = ref ? ref->name : sent;
    }
    return out;
}

Status githubDeleteRepo(const std::string& token, std::string_view owner, std::string_view repo) {
    auto a = call(token, "DELETE", githubRepoAPI(owner, repo, ""), nullptr);
    if (!a) return a.error();
    if (a->status == 404 || a->status < 300) return {};
    // The reason falls back in steps: GitHub's message, the raw body, then the bare status, so the
    // error text is never empty.
    std::string reason(trim_ascii_space(message_of(a->body)));
    if (reason.empty()) reason = std::string(trim_ascii_space(a->body));
    if (reason.empty()) reason = fmt::format("HTTP {}", a->status);
    if (a->status == 403)
        return make_error(reason +
                          " — token thiếu quyền delete_repo; ngắt kết nối rồi kết nối lại GitHub");
    return make_error(reason);
}

Result<std::vector<ListedRepo>> githubListUserRepos(const std::string& token) {
    std::vector<ListedRepo> out;
    for (int page = 1; page <= 10; ++page) {
        auto a = call(token, "GET",
                      fmt::format("{}/user/repos?per_page=100&page={}&sort=updated&direction=desc",
                                  api_base_url(), page),
                      nullptr, false);
        if (!a) return a.error();
        auto v = decode(a->body);
        if (!v) return v.error();
        // Must come before as_array() below, which needs an array.
        if (!v->is_array()) return make_error("cannot decode GitHub's answer: not a list");
        if (a->status >= 300) return make_error(fmt::format("GitHub API lỗi ({})", a->status));
        for (const auto& item : v->as_array()) {
            ListedRepo r;
            r.name = text_of(item, "name");
            r.full_name = text_of(item, "full_name");
            r.html_url = text_of(item, "html_url");
            r.description = text_of(item, "description");
            r.created_at = text_of(item, "created_at");
            r.updated_at = text_of(item, "updated_at");
            if (item.is_object())
                if (const auto* p = item.as_object().if_contains("private"); p && p->is_bool())
                    r.is_private = p->get_bool();
            out.push_back(std::move(r));
        }
        // A page that is not full is the last. With 250 repositories the third page holds 50 and
        // ends the loop; with exactly 200 an empty third page does. The 100 must match per_page in
        // the address.
        if (v->as_array().size() < 100) break;
    }
    return out;
}

Result<std::optional<BranchTip>> githubBranchTip(const std::string& token, std::string_view owner,
                                                 std::string_view repo, std::string_view branch) {
    // The branch is escaped as one segment, so "feature/x" is sent as "feature%2Fx".
    auto a = call(token, "GET", githubRepoAPI(owner, repo, "/git/ref/heads/" + path_escape(branch)),
                  nullptr);
    if (!a) return a.error();
    // No such branch, or a repository without any commit (GitHub answers
    // 409 "Git Repository is empty."): the only cases without a parent.
    if (a->status == 404 || a->status == 409) return std::optional<BranchTip>{};
    if (a->status >= 300) return make_error(api_error(*a));
    auto ref = decode(a->body);
    if (!ref) return ref.error();
    BranchTip tip;
    // The ref gives only the commit; its tree takes a second request. A push needs both, the
    // commit as parent and the tree as base.
    tip.commit_sha = nested_text(*ref, "object", "sha");
    // An error and not an empty optional, which githubPushFiles would take for a missing branch
    // and answer with a root commit.
    if (tip.commit_sha.empty()) return make_error("không lấy được commit hiện tại");
    json::value commit;
    auto st = githubJSON(token, "GET",
                         githubRepoAPI(owner, repo, "/git/commits/" + path_escape(tip.commit_sha)),
                         nullptr, &commit);
    if (!st) return st.error();
    tip.tree_sha = nested_text(commit, "tree", "sha");
    if (tip.tree_sha.empty()) return make_error("không lấy được commit hiện tại");
    return std::optional<BranchTip>(std::move(tip));
}

Result<std::string> githubCreateBlob(const std::string& token, std::string_view owner,
                                     std::string_view repo, std::string_view bytes) {
    BlobBody body(bytes.size());
    body.append(bytes);
    return post_blob(token, owner, repo, std::move(body).finish());
}

Result<std::string> githubCreateTree(const std::string& token, std::string_view owner,
                                     std::string_view repo, std::string_view base_tree,
                                     const std::vector<TreeEntry>& entries) {
    json::array tree;
    tree.reserve(entries.size());
    for (const auto& e : entries)
        tree.push_back(
            json::object{{"mode", "100644"}, {"type", "blob"}, {"path", e.path}, {"sha", e.sha}});
    json::object body{{"tree", std::move(tree)}};
    // With a base, GitHub lays the entries over that tree and the other files stay. Without one,
    // the new tree holds just the entries.
    if (!base_tree.empty()) body["base_tree"] = base_tree;
    return post_for_sha(token, githubRepoAPI(owner, repo, "/git/trees"), body,
                        "GitHub không trả tree sha");
}

Result<std::string> githubCreateCommit(const std::string& token, std::string_view owner,
                                       std::string_view repo, std::string_view tree,
                                       std::string_view parent, std::string_view message) {
    json::object body{{"message", message}, {"tree", tree}};
    // Leaving out `parents` makes a root commit, so an empty `parent` is right only when the
    // branch has no history.
    if (!parent.empty()) body["parents"] = json::array{json::string(parent)};
    return post_for_sha(token, githubRepoAPI(owner, repo, "/git/commits"), body,
                        "GitHub không trả commit sha");
}

Status githubUpdateBranchRef(const std::string& token, std::string_view owner,
                             std::string_view repo, std::string_view branch,
                             std::string_view commit, bool branch_exists) {
    // Never with force: a branch that moved meanwhile refuses the update,
    // and one created meanwhile refuses the creation; either failure is the
    // caller's, and GitHub's history stays as it is.
    if (branch_exists) {
        json::value move = {{"sha", commit}, {"force", false}};
        return githubJSON(token, "PATCH",
                          githubRepoAPI(owner, repo, "/git/refs/heads/" + path_escape(branch)),
                          &move);
    }
    // Creation takes the full ref name in the JSON body, where it must not be percent-escaped,
    // while the update above carries it escaped in the address.
    json::value create = {{"ref", "refs/heads/" + std::string(branch)}, {"sha", commit}};
    return githubJSON(token, "POST", githubRepoAPI(owner, repo, "/git/refs"), &create);
}

// The branch moves only in the last request, so a failure at an earlier step leaves it as it was.
// Warnings gathered by then are returned along with the error.
PushOutcome githubPushFiles(const std::string& token, std::string_view owner, std::string_view repo,
                            std::string_view branch, const std::vector<PushFile>& files,
                            std::string_view message) {
    PushOutcome out;
    if (files.empty()) {
        out.error = make_error("không có file để đẩy");
        return out;
    }
    // Only a branch that does not exist yet takes a root commit. Any other
    // failure to read its tip ends the push before anything is sent: a
    // commit without parent would replace the branch's history.
    auto found = githubBranchTip(token, owner, repo, branch);
    if (!found) {
        out.error = found.error();
        return out;
    }
    const std::optional<BranchTip>& tip = *found;

    std::vector<TreeEntry> entries;
    entries.reserve(files.size());
    for (const auto& f : files) {
        // Starts as a placeholder error; the block below replaces it in either case.
        Result<std::string> sha = make_error("");
        {
            // The request body is the only copy of the content, and it lives
            // only while its blob is made.
            BlobBody body(f.size);
            // The sink refers to the local `body`, so `read` must hand over its pieces before it
            // returns and not keep the sink.
            auto read = f.read([&body](std::string_view piece) { body.append(piece); });
            // After a failed read the partly filled body is dropped, so a truncated file is never
            // sent as a blob.
            sha = read ? post_blob(token, owner, repo, std::move(body).finish())
                       : Result<std::string>(read.error());
        }
        if (!sha) {
            // One bad file does not stop the others. On an existing branch its previous version,
            // if any, stays through the base tree.
            out.warnings.push_back(f.path + ": " + sha.error().message + " (bỏ qua)");
            continue;
        }
        entries.push_back({f.path, std::move(*sha)});
    }
    // Without this check a push in which each file failed would go on to a tree and commit with
    // nothing new in them.
    if (entries.empty()) {
        out.error = make_error("không đẩy được file nào lên GitHub");
        return out;
    }
    // The conditional yields a temporary std::string that lives until the call returns, long
    // enough for the string_view parameter.
    auto tree = githubCreateTree(token, owner, repo, tip ? tip->tree_sha : "", entries);
    if (!tree) {
        out.error = tree.error();
        return out;
    }
    auto commit =
        githubCreateCommit(token, owner, repo, *tree, tip ? tip->commit_sha : "", message);
    if (!commit) {
        out.error = commit.error();
        return out;
    }
    // Whether a tip was found chooses between moving and creating the branch. If someone pushed
    // after the tip was read, this commit's parent is out of date and GitHub refuses the move.
    if (auto moved = githubUpdateBranchRef(token, owner, repo, branch, *commit, tip.has_value());
        !moved) {
        out.error = moved.error();
        return out;
    }
    // Set only after the branch has moved, so an empty `branch_url` goes with an error.
    out.branch_url = branch_page_url(web_base_url(), owner, repo, branch);
    return out;
}

}  // namespace tavrin::github
