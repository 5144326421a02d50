/*
 * Answers the Wi-Fi routes by turning request fields into calls on the agent stores and the
 * returned rows into JSON. Each factory returns a lambda that holds only a reference to Services,
 * so that object must outlive the handlers. Handlers that take a body parse it first, then
 * normalize the networks, then write, so a malformed body ends in 400 before the store is touched.
 * A store call that fails ends in 500 with the store's own message.
 */
#include "handlers/network.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/policy.hpp"
#include "agent/stores.hpp"
#include "agent/unicode_text.hpp"
#include "db/record.hpp"
#include "handlers/common.hpp"
#include "http/json_body.hpp"

namespace tavrin::handlers {

namespace json = boost::json;

namespace {

constexpr std::string_view kInvalidPayload = "Invalid payload";
constexpr std::string_view kInvalidNetwork = "ssid and valid bssid are required";

// Works for whatever row type has a db::to_json overload. No rows give an empty array, not null.
template <class R>
json::array records_json(const std::vector<R>& rows) {
    json::array out;
    for (auto& r : rows) out.push_back(db::to_json(r));
    return out;
}

// Stops at the first field that fails, so ssid may already be filled when this returns false.
// Callers must drop both strings then.
bool read_network(const http::JsonBody& body, std::string& ssid, std::string& bssid) {
    return body.get("ssid", ssid) && body.get("bssid", bssid);
}

}  // namespace

http::Handler GetStudentWifiPolicyHandler(Services& s) {
    return [&s](http::Request&) {
        auto rows = agent::accepted_policy(s.db);
        if (!rows) return http::error(500, rows.error().message);
        json::array accepted;
        for (auto& w : *rows)
            accepted.push_back(json::object{{"ssid", w.ssid}, {"bssid", w.bssid}});
        // Derived from the list itself: no accepted networks gives false, one or more gives true.
        // It has to be computed before the array is moved into the answer below.
        bool enforce = !accepted.empty();
        return http::json(200, json::object{{"acceptedSsids", nullptr},
                                            {"enforce", enforce},
                                            {"accepted", std::move(accepted)}});
    };
}

http::Handler ReportWifiHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::int64_t student = 0;
        std::string ssid, bssid;
        // The order of the tests matters: body is dereferenced only after it is known to hold a
        // value.
        if (!body || !body->get("studentRkId", student) || !read_network(*body, ssid, bssid))
            return http::error(400, kInvalidPayload);
        auto n = agent::normalizeNetwork(ssid, bssid);
        // Validity is judged on the normalized network, and that same value is what gets stored,
        // not the raw text of the request.
        if (!n.valid()) return http::error(400, kInvalidNetwork);
        auto entry = agent::report_wifi(s.db, n, student);
        if (!entry) return http::error(500, entry.error().message);
        return http::ok_data(db::to_json(*entry));
    };
}

http::Handler ListWifiPoolHandler(Services& s) {
    return [&s](http::Request& req) {
        std::string q(agent::trim_space(req.query_value("q")));
        std::int64_t limit = agent::list_limit(req.query_value("limit"));
        auto rows = agent::list_wifi_pool(s.db, q, limit);
        if (!rows) return http::error(500, rows.error().message);
        // Sends back q as trimmed and limit as list_limit settled it, so the client sees the
        // values the search really used.
        return http::json(200,
                          json::object{{"data", records_json(*rows)}, {"q", q}, {"limit", limit}});
    };
}

http::Handler ListAcceptedWifisHandler(Services& s) {
    return [&s](http::Request&) {
        auto rows = agent::list_accepted(s.db);
        if (!rows) return http::error(500, rows.error().message);
        return http::data(records_json(*rows));
    };
}

http::Handler SaveAcceptedWifisHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        if (!body) return http::error(400, kInvalidPayload);
        std::vector<agent::Network> items;
        // A missing items and a null one are treated alike: both leave the vector empty and still
        // reach replace_accepted. Any other value that is not an array gives 400.
        if (body->has("items") && !body->object().at("items").is_null()) {
            const auto& v = body->object().at("items");
            if (!v.is_array()) return http::error(400, kInvalidPayload);
            for (auto& e : v.as_array()) {
                std::string ssid, bssid;
                // One bad element refuses the whole request, and since the store is called only
                // after the loop, nothing has been replaced by then. A null element is let through
                // with both strings empty.
                if (e.is_object()) {
                    if (!read_network(http::JsonBody::of(e.as_object()), ssid, bssid))
                        return http::error(400, kInvalidPayload);
                } else if (!e.is_null()) {
                    return http::error(400, kInvalidPayload);
                }
                items.push_back(agent::normalizeNetwork(ssid, bssid));
            }
        }
        auto count = agent::replace_accepted(s.db, items);
        if (!count) return http::error(500, count.error().message);
        // The count is the one the store returns, which need not equal the number of items sent.
        return http::json(200, json::object{{"ok", true}, {"count", *count}});
    };
}

http::Handler AddAcceptedWifiHandler(Services& s) {
    return [&s](http::Request& req) {
        auto body = http::JsonBody::parse(req);
        std::string ssid, bssid;
        if (!body || !read_network(*body, ssid, bssid)) return http::error(400, kInvalidPayload);
        auto n = agent::normalizeNetwork(ssid, bssid);
        if (!n.valid()) return http::error(400, kInvalidNetwork);
        auto w = agent::add_accepted(s.db, n);
        if (!w) return http::error(500, w.error().message);
        return http::ok_data(db::to_json(*w));
    };
}

http::Handler DeleteAcceptedWifiHandler(Services& s) {
    return [&s](http::Request& req) {
        auto id = parse_id(req.param("id"));
        // Zero parses as a number but is refused like unreadable text, so delete_accepted never
        // sees it.
        if (!id || *id == 0) return http::error(400, "invalid id");
        if (auto done = agent::delete_accepted(s.db, *id); !done)
            return http::error(500, done.error().message);
        return http::ok();
    };
}

}  // namespace tavrin::handlers
