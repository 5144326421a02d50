/*
 * Keeps middleware, routes and static file trees in one list and finds the entry that answers a
 * request. check_head() walks the list for middleware that needs only the request head; run()
 * walks it to produce the answer. When the I/O thread must not go on, both give back the index of
 * the entry to run, and the caller continues from there on a worker. Literal segments are compared
 * in lower case, while parameters and file names keep the spelling sent. Registration order
 * decides which of several matching entries comes first.
 */
#include "http/router.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <system_error>

namespace tavrin::http {

namespace {

// A GET route also takes HEAD, so if it is registered before a HEAD route for the same path, it
// wins.
bool method_matches(const std::string& route, const std::string& req) {
    return route == req || (route == "GET" && req == "HEAD");
}

// Matches path segments (and their lower-case forms) against a pattern;
// fills :name parameters from the segments as sent.
bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& path,
           const std::vector<std::string>& lowered,
           std::vector<std::pair<std::string, std::string>>* params) {
    // Patterns have no wildcard for several segments, so the lengths must agree. The loop also
    // relies on lowered being as long as path.
    if (pattern.size() != path.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const auto& p = pattern[i];
        if (!p.empty() && p[0] == ':') continue;
        if (p != lowered[i]) return false;
    }
    // Filled only once the whole pattern matches, so a failed attempt leaves the caller's
    // parameters alone. "/api/classes/:rkId" against "/API/Classes/Ab7" gives rkId = "Ab7". Null
    // asks for the test only.
    if (params) {
        params->clear();
        for (size_t i = 0; i < pattern.size(); ++i)
            if (!pattern[i].empty() && pattern[i][0] == ':')
                params->emplace_back(pattern[i].substr(1), path[i]);
    }
    return true;
}

// Compares whole segments: "/api" covers "/api" and "/api/x" but not "/apix". An empty prefix
// covers every path.
bool starts_with_segments(const std::vector<std::string>& prefix,
                          const std::vector<std::string>& lowered) {
    if (prefix.size() > lowered.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (prefix[i] != lowered[i]) return false;
    return true;
}

}  // namespace

// Runs of slashes count as one and a trailing slash is ignored: "//a/b/" gives "a" and "b", and
// "/" gives an empty list. No segment is ever empty, which add() relies on when it reads s[0].
std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i >= path.size()) break;
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        out.emplace_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

void Router::use(std::string prefix, Middleware mw, RouteOptions o) {
    // The initializers are positional and must follow the field order of Entry. Middleware gets no
    // figures of its own.
    Entry e{Entry::Kind::middleware, {}, {}, std::move(mw), {}, {}, o, nullptr};
    for (auto& s : split_path(prefix)) e.segments.push_back(to_lower_ascii(s));
    entries_.push_back(std::move(e));
}

void Router::add(std::string method, std::string pattern, Handler h, RouteOptions o) {
    Entry e{Entry::Kind::route, std::move(method), {}, {}, std::move(h), {}, o, nullptr};
    // A parameter keeps its case because match() hands its name to the handler as written.
    for (auto& s : split_path(pattern)) e.segments.push_back(s[0] == ':' ? s : to_lower_ascii(s));
    // The label is the pattern as registered, not the lower-cased segments. Holding the figures by
    // pointer keeps their address fixed when entries_ grows; requests carry that address.
    e.figures = std::make_unique<RouteFigures>(pattern.empty() ? "/" : pattern);
    entries_.push_back(std::move(e));
}

void Router::static_files(std::string prefix, std::filesystem::path root) {
    // Looking up a file is a couple of system calls on local disk: cheap
    // enough for the I/O thread.
    Entry e{Entry::Kind::files, {}, {}, {}, {}, std::move(root), kInline, nullptr};
    for (auto& s : split_path(prefix)) e.segments.push_back(to_lower_ascii(s));
    // Files are counted together under their prefix: a series per file
    // would let clients add series by asking for names.
    e.figures =
        std::make_unique<RouteFigures>((prefix.ends_with('/') ? prefix : prefix + "/") + "*");
    entries_.push_back(std::move(e));
}

std::size_t Router::route_count() const {
    return std::count_if(entries_.begin(), entries_.end(),
                         [](const Entry& e) { return e.kind == Entry::Kind::route; });
}

void Router::for_each_route(
    const std::function<void(std::string_view method, std::string_view pattern)>& fn) const {
    for (const auto& e : entries_) {
        if (e.kind != Entry::Kind::route) continue;
        std::string pattern;
        // Rebuilt from the stored segments, so "/API/Users/:Id" is reported as "/api/users/:Id".
        // The view passed to fn lasts only for that call.
        for (const auto& s : e.segments) pattern += "/" + s;
        fn(e.method, pattern.empty() ? "/" : pattern);
    }
}

