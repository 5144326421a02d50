// The server's own request and answer types. Handlers see only these; the
// Beast transport lives in server.cpp.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;  // upper case, e.g. "GET"
    std::string target;  // as received, with the query
    std::string path;    // percent-decoded path without the query
    Headers headers;
    std::string body;
    std::string remote_address;
    bool websocket_upgrade = false;

    // Filled while routing.
    std::vector<std::pair<std::string, std::string>> params;  // path parameters
    std::vector<std::pair<std::string, std::string>> query;   // decoded query pairs

    // Per-request values set by middleware.
    std::optional<std::uint64_t> staff_id;
    std::optional<std::string> staff_email;
    bool ws_allowed = false;

    // Header value (case-insensitive name), or "".
    std::string_view header(std::string_view name) const;
    std::string_view param(std::string_view name) const;
    // First value of a query parameter, or "".
    std::string_view query_value(std::string_view name) const;
    bool has_query(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    Headers headers;
    // When set, the body is streamed from this file instead of `body`.
    std::optional<std::filesystem::path> file;
    // Set by the socket route: the transport hands the connection over.
    bool upgrade = false;

    void set_header(std::string name, std::string value);
};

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
