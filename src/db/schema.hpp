// Table descriptions: the single source for migration (DDL) and for the
// generic record mapping (column order, defaults, JSON names).
#pragma once

#include <string_view>
#include <vector>

namespace tavrin::db {

enum class JsonMode {
    normal,      // always written; an empty optional is null
    hidden,      // never written
    omit_empty,  // left out when null, 0, false or ""
};

struct Column {
    std::string_view name;
    // MySQL type as declared: "bigint unsigned", "varchar(512)", "text",
    // "boolean", "datetime(3)", "bigint".
    std::string_view type;
    bool not_null = false;
    // SQL literal of the declared default ("0", "true", "'draft'"), or empty.
    std::string_view default_value = {};
    bool auto_increment = false;
    std::string_view json = {};
    JsonMode json_mode = JsonMode::normal;
};

struct Index {
    std::string_view name;
    bool unique = false;
    std::vector<std::string_view> columns;
};

struct Table {
    std::string_view name;
    std::vector<Column> columns;
    std::vector<std::string_view> primary_key;
    std::vector<Index> indexes;

    const Column* find(std::string_view column) const {
        for (auto& c : columns)
            if (c.name == column) return &c;
        return nullptr;
    }
};

}  // namespace tavrin::db
