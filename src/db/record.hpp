// Generic mapping between record structs and their tables.
//
// A record lists its fields in column order with TAVRIN_FIELDS and names its
// table description with `static const db::Table& table()`. Field types are
// std::int64_t, std::uint64_t, bool, std::string, Time, or std::optional of
// one of them (a real NULL when absent).
#pragma once

#include <boost/json/object.hpp>

#include <cassert>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "db/value.hpp"

#define TAVRIN_FIELDS(...)            \
    auto fields() {                   \
        return std::tie(__VA_ARGS__); \
    }                                 \
    auto fields() const {             \
        return std::tie(__VA_ARGS__); \
    }

namespace tavrin::db {

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
bool is_zero(const T& v) {
    if constexpr (is_optional<T>::value) {
        return !v.has_value();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return v.empty();
    } else if constexpr (std::is_same_v<T, Time>) {
        return v.time_since_epoch().count() == 0;
    } else {
        return v == T{};
    }
}

// Zero for "omitted when empty": an optional holding a zero value counts too.
template <class T>
bool is_empty_for_json(const T& v) {
    if constexpr (is_optional<T>::value) {
        return !v.has_value() || is_zero(*v);
    } else {
        return is_zero(v);
    }
}

template <class T>
void read_value(const Value& v, T& out) {
    if constexpr (is_optional<T>::value) {
        if (is_null(v)) {
            out.reset();
        } else {
            typename T::value_type inner{};
            read_value(v, inner);
            out = std::move(inner);
        }
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        out = as_int(v);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        out = as_uint(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = as_bool(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        out = as_string(v);
    } else if constexpr (std::is_same_v<T, Time>) {
        out = as_time(v).value_or(Time{});
    } else {
        static_assert(sizeof(T) == 0, "unsupported record field type");
    }
}

template <class T>
Value write_value(const T& v) {
    if constexpr (is_optional<T>::value) {
        return v ? write_value(*v) : Value(Null{});
    } else if constexpr (std::is_same_v<T, Time>) {
        return is_zero(v) ? Value(Null{}) : Value(v);
    } else {
        return Value(v);
    }
}

template <class T>
void json_value(boost::json::object& o, std::string_view key, const T& v);

// Sets the field to the column's declared default (an SQL literal).
template <class T>
void apply_default(std::string_view literal, T& out) {
    if constexpr (is_optional<T>::value) {
        typename T::value_type inner{};
        apply_default(literal, inner);
        out = std::move(inner);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (literal.size() >= 2 && literal.front() == '\'')
            literal = literal.substr(1, literal.size() - 2);
        out = std::string(literal);
    } else if constexpr (std::is_same_v<T, bool>) {
        out = literal == "true" || literal == "1";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        out = std::stoll(std::string(literal));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        out = std::stoull(std::string(literal));
    }
}

template <class Tuple, class F, std::size_t... I>
void for_each_field(Tuple&& t, F&& f, std::index_sequence<I...>) {
    (f(I, std::get<I>(t)), ...);
}

template <class R, class F>
void for_each_field(R& r, F&& f) {
    auto t = r.fields();
    constexpr auto n = std::tuple_size_v<decltype(t)>;
    assert(n == R::table().columns.size());
    for_each_field(t, f, std::make_index_sequence<n>{});
}

std::string select_list(const Table& t);
std::string quote_ident(std::string_view name);
bool is_auto_timestamp(std::string_view column);

}  // namespace detail

// Fills a record from a result row whose columns are the table's, in order.
template <class R>
R from_row(const std::vector<Value>& row) {
    R r;
    detail::for_each_field(r, [&](std::size_t i, auto& field) {
        if (i < row.size()) detail::read_value(row[i], field);
    });
    return r;
}

// The record as a JSON object: JSON names in column order, hidden columns
// left out, "omitted when empty" columns left out when empty.
template <class R>
boost::json::object to_json(const R& r) {
    boost::json::object o;
    const Table& t = R::table();
    detail::for_each_field(r, [&](std::size_t i, const auto& field) {
        const Column& c = t.columns[i];
        if (c.json_mode == JsonMode::hidden) return;
        if (c.json_mode == JsonMode::omit_empty && detail::is_empty_for_json(field)) return;
        detail::json_value(o, c.json, field);
    });
    return o;
}

// SELECT <all columns> FROM <table> <tail>; `tail` is code-written SQL
// ("WHERE email = ? ORDER BY id") whose values are bound from `params`.
template <class R, class Db>
Result<std::vector<R>> find(Db& db, std::string_view tail = {}, const Params& params = {}) {
    std::string sql = "SELECT " + detail::select_list(R::table()) + " FROM " +
                      detail::quote_ident(R::table().name);
    if (!tail.empty()) {
        sql += ' ';
        sql += tail;
    }
    auto rows = db.query(sql, params);
    if (!rows) return rows.error();
    std::vector<R> out;
    out.reserve(rows->rows.size());
    for (auto& row : rows->rows) out.push_back(from_row<R>(row));
    return out;
}

// The first row matching `where` (e.g. "email = ?"), ordered by the primary key.
template <class R, class Db>
Result<std::optional<R>> first(Db& db, std::string_view where, const Params& params = {}) {
    std::string tail;
    if (!where.empty()) tail = "WHERE " + std::string(where) + " ";
    tail += "ORDER BY ";
    bool firstcol = true;
    for (auto pk : R::table().primary_key) {
        if (!firstcol) tail += ", ";
        tail += detail::quote_ident(pk);
        firstcol = false;
    }
    tail += " LIMIT 1";
    auto rows = find<R>(db, tail, params);
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<R>{};
    return std::optional<R>(std::move(rows->front()));
}

// Inserts the record. Zero values of columns that declare a default take the
// default (also in the record); empty created_at/updated_at take the current
// time; a zero auto-increment key is generated and written back.
template <class R, class Db>
Status insert(Db& db, R& r) {
    const Table& t = R::table();
    std::string cols, marks;
    Params params;
    Time stamp = round_ms(now());
    std::size_t generated = static_cast<std::size_t>(-1);
    detail::for_each_field(r, [&](std::size_t i, auto& field) {
        const Column& c = t.columns[i];
        if (c.auto_increment && detail::is_zero(field)) {
            generated = i;
            return;
        }
        if (detail::is_auto_timestamp(c.name) && detail::is_zero(field)) {
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::optional<Time>> ||
                          std::is_same_v<std::decay_t<decltype(field)>, Time>)
                field = stamp;
        }
        if (!c.default_value.empty() && detail::is_zero(field))
            detail::apply_default(c.default_value, field);
        if (!cols.empty()) {
            cols += ", ";
            marks += ", ";
        }
        cols += detail::quote_ident(c.name);
        marks += '?';
        params.push_back(detail::write_value(field));
    });
    std::string sql =
        "INSERT INTO " + detail::quote_ident(t.name) + " (" + cols + ") VALUES (" + marks + ")";
    auto res = db.exec(sql, params);
    if (!res) return res.error();
    if (generated != static_cast<std::size_t>(-1)) {
        detail::for_each_field(r, [&](std::size_t i, auto& field) {
            if (i == generated) detail::read_value(Value(res->last_insert_id), field);
        });
    }
    return {};
}

// Writes every column of an existing row (found by its primary key) as the
// record holds it, zero values included; updated_at becomes the current time.
template <class R, class Db>
Status save(Db& db, R& r) {
    const Table& t = R::table();
    std::string sets;
    Params params, keys;
    std::string where;
    Time stamp = round_ms(now());
    detail::for_each_field(r, [&](std::size_t i, auto& field) {
        const Column& c = t.columns[i];
        bool is_key = false;
        for (auto pk : t.primary_key) is_key = is_key || pk == c.name;
        if (is_key) {
            if (!where.empty()) where += " AND ";
            where += detail::quote_ident(c.name) + " = ?";
            keys.push_back(detail::write_value(field));
            return;
        }
        if (c.name == "updated_at") {
            if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::optional<Time>> ||
                          std::is_same_v<std::decay_t<decltype(field)>, Time>)
                field = stamp;
        }
        if (!sets.empty()) sets += ", ";
        sets += detail::quote_ident(c.name) + " = ?";
        params.push_back(detail::write_value(field));
    });
    params.insert(params.end(), keys.begin(), keys.end());
    std::string sql = "UPDATE " + detail::quote_ident(t.name) + " SET " + sets + " WHERE " + where;
    auto res = db.exec(sql, params);
    if (!res) return res.error();
    return {};
}

// Deletes rows matching `where`; gives the number of rows deleted.
template <class R, class Db>
Result<std::uint64_t> remove(Db& db, std::string_view where, const Params& params) {
    std::string sql =
        "DELETE FROM " + detail::quote_ident(R::table().name) + " WHERE " + std::string(where);
    auto res = db.exec(sql, params);
    if (!res) return res.error();
    return res->affected_rows;
}

}  // namespace tavrin::db

#include "db/record_json.hpp"
