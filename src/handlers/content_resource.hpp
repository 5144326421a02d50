// The shared steps of the public content resources. Checks run in a fixed
// order: permission, identifier, existence, body, required fields, storage.
#pragma once

#include <boost/json/array.hpp>

#include <optional>
#include <string_view>
#include <variant>

#include "db/record.hpp"
#include "handlers/common.hpp"
#include "handlers/staff_guard.hpp"
#include "http/json_body.hpp"
#include "http/router.hpp"

namespace tavrin::handlers::content {

struct Messages {
    std::string_view list_failed;
    std::string_view required;
    std::string_view insert_failed;
    std::string_view not_found;
    std::string_view save_failed;
    std::string_view delete_failed;
};

// Resource must provide:
//   using Record = ...;
//   static constexpr Messages messages;
//   static bool read(const http::JsonBody&, Record&);   // false: wrong types
//   static bool complete(const Record&);                // required fields present
template <class Resource>
struct Endpoints {
    using Record = typename Resource::Record;
    static constexpr std::uint64_t kMaxId = 4294967295u;

    // Permission, identifier and existence, in that order: the row to edit,
    // or the answer that refuses the request.
    static std::variant<Record, http::Response> locate(db::Database& db, const http::Request& req) {
        if (!isSuperAdmin(req)) return http::error(403, kForbidden);
        auto id = parse_id(req.param("id"), kMaxId);
        if (!id) return http::error(400, "Invalid ID");
        auto found = db::first<Record>(db, "id = ?", {*id});
        if (!found || !*found) return http::error(404, Resource::messages.not_found);
        return std::move(**found);
    }

    // Body, then required fields: the fields sent, or the refusal.
    static std::variant<Record, http::Response> decode(const http::Request& req) {
        auto body = http::JsonBody::parse(req);
        Record sent;
        if (!body || !Resource::read(*body, sent)) return http::error(400, "Invalid request body");
        if (!Resource::complete(sent)) return http::error(400, Resource::messages.required);
        return sent;
    }

    static http::Handler list(db::Database& db) {
        return [&db](http::Request&) {
            auto rows = db::find<Record>(db, "ORDER BY created_at desc");
            if (!rows) return http::error(500, Resource::messages.list_failed);
            boost::json::array out;
            for (auto& r : *rows) out.push_back(db::to_json(r));
            return http::data(std::move(out));
        };
    }

    static http::Handler create(db::Database& db) {
        return [&db](http::Request& req) {
            if (!isSuperAdmin(req)) return http::error(403, kForbidden);
            auto decoded = decode(req);
            if (auto* refusal = std::get_if<http::Response>(&decoded)) return std::move(*refusal);
            Record r = std::move(std::get<Record>(decoded));
            if (!db::insert(db, r)) return http::error(500, Resource::messages.insert_failed);
            return http::ok_data(db::to_json(r));
        };
    }

    static http::Handler update(db::Database& db) {
        return [&db](http::Request& req) {
            auto located = locate(db, req);
            if (auto* refusal = std::get_if<http::Response>(&located)) return std::move(*refusal);
            Record r = std::move(std::get<Record>(located));
            auto decoded = decode(req);
            if (auto* refusal = std::get_if<http::Response>(&decoded)) return std::move(*refusal);
            Resource::assign(r, std::get<Record>(decoded));
            if (!db::save(db, r)) return http::error(500, Resource::messages.save_failed);
            return http::ok_data(db::to_json(r));
        };
    }

    static http::Handler remove(db::Database& db) {
        return [&db](http::Request& req) {
            auto located = locate(db, req);
            if (auto* refusal = std::get_if<http::Response>(&located)) return std::move(*refusal);
            if (!db::remove<Record>(db, "id = ?", {std::get<Record>(located).id}))
                return http::error(500, Resource::messages.delete_failed);
            return http::ok();
        };
    }
};

}  // namespace tavrin::handlers::content
