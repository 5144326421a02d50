/*
 * Looks up values in a request and builds the common answers. The value lookups return views into
 * the request, valid until it is changed or reset, and an empty view for a missing name. The JSON
 * builders other than ok go through json.
 */
#include "http/message.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <strings.h>

namespace tavrin::http {

namespace {
// Sizes are compared first, as the views need not end in a NUL and strncasecmp must not read past
// the shorter one.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

void Request::reset() {
    constexpr std::size_t kKeep = 64 * 1024;
    method.clear();
    target.clear();
    path.clear();
    segments.clear();
    lowered_segments.clear();
    headers.clear();
    // clear keeps the capacity; swapping with an empty string gives a large buffer back. Capacity
    // decides, so a short body in a 100 KiB buffer drops it too.
    if (body.capacity() > kKeep) {
        std::string().swap(body);
    } else {
        body.clear();
    }
    body_file.reset();
    body_size = 0;
    remote_address.clear();
    remote_port = 0;
    websocket_upgrade = false;
    params.clear();
    query.clear();
    staff_id.reset();
    staff_email.reset();
    ws_allowed = false;
    figures = nullptr;
    on_io_thread = false;
}

// The first of several headers with the same name wins.
std::string_view Request::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

std::string_view Request::param(std::string_view name) const {
    for (auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

std::string_view Request::query_value(std::string_view name) const {
    for (auto& [k, v] : query)
        if (k == name) return v;
    return {};
}

// Tells a parameter sent with an empty value from one not sent, which query_value cannot.
bool Request::has_query(std::string_view name) const {
    for (auto& [k, v] : query)
        if (k == name) return true;
    return false;
}

// A name that differs only in case is replaced in place, with its old spelling, so setting a
// header twice does not send it twice.
void Response::set_header(std::string name, std::string value) {
    for (auto& [k, v] : headers) {
        if (iequals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

Response later(std::function<void(Completion)> start) {
    Response r;
    // The other fields keep their defaults, since the transport calls deferred instead of writing
    // this answer.
    r.deferred = std::move(start);
    return r;
}

Response json(int status, const boost::json::value& body) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    // Serializing escapes strings, so a message with quotes in it stays valid JSON.
    r.body = boost::json::serialize(body);
    return r;
}

Response ok() {
    Response r;
    r.content_type = "application/json";
    r.body = R"({"ok":true})";
    return r;
}

Response ok_message(std::string_view message) {
    return json(200, boost::json::object{{"ok", true}, {"message", message}});
}

Response ok_data(boost::json::value data) {
    boost::json::object o;
    o["ok"] = true;
    o["data"] = std::move(data);
    return json(200, o);
}

Response data(boost::json::value list) {
    boost::json::object o;
    o["data"] = std::move(list);
    return json(200, o);
}

Response error(int status, std::string_view message) {
    return json(status, boost::json::object{{"error", message}});
}

Response plain(int status, std::string_view text) {
    Response r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::string(text);
    return r;
}

}  // namespace tavrin::http
