/*
 * Answers GitHub's OAuth and REST calls from memory, so that code which publishes to GitHub can be
 * tested without the network. HTTP requests go through handle(), while the public methods set up
 * or inspect the same State, and both sides lock its mutex. Content is stored as in git: a branch
 * names a commit, a commit names a tree, and a tree maps paths to blobs. A client pushes in the
 * opposite order, creating blobs, then a tree, then a commit, and finally moving the branch, each
 * step using the id returned by the one before.
 */
#include "support/fake_github.hpp"

#include <boost/json.hpp>

#include <set>

#include "auth/base64.hpp"

namespace tavrin::test {

namespace json = boost::json;

// The helper functions here do not lock; the caller must already hold mu. Blobs, trees and commits
// are kept in common for all repositories, so removing a repository leaves its objects behind.
struct FakeGitHub::State {
    struct Account {
        std::string login, scope;
    };
    struct Repo {
        std::string owner, name, description, created_at, updated_at;
        bool is_private = false;
        // One further login, besides the owner, whose repository list includes this repository.
        std::string member;
        std::map<std::string, std::string> refs;  // branch → commit
    };
    struct Commit {
        std::string tree;
        std::vector<std::string> parents;
        std::string message;
    };

    mutable std::mutex mu;
    std::map<std::string, Account> accounts;  // by token
    // Maps a code to the token it is exchanged for. The exchange does not remove the entry.
    std::map<std::string, std::string> codes;
    std::map<std::string, Repo> repos;  // by lower-case owner/name
    std::map<std::string, std::string> blobs;
    std::map<std::string, std::map<std::string, std::string>> trees;  // path → blob
    std::map<std::string, Commit> commits;
    int next_id = 1;
    // 0 means blob uploads are not throttled.
    int throttle_every = 0;
    int blob_calls = 0;
    int throttled = 0;
    int clock = 0;
    bool keep_contents = true;

    // One counter serves all kinds, so the first repository created gets b1, t2 and c3.
    std::string id(const char* kind) { return kind + std::to_string(next_id++); }
    // A made-up clock that moves one second per call, which keeps the order of events repeatable:
    // call 75 gives 10:01:15. The fixed-width format lets stamps be compared as plain strings.
    std::string stamp() {
        ++clock;
        char buf[32];
        std::snprintf(buf, sizeof buf, "2026-06-01T10:%02d:%02dZ", (clock / 60) % 60, clock % 60);
        return buf;
    }
    // Repository names ignore case, as on GitHub: "Ann" and "Demo" give "ann/demo". The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    static std::string key(std::string owner, std::string name) {
        std::string k = owner + "/" + name;
        for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return k;
    }
    // The pointer stays valid while other repositories come and go, since std::map does not move
    // its elements, but not after this one is erased.
    Repo* find(const std::string& owner, const std::string& name) {
        auto it = repos.find(key(owner, name));
        return it == repos.end() ? nullptr : &it->second;
    }
    // Starts the repository with a main branch and one commit holding a README. An existing
    // repository with the same key is replaced. The returned reference points into the map.
    Repo& create(const std::string& owner, const std::string& name, const std::string& description,
                 bool is_private, std::string updated_at, std::string member = {}) {
        // The values are matched to the fields of Repo by position, so a field added or moved
        // there has to be followed here. The last pair of braces is the empty refs.
        Repo r{owner, name, description, stamp(), std::move(updated_at), is_private, member, {}};
        std::string blob = id("b");
        blobs[blob] = "# " + name + "\n";
        std::string tree = id("t");
        trees[tree] = {{"README.md", blob}};
        std::string commit = id("c");
        commits[commit] = {tree, {}, "Initial commit"};
        r.refs["main"] = commit;
        return repos[key(owner, name)] = std::move(r);
    }
    json::object repo_json(const Repo& r, const std::string& base) const {
        return {{"name", r.name},
                {"full_name", r.owner + "/" + r.name},
                {"html_url", base + "/" + r.owner + "/" + r.name},
                {"private", r.is_private},
                {"description", r.description},
                {"default_branch", "main"},
                {"created_at", r.created_at},
                {"updated_at", r.updated_at}};
    }
};

