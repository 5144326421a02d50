// The request pipeline in front of the route table: fault recovery, then
// cross-origin handling, then the ordered routes.
#pragma once

#include "http/message.hpp"
#include "http/router.hpp"

namespace tavrin::http {

class App {
  public:
    Router& router() { return router_; }
    const Router& router() const { return router_; }

    // Never throws: a fault inside a handler becomes a plain-text 500.
    // Each answer carries the cross-origin headers, a late one too.
    //
    // The transport calls begin() on the I/O thread; when it gives no
    // answer, resume() finishes the request on a worker. handle() does both
    // on the calling thread.
    Router::Outcome begin(Request& req) const;
    Response resume(Request& req, std::size_t at) const;
    Response handle(Request& req) const;
    // The checks that need only the head (see Router::check_head), with the
    // same fault recovery and cross-origin headers.
    Router::Outcome check_head(Request& req, std::size_t from, bool on_worker) const;

  private:
    Router router_;
};

// Middleware for the socket prefix: anything but an upgrade request gets
// 426 "Upgrade Required"; an upgrade request is marked allowed.
std::optional<Response> websocket_guard(Request& req);

// Headers every answer carries, and the preflight answer.
void add_cors_headers(Response& r);
// The header lines that add_cors_headers stands for, each ending in CR LF.
std::string_view cors_header_lines();
bool is_preflight(const Request& req);
Response preflight_response();

}  // namespace tavrin::http
