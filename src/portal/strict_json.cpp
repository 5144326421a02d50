/*
 * Parses JSON text and reads strings and integers from it without converting between types. A
 * Reader gathers the outcome of many reads: a mismatch does not stop the caller, it leaves the
 * target untouched and records a message. The caller therefore has to look at error() once its
 * reads are done, before using the values.
 */
#include "portal/strict_json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

namespace tavrin::portal::strict {

namespace json = boost::json;

std::string_view kind_name(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "bool";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "number";
        case json::kind::string:
            return "string";
        case json::kind::array:
            return "array";
        case json::kind::object:
            return "object";
    }
    return "value";
}

void Reader::mismatch(const json::value& v, std::string_view field, std::string_view type) {
    // Only the first mismatch is kept; later ones are dropped.
    if (error_) return;
    std::string what(kind_name(v));
    if (v.is_number()) what += " " + json::serialize(v);
    // A text in an integer field reads "json: cannot unmarshal string into field claims.id of type
    // int64"; only numbers have their value shown.
    error_ = "json: cannot unmarshal " + what + " into field " + std::string(field) + " of type " +
             std::string(type);
}

void Reader::read(const json::value& v, std::string& out, std::string_view field) {
    if (v.is_null()) return;
    if (!v.is_string()) return mismatch(v, field, "string");
    out.assign(v.get_string().data(), v.get_string().size());
}

void Reader::read(const json::value& v, std::int64_t& out, std::string_view field) {
    if (v.is_null()) return;
    if (v.is_int64()) {
        // The parser gives uint64 only for numbers above the int64 maximum, but a value built in
        // code may hold a small one, hence the range test on the other branch.
        out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                                      std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v.get_uint64());
    } else {
        // Fractions, exponents and out-of-range numbers do not fit an integer.
        mismatch(v, field, "int64");
    }
}

Result<json::value> parse(std::string_view text) {
    json::error_code ec;
    // The error_code overload reports malformed text through ec instead of throwing.
    json::value v = json::parse(text, ec);
    if (ec) return make_error(ec.message());
    return v;
}

}  // namespace tavrin::portal::strict
