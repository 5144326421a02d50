// A value bound to or read from a prepared statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/time.hpp"

namespace tavrin::db {

struct Null {
    bool operator==(const Null&) const = default;
};

using Value = std::variant<Null, std::int64_t, std::uint64_t, double, bool, std::string, Time>;
using Params = std::vector<Value>;

inline bool is_null(const Value& v) {
    return std::holds_alternative<Null>(v);
}

// Lenient readers for result columns: a NULL (or a value of another kind)
// gives the zero value. Integers accept any integral kind and decimal text.
std::int64_t as_int(const Value& v);
std::uint64_t as_uint(const Value& v);
bool as_bool(const Value& v);
double as_double(const Value& v);
std::string as_string(const Value& v);
std::optional<Time> as_time(const Value& v);

template <class T>
Value to_value(const std::optional<T>& v) {
    return v ? Value(*v) : Value(Null{});
}
inline Value to_value(const char* s) {
    return Value(std::string(s));
}
inline Value to_value(int v) {
    return Value(static_cast<std::int64_t>(v));
}
template <class T>
Value to_value(const T& v) {
    return Value(v);
}

}  // namespace tavrin::db