namespace {

// Sets no headers; a caller that needs one adds it to the returned reply.
Reply json_reply(int status, const json::value& v) {
    Reply r;
    r.status = status;
    r.body = json::serialize(v);
    return r;
}

Reply message(int status, const std::string& text) {
    return json_reply(status, json::object{{"message", text}});
}

// Splits first and decodes percent escapes afterwards, so an encoded slash stays inside its
// segment: "/repos/ann/a%2Fb" gives "repos", "ann" and "a/b". A path ending in a slash yields an
// empty last segment.
std::vector<std::string> segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 1;
    while (i <= path.size()) {
        std::size_t e = path.find('/', i);
        if (e == std::string::npos) e = path.size();
        std::string raw = path.substr(i, e - i), seg;
        for (std::size_t k = 0; k < raw.size(); ++k) {
            // Two characters must follow the percent sign; at the end of a segment a cut-off
            // escape is kept as it stands.
            if (raw[k] == '%' && k + 2 < raw.size()) {
                seg.push_back(static_cast<char>(std::stoi(raw.substr(k + 1, 2), nullptr, 16)));
                k += 2;
            } else {
                seg.push_back(raw[k]);
            }
        }
        out.push_back(seg);
        i = e + 1;
    }
    return out;
}

std::string form_value(const std::string& body, const std::string& name) {
    std::size_t i = 0;
    while (i < body.size()) {
        std::size_t e = body.find('&', i);
        if (e == std::string::npos) e = body.size();
        std::string pair = body.substr(i, e - i);
        // Compares from the start of the pair and includes the equals sign, so looking for "code"
        // does not match "xcode=1" or "codes=1". The value is returned as it was sent, without
        // decoding.
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        i = e + 1;
    }
    return {};
}

// Gives an empty string when the value is not an object, or the key is missing or not a string.
// That lets handle() pass a body that was empty or not JSON.
std::string str(const json::value& v, const char* key) {
    if (!v.is_object()) return {};
    auto* m = v.as_object().if_contains(key);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
}

}  // namespace

FakeGitHub::FakeGitHub() : state_(std::make_unique<State>()) {
    // The callback holds a plain pointer to this object, so the object must stay at the same
    // address while the server can still call it.
    http_.fallback([this](const RecordedRequest& req) { return handle(req); });
}

// Defined here because unique_ptr needs the complete State to destroy it, and the type is only
// complete in this file.
FakeGitHub::~FakeGitHub() = default;

void FakeGitHub::add_account(const std::string& token, const std::string& login,
                             const std::string& scope) {
    std::lock_guard lk(state_->mu);
    state_->accounts[token] = {login, scope};
}

void FakeGitHub::add_code(const std::string& code, const std::string& token) {
    std::lock_guard lk(state_->mu);
    state_->codes[code] = token;
}

// The caller gives updated_at, which is what decides the place in the repository list.
void FakeGitHub::add_repo(const std::string& owner, const std::string& name,
                          const std::string& description, const std::string& member,
                          const std::string& updated_at) {
    std::lock_guard lk(state_->mu);
    state_->create(owner, name, description, false, updated_at, member);
}

void FakeGitHub::add_empty_repo(const std::string& owner, const std::string& name) {
    std::lock_guard lk(state_->mu);
    // create() always makes a first commit; removing the branches is what makes the repository
    // look empty to the ref lookup, which then answers 409.
    state_->create(owner, name, "", false, state_->stamp()).refs.clear();
}

bool FakeGitHub::has_repo(const std::string& owner, const std::string& name) const {
    std::lock_guard lk(state_->mu);
    return state_->find(owner, name) != nullptr;
}

void FakeGitHub::remove_repo(const std::string& owner, const std::string& name) {
    std::lock_guard lk(state_->mu);
    state_->repos.erase(State::key(owner, name));
}

// An empty optional means there is no such repository, which is different from false for a public
// one.
std::optional<bool> FakeGitHub::is_private(const std::string& owner,
                                           const std::string& name) const {
    std::lock_guard lk(state_->mu);
    auto* r = state_->find(owner, name);
    if (r == nullptr) return std::nullopt;
    return r->is_private;
}

// Follows branch, commit, tree and blob to give path and content. An unknown repository or branch
// gives an empty map, and blobs uploaded while contents were not kept show as empty strings.
std::map<std::string, std::string> FakeGitHub::files(const std::string& owner,
                                                     const std::string& name,
                                                     const std::string& branch) const {
    std::lock_guard lk(state_->mu);
    std::map<std::string, std::string> out;
    auto* r = state_->find(owner, name);
    if (r == nullptr || !r->refs.count(branch)) return out;
    const auto& tree = state_->trees[state_->commits[r->refs[branch]].tree];
    for (const auto& [path, blob] : tree) out[path] = state_->blobs[blob];
    return out;
}

// Messages from newest to oldest. Only the first parent is followed, so the other side of a merge
// does not appear.
std::vector<std::string> FakeGitHub::history(const std::string& owner, const std::string& name,
                                             const std::string& branch) const {
    std::lock_guard lk(state_->mu);
    std::vector<std::string> out;
    auto* r = state_->find(owner, name);
    if (r == nullptr || !r->refs.count(branch)) return out;
    std::string at = r->refs[branch];
    while (!at.empty()) {
        const auto& c = state_->commits[at];
        out.push_back(c.message);
        at = c.parents.empty() ? std::string() : c.parents.front();
    }
    return out;
}

