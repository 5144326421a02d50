// The server's own request and answer types. Handlers see only these; the
// Beast transport lives in server.cpp.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {
class MemoryBudget;
}

namespace tavrin::http {

class RouteFigures;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // upper case, e.g. "GET"
    std::string target;  // as received, with the query
    std::string path;    // percent-decoded path without the query (for messages)
    // The path split on "/" first, then each segment percent-decoded, so an
    // encoded "%2F" never makes a segment boundary.
    std::vector<std::string> segments;
    std::vector<std::string> lowered_segments;  // the same in ASCII lower case
    Headers headers;
    // The body in memory, or, for routes that spool it, in `body_file` (a
    // temporary file removed when the request ends) with `body` left empty.
    std::string body;
    std::optional<std::filesystem::path> body_file;
    std::uint64_t body_size = 0;
    // What decoding the body may draw on (see JsonBody); none in tests
    // that build requests by hand.
    MemoryBudget* body_budget = nullptr;
    // The client: the connection's peer, or the client a trusted load
    // balancer named for it.
    std::string remote_address;
    std::uint16_t remote_port = 0;
    bool websocket_upgrade = false;

    // Filled while routing.
    std::vector<std::pair<std::string, std::string>> params;  // path parameters
    std::vector<std::pair<std::string, std::string>> query;   // decoded query pairs

    // Per-request values set by middleware.
    std::optional<std::uint64_t> staff_id;
    std::optional<std::string> staff_email;
    bool ws_allowed = false;
    // The figures of the route (or static files) that answered, set while
    // routing; none for a request that matched nothing.
    RouteFigures* figures = nullptr;
    // True while middleware runs on the I/O thread, where it must not block.
    bool on_io_thread = false;

    // Empties the request for the next one on the same connection, keeping
    // small buffers and dropping large ones.
    void reset();

    // Header value (case-insensitive name), or "".
    std::string_view header(std::string_view name) const;
    std::string_view param(std::string_view name) const;
    // First value of a query parameter, or "".
    std::string_view query_value(std::string_view name) const;
    bool has_query(std::string_view name) const;
};

struct Response;
// Hands a late answer to the transport; may be called from any thread, once.
using Completion = std::function<void(Response)>;

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    Headers headers;
    // When set, the body is streamed from this file instead of `body`.
    std::optional<std::filesystem::path> file;
    // Set by the socket route: the transport hands the connection over.
    bool upgrade = false;
    // Set by a handler that waits on an outside service: instead of writing
    // this answer the transport calls `deferred` with a completion, and the
    // outbound work answers through it later, holding no request worker.
    std::function<void(Completion)> deferred;
    // Carries the cross-origin headers of every ordinary answer (written by
    // the transport from constants, see add_cors_headers).
    bool cors = false;
    // Set by http::needs_worker(): run this middleware or route again on a
    // worker.
    bool retry_on_worker = false;
    // Runs once the answer was written or the connection failed (e.g. to
    // remove a generated archive).
    std::function<void()> after_send;

    void set_header(std::string name, std::string value);
};

// An answer given later through the completion; see Response::deferred.
Response later(std::function<void(Completion)> start);

// Answer conventions.
Response json(int status, const boost::json::value& body);
Response ok();                                         // {"ok": true}
Response ok_message(std::string_view message);         // {"ok": true, "message": ...}
Response ok_data(boost::json::value data);             // {"ok": true, "data": ...}
Response data(boost::json::value list);                // {"data": [...]}
Response error(int status, std::string_view message);  // {"error": ...}
// The plain-text answer of the error handler.
Response plain(int status, std::string_view text);

}  // namespace tavrin::http
