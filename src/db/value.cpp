/*
 * Converts database values between kinds without ever reporting a failure. The readers either
 * visit the variant or test for the kinds they treat specially and leave the rest to as_int, so a
 * change in as_int also shows in as_uint, as_bool and as_double.
 */
#include "db/value.hpp"

#include <charconv>

namespace tavrin::db {

namespace {
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Trailing text is ignored, so "12abc" gives 12. No leading digits, or a number out of range for
// T, gives 0.
template <class T>
T parse_number(const std::string& s) {
    T out{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc()) return T{};
    return out;
}
}  // namespace

std::int64_t as_int(const Value& v) {
    return std::visit(
        overloaded{[](const Null&) -> std::int64_t { return 0; }, [](std::int64_t x) { return x; },
                   [](std::uint64_t x) { return static_cast<std::int64_t>(x); },
                   [](double x) { return static_cast<std::int64_t>(x); },
                   [](bool x) -> std::int64_t { return x ? 1 : 0; },
                   [](const std::string& s) {
                       // Cuts decimal text at the dot: "12.90" is read as 12, without rounding.
                       // With no dot, substr takes the whole string.
                       auto dot = s.find('.');
                       return parse_number<std::int64_t>(s.substr(0, dot));
                   },
                   [](const Time&) -> std::int64_t { return 0; }},
        v);
}

// Handles unsigned values and text itself, since going through as_int would lose numbers above the
// signed 64-bit maximum.
std::uint64_t as_uint(const Value& v) {
    if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
    if (auto* s = std::get_if<std::string>(&v)) {
        auto dot = s->find('.');
        return parse_number<std::uint64_t>(s->substr(0, dot));
    }
    return static_cast<std::uint64_t>(as_int(v));
}

bool as_bool(const Value& v) {
    if (auto* b = std::get_if<bool>(&v)) return *b;
    // Text is compared, not parsed, so "2" is false although the integer 2 is true.
    if (auto* s = std::get_if<std::string>(&v)) return *s == "1" || *s == "true";
    return as_int(v) != 0;
}

double as_double(const Value& v) {
    if (auto* d = std::get_if<double>(&v)) return *d;
    if (auto* s = std::get_if<std::string>(&v)) {
        try {
            return std::stod(*s);
        } catch (...) {
            return 0;
        }
    }
    if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
    return static_cast<double>(as_int(v));
}

// Doubles get the six decimals of std::to_string: 0.5 becomes "0.500000".
std::string as_string(const Value& v) {
    return std::visit(overloaded{[](const Null&) { return std::string(); },
                                 [](std::int64_t x) { return std::to_string(x); },
                                 [](std::uint64_t x) { return std::to_string(x); },
                                 [](double x) { return std::to_string(x); },
                                 [](bool x) { return std::string(x ? "1" : "0"); },
                                 [](const std::string& s) { return s; },
                                 [](const Time& t) { return format_rfc3339(t); }},
                      v);
}

// Text holding a date is not parsed; it gives nullopt like other kinds.
std::optional<Time> as_time(const Value& v) {
    if (auto* t = std::get_if<Time>(&v)) return *t;
    return std::nullopt;
}

}  // namespace tavrin::db
