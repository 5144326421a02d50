#include "http/app.hpp"

#include <exception>

namespace tavrin::http {

namespace {
constexpr const char* kAllowMethods = "GET, POST, PATCH, PUT, DELETE, OPTIONS";
constexpr const char* kAllowHeaders = "Origin, Content-Type, Accept, Authorization";
constexpr const char* kExposeHeaders = "Content-Disposition, Content-Length";
}  // namespace

void add_cors_headers(Response& r) {
    r.set_header("Access-Control-Allow-Origin", "*");
    r.set_header("Access-Control-Expose-Headers", kExposeHeaders);
    r.set_header("Vary", "Origin");
}

bool is_preflight(const Request& req) {
    return req.method == "OPTIONS" && !req.header("Access-Control-Request-Method").empty();
}

Response preflight_response() {
    Response r;
    r.status = 204;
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

Response App::handle(Request& req) const {
    if (is_preflight(req)) return preflight_response();
    Response r;
    try {
        r = router_.dispatch(req);
    } catch (const std::exception& e) {
        r = plain(500, e.what());
    } catch (...) {
        r = plain(500, "unexpected fault");
    }
    add_cors_headers(r);
    return r;
}

}  // namespace tavrin::http
