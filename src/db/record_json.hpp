/*
 * Writes one record field into a JSON object, choosing the form by the field's static type.
 */
#pragma once

#include <boost/json/object.hpp>

#include "db/record.hpp"

namespace tavrin::db::detail {

template <class T>
void json_value(boost::json::object& o, std::string_view key, const T& v) {
    if constexpr (is_optional<T>::value) {
        if (!v) {
            o[key] = nullptr;
        } else {
            // The inner type picks its own branch, so an optional Time still becomes text.
            json_value(o, key, *v);
        }
    } else if constexpr (std::is_same_v<T, Time>) {
        o[key] = format_rfc3339(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        o[key] = v;
    } else {
        o[key] = v;
    }
}

}  // namespace tavrin::db::detail