// Checks the segments as text first, then the place on disk they lead to. Nothing is returned for
// a refused name or a missing file, and run() then tries later entries.
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    const std::vector<std::string>& rest) {
    namespace fs = std::filesystem;
    fs::path p = root;
    for (auto& seg : rest) {
        // Never step outside the root: no parent references, no hidden tricks.
        // A decoded "%2F" or "%00" inside a segment never names a file.
        if (seg.empty() || seg == ".." || seg == "." || seg.find('\0') != std::string::npos ||
            seg.find('/') != std::string::npos || seg.find('\\') != std::string::npos)
            return std::nullopt;
        p /= seg;
    }
    std::error_code ec;
    // With no segments left, p is the root itself, so a request for the bare prefix gets the
    // root's index.html.
    if (fs::is_directory(p, ec)) p /= "index.html";
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    // Resolves symbolic links on both sides, so a link below the root that leads elsewhere is
    // judged by its target.
    auto canon_root = fs::weakly_canonical(root, ec);
    auto canon = fs::weakly_canonical(p, ec);
    if (ec) return std::nullopt;
    auto rel = canon.lexically_relative(canon_root);
    // With root /srv/www, /srv/www/a.css gives "a.css" and passes, while /etc/x gives
    // "../../etc/x" and is refused. An empty result means no relative path exists.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return canon;
}

std::string_view mime_type(const std::filesystem::path& file) {
    static const std::pair<std::string_view, std::string_view> table[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".zip", "application/zip"},
    };
    // Only the last extension counts, in any case: "A.PNG" is image/png, while "x.tar.gz" is
    // looked up as ".gz" and gets the default.
    auto ext = to_lower_ascii(file.extension().string());
    for (auto& [e, t] : table)
        if (e == ext) return t;
    return "application/octet-stream";
}

// Only the flag matters: run() discards this response and never sends it.
Response needs_worker() {
    Response r;
    r.retry_on_worker = true;
    return r;
}

namespace {

// Segments as sent and lower-cased, computed when the transport did not
// already (requests made in process by tests).
struct PathView {
    // Both refer either to the request's own vectors or to the caller's scratch vectors, which
    // must outlive the view.
    const std::vector<std::string>& path;
    const std::vector<std::string>& lowered;
};

PathView path_of(const Request& req, std::vector<std::string>& path_scratch,
                 std::vector<std::string>& lowered_scratch) {
    const std::vector<std::string>* path = &req.segments;
    // For "/" the list is rightly empty; splitting again then yields the same empty list.
    if (path->empty() && !req.path.empty()) {
        path_scratch = split_path(req.path);
        path = &path_scratch;
    }
    // The request's lower-cased list is used only beside its own segments and at equal length,
    // since match() indexes both in parallel.
    if (req.lowered_segments.size() == path->size() && path == &req.segments)
        return {*path, req.lowered_segments};
    lowered_scratch.reserve(path->size());
    for (auto& s : *path) lowered_scratch.push_back(to_lower_ascii(s));
    return {*path, lowered_scratch};
}

}  // namespace

// Runs middleware entry `i`: its answer, a resume point when it must run on
// a worker after all, or nothing when it passes the request on (a worker
// never defers further, so there its deferral counts as passing on).
namespace {
std::optional<Router::Outcome> run_middleware(const Middleware& mw, Request& req, std::size_t i,
                                              bool on_worker) {
    // Set only around the call, so that the middleware knows whether it may answer needs_worker().
    req.on_io_thread = !on_worker;
    auto r = mw(req);
    req.on_io_thread = false;
    if (r && r->retry_on_worker) {
        // Resuming at i calls the same middleware again from its start, so whatever it did before
        // deferring is done twice.
        if (!on_worker) return Router::Outcome{std::nullopt, i};
        return std::nullopt;
    }
    if (r) return Router::Outcome{std::move(r), 0};
    return std::nullopt;
}
}  // namespace

// Uses the same order and tests as run(), but looks at routes only. A static file or an unknown
// path gets the defaults, where blocking is true.
RouteOptions Router::options_for(const Request& req) const {
    std::vector<std::string> path_scratch, lowered_scratch;
    auto [path, lowered] = path_of(req, path_scratch, lowered_scratch);
    for (const auto& e : entries_) {
        if (e.kind == Entry::Kind::route && method_matches(e.method, req.method) &&
            match(e.segments, path, lowered, nullptr))
            return e.options;
    }
    return {};
}

