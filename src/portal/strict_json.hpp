// Strict reading of decoded JSON into typed fields, the way the portal's
// answers are specified: a missing key or null leaves the field as it is, a
// value of another JSON type records the first error and the caller fails.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tavrin::portal::strict {

class Reader {
  public:
    // The first type mismatch met, if any.
    const std::optional<std::string>& error() const { return error_; }

    void read(const boost::json::value& v, std::string& out, std::string_view field);
    void read(const boost::json::value& v, std::int64_t& out, std::string_view field);

    template <class T>
    void read(const boost::json::value& v, std::optional<T>& out, std::string_view field) {
        if (v.is_null()) {
            out.reset();
            return;
        }
        T inner = out ? std::move(*out) : T{};
        read(v, inner, field);
        out = std::move(inner);
    }

    template <class T>
    void read(const boost::json::value& v, std::vector<T>& out, std::string_view field) {
        if (v.is_null()) return;
        if (!v.is_array()) return mismatch(v, field, "array");
        out.clear();
        out.reserve(v.get_array().size());
        for (auto& e : v.get_array()) {
            T item{};
            read(e, item, field);
            out.push_back(std::move(item));
        }
    }

    // Structs: `fields(object)` reads the keys it knows. Gives false (after
    // recording the mismatch) when the value is neither null nor an object.
    template <class T, class F>
    void read_object(const boost::json::value& v, T& out, std::string_view field, F&& fields) {
        if (v.is_null()) return;
        if (!v.is_object()) return mismatch(v, field, "object");
        fields(v.get_object(), out);
    }

    // Reads `key` of `o` when present.
    template <class T>
    void key(const boost::json::object& o, std::string_view k, T& out, std::string_view field) {
        if (auto* v = o.if_contains(k)) read(*v, out, field);
    }

    // Reads `key` of `o` into an optional struct when present: null clears
    // it, anything else is read (as `read_object`) over what it holds.
    template <class T, class F>
    void key_object(const boost::json::object& o, std::string_view k, std::optional<T>& out,
                    std::string_view field, F&& fields) {
        auto* v = o.if_contains(k);
        if (!v) return;
        if (v->is_null()) return out.reset();
        T inner = out ? std::move(*out) : T{};
        read_object(*v, inner, field, std::forward<F>(fields));
        out = std::move(inner);
    }

    void mismatch(const boost::json::value& v, std::string_view field, std::string_view type);

  private:
    std::optional<std::string> error_;
};

// The JSON kind of a value as decoders name it: "number", "string", ...
std::string_view kind_name(const boost::json::value& v);

// Parses text into a value; the parser's message on failure.
Result<boost::json::value> parse(std::string_view text);

}  // namespace tavrin::portal::strict
