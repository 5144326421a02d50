// Applications that the agents blocked, and reusable allowed-app lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

// One row per process key, however the process name was spelt in reports.
struct AppPoolEntry {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::string process_name;
    std::string process_key;  // trimmed, lower-case process name
    std::string window_title;
    std::string keyword;
    std::int64_t hit_count = 0;
    std::optional<Time> last_seen_at;
    // 0 when the report named no student or no class.
    std::int64_t last_student_rk_id = 0;
    std::int64_t last_class_rk_id = 0;

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, process_name, process_key, window_title, keyword,
                  hit_count, last_seen_at, last_student_rk_id, last_class_rk_id)
};

struct AppTemplate {
    std::uint64_t id = 0;
    std::optional<Time> created_at;
    std::optional<Time> updated_at;
    std::string name;
    std::string description;
    std::string keywords;  // comma-separated

    static const db::Table& table();
    TAVRIN_FIELDS(id, created_at, updated_at, name, description, keywords)
};

}  // namespace tavrin::models
