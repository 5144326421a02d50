#include "github/api.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "auth/base64.hpp"
#include "core/text.hpp"
#include "github/names.hpp"
#include "github/transport.hpp"

namespace tavrin::github {

namespace json = boost::json;

namespace {

Result<HttpAnswer> call(const std::string& token, std::string_view method, const std::string& url,
                        const json::value* body, bool api_version = true) {
    HttpCall c;
    c.method = std::string(method);
    c.url = url;
    c.headers = {"Authorization: Bearer " + token, "Accept: application/vnd.github+json"};
    if (api_version) c.headers.push_back("X-GitHub-Api-Version: 2022-11-28");
    if (body != nullptr) {
        c.body = json::serialize(*body);
        c.has_body = true;
        c.headers.push_back("Content-Type: application/json");
    }
    return perform(c);
}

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

std::string nested_text(const json::value& v, std::string_view outer, std::string_view key) {
    if (!v.is_object()) return {};
    const auto* m = v.as_object().if_contains(outer);
    return m == nullptr ? std::string() : text_of(*m, key);
}

std::string message_of(const std::string& body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    return ec ? std::string() : text_of(v, "message");
}

std::string api_error(const HttpAnswer& a) {
    std::string m = message_of(a.body);
    return m.empty() ? fmt::format("GitHub API lỗi ({})", a.status) : m;
}

Result<std::string> post_for_sha(const std::string& token, const std::string& url,
                                 const json::value& body, std::string_view missing) {
    json::value out;
    if (auto st = githubJSON(token, "POST", url, &body, &out); !st) return st.error();
    std::string sha = text_of(out, "sha");
    if (sha.empty()) return make_error(std::string(missing));
    return sha;
}

}  // namespace

std::string path_escape(std::string_view segment) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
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

std::string githubRepoAPI(std::string_view owner, std::string_view repo, std::string_view suffix) {
    return api_base_url() + "/repos/" + path_escape(trim_ascii_space(owner)) + "/" +
           path_escape(trim_ascii_space(repo)) + std::string(suffix);
}

Status githubJSON(const std::string& token, std::string_view method, const std::string& url,
                  const json::value* body, json::value* result) {
    auto a = call(token, method, url, body);
    if (!a) return a.error();
    if (a->status >= 300) return make_error(api_error(*a));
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
    out.default_branch = std::string(trim_ascii_space(text_of(v, "default_branch")));
    if (out.default_branch.empty()) out.default_branch = "main";
    out.found = !out.html_url.empty();
    return out;
}

Result<CreatedRepo> githubCreateRepo(const std::string& token, std::string_view name,
                                     bool is_private) {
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
        if (v->as_array().size() < 100) break;
    }
    return out;
}

Result<BranchTip> githubBranchTip(const std::string& token, std::string_view owner,
                                  std::string_view repo, std::string_view branch) {
    json::value ref;
    auto st = githubJSON(token, "GET",
                         githubRepoAPI(owner, repo, "/git/ref/heads/" + path_escape(branch)),
                         nullptr, &ref);
    if (!st) return st.error();
    BranchTip tip;
    tip.commit_sha = nested_text(ref, "object", "sha");
    if (tip.commit_sha.empty()) return make_error("không lấy được commit hiện tại");
    json::value commit;
    st = githubJSON(token, "GET",
                    githubRepoAPI(owner, repo, "/git/commits/" + path_escape(tip.commit_sha)),
                    nullptr, &commit);
    if (!st) return st.error();
    tip.tree_sha = nested_text(commit, "tree", "sha");
    return tip;
}

Result<std::string> githubCreateBlob(const std::string& token, std::string_view owner,
                                     std::string_view repo, std::string_view bytes) {
    json::value body = {{"encoding", "base64"}, {"content", auth::base64_encode(bytes)}};
    return post_for_sha(token, githubRepoAPI(owner, repo, "/git/blobs"), body,
                        "GitHub không trả blob sha");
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
    if (!base_tree.empty()) body["base_tree"] = base_tree;
    return post_for_sha(token, githubRepoAPI(owner, repo, "/git/trees"), body,
                        "GitHub không trả tree sha");
}

Result<std::string> githubCreateCommit(const std::string& token, std::string_view owner,
                                       std::string_view repo, std::string_view tree,
                                       std::string_view parent, std::string_view message) {
    json::object body{{"message", message}, {"tree", tree}};
    if (!parent.empty()) body["parents"] = json::array{json::string(parent)};
    return post_for_sha(token, githubRepoAPI(owner, repo, "/git/commits"), body,
                        "GitHub không trả commit sha");
}

Status githubUpdateBranchRef(const std::string& token, std::string_view owner,
                             std::string_view repo, std::string_view branch,
                             std::string_view commit) {
    const std::string ref_url =
        githubRepoAPI(owner, repo, "/git/refs/heads/" + path_escape(branch));
    json::value move = {{"sha", commit}, {"force", false}};
    if (githubJSON(token, "PATCH", ref_url, &move)) return {};
    json::value create = {{"ref", "refs/heads/" + std::string(branch)}, {"sha", commit}};
    auto created = githubJSON(token, "POST", githubRepoAPI(owner, repo, "/git/refs"), &create);
    if (created) return {};
    if (to_lower_ascii(created.error().message).find("already exists") == std::string::npos)
        return created;
    json::value force = {{"sha", commit}, {"force", true}};
    return githubJSON(token, "PATCH", ref_url, &force);
}

PushOutcome githubPushFiles(const std::string& token, std::string_view owner, std::string_view repo,
                            std::string_view branch, const std::vector<PushFile>& files,
                            std::string_view message) {
    PushOutcome out;
    if (files.empty()) {
        out.error = make_error("không có file để đẩy");
        return out;
    }
    // An empty or missing branch is not an error: the commit becomes a root.
    BranchTip tip;
    if (auto t = githubBranchTip(token, owner, repo, branch)) tip = std::move(*t);

    std::vector<TreeEntry> entries;
    entries.reserve(files.size());
    for (const auto& f : files) {
        Result<std::string> sha = make_error("");
        {
            // The content lives only while its blob is made.
            auto content = f.read();
            sha = content ? githubCreateBlob(token, owner, repo, *content)
                          : Result<std::string>(content.error());
        }
        if (!sha) {
            out.warnings.push_back(f.path + ": " + sha.error().message + " (bỏ qua)");
            continue;
        }
        entries.push_back({f.path, std::move(*sha)});
    }
    if (entries.empty()) {
        out.error = make_error("không đẩy được file nào lên GitHub");
        return out;
    }
    auto tree = githubCreateTree(token, owner, repo, tip.tree_sha, entries);
    if (!tree) {
        out.error = tree.error();
        return out;
    }
    auto commit = githubCreateCommit(token, owner, repo, *tree, tip.commit_sha, message);
    if (!commit) {
        out.error = commit.error();
        return out;
    }
    if (auto moved = githubUpdateBranchRef(token, owner, repo, branch, *commit); !moved) {
        out.error = moved.error();
        return out;
    }
    out.branch_url = branch_page_url(web_base_url(), owner, repo, branch);
    return out;
}

}  // namespace tavrin::github
