/*
 * Wraps the router so that exceptions become answers and answers carry cross-origin headers. begin
 * runs the routes from the start; when it gives no answer, its resume_at tells resume where to go
 * on. Preflight requests are dealt with before routing. guarded catches what a routing step throws
 * and hands the answer to finish.
 */
#include "http/app.hpp"

#include <exception>

#include "http/json_body.hpp"

namespace tavrin::http {

namespace {
constexpr const char* kAllowMethods = "GET, POST, PATCH, PUT, DELETE, OPTIONS";
constexpr const char* kAllowHeaders = "Origin, Content-Type, Accept, Authorization";
}  // namespace

void add_cors_headers(Response& r) {
    // Only a flag: the transport writes the constant lines, and the header list is not touched.
    r.cors = true;
}

std::string_view cors_header_lines() {
    return "Access-Control-Allow-Origin: *\r\n"
           "Access-Control-Expose-Headers: Content-Disposition, Content-Length\r\n"
           "Vary: Origin\r\n";
}

bool is_preflight(const Request& req) {
    // An OPTIONS request without that header goes on to the routes.
    return req.method == "OPTIONS" && !req.header("Access-Control-Request-Method").empty();
}

Response preflight_response() {
    Response r;
    r.status = 204;
    // Set as ordinary headers because this answer skips finish: cors stays false, so the origin
    // header is not sent twice.
    r.set_header("Access-Control-Allow-Origin", "*");
    r.set_header("Access-Control-Allow-Methods", kAllowMethods);
    r.set_header("Access-Control-Allow-Headers", kAllowHeaders);
    r.set_header("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    return r;
}

std::optional<Response> websocket_guard(Request& req) {
    if (!req.websocket_upgrade) return plain(426, "Upgrade Required");
    req.ws_allowed = true;
    return std::nullopt;
}

namespace {

// Cross-origin headers on a late answer too.
void finish(Response& r) {
    if (r.deferred) {
        // The wrapper marks the late answer before the real completion gets it. A flag on r itself
        // would be lost, as the transport does not write r.
        r.deferred = [start = std::move(r.deferred)](Completion done) {
            start([done = std::move(done)](Response late) {
                add_cors_headers(late);
                done(std::move(late));
            });
        };
        return;
    }
    add_cors_headers(r);
}

template <class F>
Router::Outcome guarded(F&& step) {
    Router::Outcome out;
    try {
        out = step();
    } catch (const BodyMemoryBusy&) {
        // BodyMemoryBusy does not derive from std::exception; without its own handler it would end
        // as a 500 that invites no retry.
        out.answer = error(503, "Máy chủ đang bận. Vui lòng thử lại sau.");
        out.answer->set_header("Retry-After", "5");
    } catch (const std::exception& e) {
        out.answer = plain(500, e.what());
    } catch (...) {
        out.answer = plain(500, "unexpected fault");
    }
    if (out.answer) finish(*out.answer);
    return out;
}

}  // namespace

Router::Outcome App::begin(Request& req) const {
    if (is_preflight(req)) return {preflight_response(), 0};
    return guarded([&] { return router_.run(req, 0, false); });
}

Response App::resume(Request& req, std::size_t at) const {
    // Relies on the router giving an answer whenever its last argument is true.
    return std::move(*guarded([&] { return router_.run(req, at, true); }).answer);
}

Router::Outcome App::check_head(Request& req, std::size_t from, bool on_worker) const {
    // Lets a preflight pass so that begin can answer it.
    if (is_preflight(req)) return {std::nullopt, Router::kHeadPassed};
    return guarded([&] { return router_.check_head(req, from, on_worker); });
}

Response App::handle(Request& req) const {
    auto first = begin(req);
    if (first.answer) return std::move(*first.answer);
    return resume(req, first.resume_at);
}

}  // namespace tavrin::http