Router::Outcome Router::run(Request& req, std::size_t from, bool on_worker) const {
    std::vector<std::string> path_scratch, lowered_scratch;
    auto [path, lowered] = path_of(req, path_scratch, lowered_scratch);
    for (std::size_t i = from; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        switch (e.kind) {
            case Entry::Kind::middleware:
                if (starts_with_segments(e.segments, lowered)) {
                    // Tested before the call, so a blocking middleware never starts on the I/O
                    // thread. Entries before i have already run and are not repeated.
                    if (!on_worker && e.options.blocking) return {std::nullopt, i};
                    if (auto out = run_middleware(e.mw, req, i, on_worker)) {
                        // A request stopped here, such as a refused login, is counted under the
                        // route it was meant for, or gets null when no later route matches.
                        if (out->answer) req.figures = figures_after(req, i + 1, path, lowered);
                        return std::move(*out);
                    }
                }
                break;
            case Entry::Kind::route:
                if (method_matches(e.method, req.method) &&
                    match(e.segments, path, lowered, &req.params)) {
                    if (!on_worker && e.options.blocking) return {std::nullopt, i};
                    // Set before the handler runs, so the request is tied to its route whatever
                    // the handler answers.
                    req.figures = e.figures.get();
                    req.on_io_thread = !on_worker;
                    Response r = e.handler(req);
                    req.on_io_thread = false;
                    if (r.retry_on_worker) {
                        // The first response is dropped and the handler runs again from the start
                        // on a worker, where match() fills the parameters anew.
                        if (!on_worker) return {std::nullopt, i};
                        // Only the I/O thread may pass a request on.
                        return {plain(500, "Internal Server Error"), 0};
                    }
                    return {std::move(r), 0};
                }
                break;
            case Entry::Kind::files:
                if ((req.method == "GET" || req.method == "HEAD") &&
                    starts_with_segments(e.segments, lowered)) {
                    // Taken from the path as sent, since file names may depend on case:
                    // "/Assets/Img/Logo.png" under "/assets" leaves "Img" and "Logo.png".
                    std::vector<std::string> rest(path.begin() + e.segments.size(), path.end());
                    // When no file is found the walk goes on, so a route registered later can
                    // still answer this path.
                    if (auto file = resolve_static(e.root, rest)) {
                        req.figures = e.figures.get();
                        Response r;
                        r.content_type = std::string(mime_type(*file));
                        r.file = std::move(*file);
                        return {std::move(r), 0};
                    }
                }
                break;
        }
    }
    // Searches the whole list again from 0, this time ignoring the method: a POST to a path that
    // has only a GET route gets 405 rather than 404.
    for (const auto& e : entries_) {
        if (e.kind == Entry::Kind::route && match(e.segments, path, lowered, nullptr))
            return {plain(405, "Method Not Allowed"), 0};
    }
    return {plain(404, "Cannot " + req.method + " " + req.path), 0};
}

// Starting at `from` loses nothing: the walk has already tried the earlier routes without a match.
// Static trees are not considered.
RouteFigures* Router::figures_after(const Request& req, std::size_t from,
                                    const std::vector<std::string>& path,
                                    const std::vector<std::string>& lowered) const {
    for (std::size_t i = from; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        if (e.kind == Entry::Kind::route && method_matches(e.method, req.method) &&
            match(e.segments, path, lowered, nullptr))
            return e.figures.get();
    }
    return nullptr;
}

Router::Outcome Router::check_head(Request& req, std::size_t from, bool on_worker) const {
    std::vector<std::string> path_scratch, lowered_scratch;
    auto [path, lowered] = path_of(req, path_scratch, lowered_scratch);
    for (std::size_t i = from; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        switch (e.kind) {
            case Entry::Kind::middleware:
                // Other middleware is left to run(). The blocking option is not consulted here; a
                // middleware that must block says so with needs_worker(), and its index is
                // returned.
                if (e.options.head_check && starts_with_segments(e.segments, lowered))
                    if (auto out = run_middleware(e.mw, req, i, on_worker)) {
                        if (out->answer) req.figures = figures_after(req, i + 1, path, lowered);
                        return std::move(*out);
                    }
                break;
            case Entry::Kind::route:
                // The route that will answer comes before any further check.
                if (method_matches(e.method, req.method) &&
                    match(e.segments, path, lowered, nullptr))
                    return {std::nullopt, kHeadPassed};
                break;
            // Whether a file would answer is not looked up, so checks registered after a static
            // tree still apply to its requests.
            case Entry::Kind::files:
                break;
        }
    }
    // Not an entry index: given to run() as `from`, it would skip the list and end in 405 or 404.
    return {std::nullopt, kHeadPassed};
}

Response Router::dispatch(Request& req) const {
    // Reading the answer unchecked relies on on_worker being true: run() leaves it empty only on
    // the I/O thread.
    return std::move(*run(req, 0, true).answer);
}

}  // namespace tavrin::http
