// Settings kept in the database rather than the environment, keyed by name.
#pragma once

#include <optional>
#include <string>

#include "core/time.hpp"
#include "db/record.hpp"

namespace tavrin::models {

struct SystemSetting {
    std::string setting_key;
    std::string setting_value;  // secrets are stored enciphered
    std::optional<Time> updated_at;

    static const db::Table& table();
    TAVRIN_FIELDS(setting_key, setting_value, updated_at)
};

}  // namespace tavrin::models
