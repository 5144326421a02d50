// Ordered routing: middleware and routes form one list, and a request runs
// through the matching entries in registration order until a route answers.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/metrics.hpp"

namespace tavrin::http {

using Handler = std::function<Response(Request&)>;
// Gives an answer to stop the request, or nothing to pass it on.
using Middleware = std::function<std::optional<Response>(Request&)>;

// How the transport treats a route, decided once the request head is read.
struct RouteOptions {
    // Blocking handlers (database, files, bcrypt) run on the worker pool;
    // the others run on the I/O thread that read the request.
    bool blocking = true;
    // The body goes to a temporary file (Request::body_file) instead of
    // memory: for large uploads that the handler reads from disk.
    bool spool_body = false;
    // Short blocking steps that arrive all day from every machine (the
    // student agents' reports and polls) run on workers of their own, so a
    // burst of slow staff work never makes them queue.
    bool own_lane = false;
    // Middleware that needs only the request head (the staff guard): the
    // transport also runs it before reading a body, so a request it refuses
    // never costs its body.
    bool head_check = false;
};
inline constexpr RouteOptions kInline{.blocking = false};
inline constexpr RouteOptions kHeadGuard{.blocking = false, .head_check = true};
inline constexpr RouteOptions kSpoolBody{.blocking = true, .spool_body = true};
inline constexpr RouteOptions kAgentLane{.blocking = true, .own_lane = true};
// Tried on the I/O thread first: a handler that finds it must block after
// all (what it needs is not in memory) answers http::needs_worker() while
// Request::on_io_thread, and runs again on the agents' workers.
inline constexpr RouteOptions kAgentLaneFromMemory{.blocking = false, .own_lane = true};

class Router {
  public:
    // Middleware for every method on `prefix` and the paths below it. A
    // non-blocking middleware or route that finds it must block after all (a
    // cache miss, say) answers http::needs_worker() while
    // Request::on_io_thread.
    void use(std::string prefix, Middleware mw, RouteOptions o = {});
    void add(std::string method, std::string pattern, Handler h, RouteOptions o = {});
    void get(std::string pattern, Handler h, RouteOptions o = {}) {
        add("GET", std::move(pattern), std::move(h), o);
    }
    void post(std::string pattern, Handler h, RouteOptions o = {}) {
        add("POST", std::move(pattern), std::move(h), o);
    }
    void put(std::string pattern, Handler h, RouteOptions o = {}) {
        add("PUT", std::move(pattern), std::move(h), o);
    }
    void patch(std::string pattern, Handler h, RouteOptions o = {}) {
        add("PATCH", std::move(pattern), std::move(h), o);
    }
    void del(std::string pattern, Handler h, RouteOptions o = {}) {
        add("DELETE", std::move(pattern), std::move(h), o);
    }

    // Files under `root` for GET and HEAD below `prefix`; a directory serves
    // its index.html; nothing is listed.
    void static_files(std::string prefix, std::filesystem::path root);

    // Runs the list from entry `from`; answers the plain-text 405 or 404 when
    // nothing answered. On the I/O thread (`on_worker` false) it stops before
    // the first blocking entry that applies and says where to resume.
    struct Outcome {
        std::optional<Response> answer;
        std::size_t resume_at = 0;  // meaningful when there is no answer
    };
    Outcome run(Request& req, std::size_t from, bool on_worker) const;
    // All of it on the calling thread.
    Response dispatch(Request& req) const;

    // Runs only the head-check middleware that applies before the route
    // that will answer. An answer refuses the request; `resume_at` is
    // kHeadPassed when everything passed, or the entry to run again on a
    // worker (a middleware that must block).
    static constexpr std::size_t kHeadPassed = static_cast<std::size_t>(-1);
    Outcome check_head(Request& req, std::size_t from, bool on_worker) const;

    // The options of the route that will answer (by method and path), for
    // decisions made once the request head is read; defaults otherwise.
    RouteOptions options_for(const Request& req) const;

    std::size_t route_count() const;

    // The request figures of every route and of the static files, then
    // those of the requests that matched nothing ("unmatched").
    template <class F>
    void for_each_figures(F&& f) const {
        for (const auto& e : entries_)
            if (e.figures) f(*e.figures);
        f(*unmatched_);
    }
    // Counted into from the transport, hence not const.
    RouteFigures& unmatched() const { return *unmatched_; }
    // Every route's method and pattern ("/api/classes/:rkId"), in order; for
    // checking the published description of the interface against the table.
    void for_each_route(
        const std::function<void(std::string_view method, std::string_view pattern)>& fn) const;
    // The options of entry `i` (a resume point given by run()).
    const RouteOptions& options_at(std::size_t i) const { return entries_.at(i).options; }

  private:
    struct Entry {
        enum class Kind { middleware, route, files } kind;
        std::string method;
        std::vector<std::string> segments;  // lower-cased pattern segments
        Middleware mw;
        Handler handler;
        std::filesystem::path root;
        RouteOptions options;
        // Routes and static files; allocated once, here, so the request
        // path only follows a pointer.
        std::unique_ptr<RouteFigures> figures;
    };
    // The figures of the route that would answer, looked for from entry
    // `from` on (a request a middleware answered).
    RouteFigures* figures_after(const Request& req, std::size_t from,
                                const std::vector<std::string>& path,
                                const std::vector<std::string>& lowered) const;

    std::vector<Entry> entries_;
    std::unique_ptr<RouteFigures> unmatched_ = std::make_unique<RouteFigures>("unmatched");
};

// Answer of a middleware that must run on a worker after all.
Response needs_worker();

// Path and pattern helpers, exposed for tests.
std::vector<std::string> split_path(std::string_view path);
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    const std::vector<std::string>& rest);
std::string_view mime_type(const std::filesystem::path& file);

}  // namespace tavrin::http