// With n = 3, uploads 3, 6 and 9 are refused. The count runs from the creation of the object, not
// from this call.
void FakeGitHub::throttle_blobs_every(int n) {
    std::lock_guard lk(state_->mu);
    state_->throttle_every = n;
}

// Affects uploads from now on. With false they still get ids, so a push works as usual, but their
// bytes are not held in memory.
void FakeGitHub::keep_contents(bool keep) {
    std::lock_guard lk(state_->mu);
    state_->keep_contents = keep;
}

int FakeGitHub::throttled() const {
    std::lock_guard lk(state_->mu);
    return state_->throttled;
}

Reply FakeGitHub::handle(const RecordedRequest& req) {
    auto& st = *state_;
    // Held for the whole request, so requests are answered one at a time and a test never sees one
    // half done.
    std::lock_guard lk(st.mu);
    const std::string base = http_.base_url();
    boost::system::error_code ec;
    // The overload with an error code is needed because the login request sends a form, not JSON.
    // A failed parse leaves body null and does not throw.
    json::value body = req.body.empty() ? json::value() : json::parse(req.body, ec);

    // Comes before the token check, since a client that is logging in has no token yet.
    if (req.method == "POST" && req.path == "/login/oauth/access_token") {
        auto it = st.codes.find(form_value(req.body, "code"));
        // A wrong code is answered with status 200 and an error field, so the client has to look
        // at the body to notice it.
        if (it == st.codes.end())
            return json_reply(200, json::object{{"error", "bad_verification_code"},
                                                {"error_description",
                                                 "The code passed is incorrect or expired."}});
        return json_reply(200, json::object{{"access_token", it->second},
                                            {"scope", st.accounts[it->second].scope},
                                            {"token_type", "bearer"}});
    }

    std::string auth = req.header("Authorization");
    // Starts at end(), so a missing header, another scheme and an unknown token all reach the same
    // 401.
    auto account = st.accounts.end();
    if (auth.rfind("Bearer ", 0) == 0) account = st.accounts.find(auth.substr(7));
    if (account == st.accounts.end()) return message(401, "Bad credentials");
    const std::string login = account->second.login;

    auto seg = segments(req.path);
    if (req.path == "/user" && req.method == "GET")
        return json_reply(200, json::object{{"login", login}});
    if (req.path == "/user/repos" && req.method == "GET") {
        std::vector<const State::Repo*> mine;
        for (auto& [k, r] : st.repos)
            if (r.owner == login || r.member == login) mine.push_back(&r);
        // Newest first. The stamps are compared as strings, so they need one common format; equal
        // ones keep the order of their keys.
        std::stable_sort(mine.begin(), mine.end(),
                         [](auto* a, auto* b) { return a->updated_at > b->updated_at; });
        int page = 1;
        // The character in front is part of the search so that "per_page=" is not mistaken for the
        // page number.
        for (std::string k : {"?page=", "&page="})
            if (auto p = req.target.find(k); p != std::string::npos)
                page = std::stoi(req.target.substr(p + k.size()));
        json::array out;
        // Pages hold 100 entries whatever size the client asks for: page 2 covers indexes 100 to
        // 199, and a page past the end is an empty array.
        for (std::size_t i = (page - 1) * 100; i < mine.size() && i < std::size_t(page) * 100; ++i)
            out.push_back(st.repo_json(*mine[i], base));
        return json_reply(200, out);
    }
    if (req.path == "/user/repos" && req.method == "POST") {
        std::string name = str(body, "name");
        // The lookup ignores case, so a name that differs only in its capitals is also refused.
        if (st.find(login, name) != nullptr)
            return json_reply(
                422, json::parse(
                         R"({"message":"Repository creation failed.",)"
                         R"("errors":[{"resource":"Repository","code":"custom",)"
                         R"("field":"name","message":"name already exists on this account"}]})"));
        auto& r = st.create(login, name, str(body, "description"),
                            body.as_object().at("private").as_bool(), st.stamp());
        return json_reply(201, st.repo_json(r, base));
    }
    if (seg.size() < 3 || seg[0] != "repos") return message(404, "Not Found");
    State::Repo* repo = st.find(seg[1], seg[2]);
    if (repo == nullptr) return message(404, "Not Found");
    if (seg.size() == 3) {
        if (req.method == "GET") return json_reply(200, st.repo_json(*repo, base));
        if (req.method == "DELETE") {
            // Both are needed: a token with the delete_repo scope, and ownership. Being the
            // repository's member is not enough.
            if (account->second.scope.find("delete_repo") == std::string::npos ||
                repo->owner != login)
                return message(403, "Must have admin rights to Repository.");
            st.repos.erase(State::key(seg[1], seg[2]));
            Reply r;
            r.status = 204;
            return r;
        }
    }
    if (seg.size() < 5 || seg[3] != "git") return message(404, "Not Found");
    const std::string& what = seg[4];
    // The path git/ref/heads/main splits into seven segments, with the branch last. A branch name
    // that contains a slash has to arrive encoded to stay in one segment.
    if (what == "ref" && seg.size() == 7 && req.method == "GET") {
        // Tested before the branch lookup, so that an empty repository gives 409 and only a
        // missing branch in a filled one gives 404.
        if (repo->refs.empty()) return message(409, "Git Repository is empty.");
        auto it = repo->refs.find(seg[6]);
        if (it == repo->refs.end()) return message(404, "Not Found");
        return json_reply(200, json::object{{"ref", "refs/heads/" + seg[6]},
                                            {"object", {{"sha", it->second}, {"type", "commit"}}}});
    }
    if (what == "commits" && seg.size() == 6 && req.method == "GET") {
        auto it = st.commits.find(seg[5]);
        if (it == st.commits.end()) return message(404, "Not Found");
        return json_reply(200, json::object{{"sha", seg[5]}, {"tree", {{"sha", it->second.tree}}}});
    }
    if (what == "blobs" && req.method == "POST") {
        // Counted before the throttle test, so refused uploads count too. With a limit of every 3,
        // upload 3 is refused and its retry is number 4, which goes through.
        ++st.blob_calls;
        if (st.throttle_every > 0 && st.blob_calls % st.throttle_every == 0) {
            ++st.throttled;
            Reply r = message(403, "You have exceeded a secondary rate limit.");
            r.headers.push_back({"Retry-After", "1"});
            return r;
        }
        auto content = auth::base64_decode(str(body, "content"));
        if (!content) return message(422, "bad base64");
        // Lets a test make one particular file fail for good, in contrast to the throttle, where a
        // retry can succeed.
        if (content->find(kRejectedBlobMarker) != std::string::npos)
            return message(422, "blob rejected");
        std::string sha = st.id("b");
        st.blobs[sha] = st.keep_contents ? std::move(*content) : std::string();
        return json_reply(201, json::object{{"sha", sha}});
    }
    if (what == "trees" && req.method == "POST") {
        std::map<std::string, std::string> tree;
        if (auto b = str(body, "base_tree"); !b.empty()) {
            if (!st.trees.count(b)) return message(422, "base_tree not found");
            // Works on a copy, so the base tree stays as it was. The entries below add new paths
            // or replace existing ones, and paths they do not name are carried over. Without a
            // base the tree holds only the listed entries.
            tree = st.trees[b];
        }
        for (auto& e : body.as_object().at("tree").as_array()) tree[str(e, "path")] = str(e, "sha");
        std::string sha = st.id("t");
        st.trees[sha] = std::move(tree);
        return json_reply(201, json::object{{"sha", sha}});
    }
    if (what == "commits" && req.method == "POST") {
        State::Commit c{str(body, "tree"), {}, str(body, "message")};
        // Without parents the commit becomes a root, and history() stops there.
        if (auto* p = body.as_object().if_contains("parents"))
            for (auto& x : p->as_array()) c.parents.push_back(std::string(x.as_string()));
        std::string sha = st.id("c");
        st.commits[sha] = std::move(c);
        return json_reply(201, json::object{{"sha", sha}});
    }
    if (what == "refs" && seg.size() == 5 && req.method == "POST") {
        std::string ref = str(body, "ref");
        // Cuts the prefix by its length: "refs/heads/dev" becomes "dev", the form in which refs
        // keeps its keys.
        std::string branch = ref.substr(std::string("refs/heads/").size());
        if (repo->refs.count(branch)) return message(422, "Reference already exists");
        repo->refs[branch] = str(body, "sha");
        return json_reply(201, json::object{{"ref", ref}});
    }
    if (what == "refs" && seg.size() == 7 && req.method == "PATCH") {
        auto it = repo->refs.find(seg[6]);
        if (it == repo->refs.end()) return message(422, "Reference does not exist");
        std::string sha = str(body, "sha");
        bool force = body.as_object().at("force").as_bool();
        const auto& parents = st.commits[sha].parents;
        // Without force, the branch's current commit must be a direct parent of the new one. If
        // the branch is at c3, a commit with parent c3 is accepted, while one built on an older
        // commit gets 422. This is how a client learns that the branch has moved in the meantime.
        if (!force && std::find(parents.begin(), parents.end(), it->second) == parents.end())
            return message(422, "Update is not a fast forward");
        it->second = sha;
        // A push counts as an update, and the repository list is sorted by this stamp.
        repo->updated_at = st.stamp();
        return json_reply(200, json::object{{"ref", "refs/heads/" + seg[6]}});
    }
    return message(404, "Not Found");
}

}  // namespace tavrin::test
