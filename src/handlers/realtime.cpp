/*
 * Answers a socket request with an upgrade mark for the transport, and lists a class's online
 * students as the hub knows them.
 */
#include "handlers/realtime.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "handlers/common.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

http::Handler WebSocketHandler(Services&) {
    return [](http::Request& req) {
        if (!req.ws_allowed) return http::plain(426, "Upgrade Required");
        // Seen only when no socket endpoint is installed.
        http::Response r = http::plain(503, "Service Unavailable");
        // The flag asks for the hand-over; the 503 around it is the fallback answer.
        r.upgrade = true;
        return r;
    };
}

http::Handler GetOnlineStudentsHandler(Services& s) {
    return [&s](http::Request& req) {
        auto class_id = parse_int64(req.param("rkId"));
        if (!class_id) return http::error(400, "Invalid class rkId");
        json::array ids;
        for (auto id : s.hub.GetOnlineStudentIDs(*class_id)) ids.push_back(id);
        // A class with nobody online gives an empty array, not an error.
        return http::json(200, json::object{{"onlineStudentIds", std::move(ids)}});
    };
}

}  // namespace tavrin::handlers
