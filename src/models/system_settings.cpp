/*
 * Describes the system_settings table, whose primary key is the setting's own name instead of a
 * generated id, so each name has at most one row and needs no further index.
 */
#include "models/system_settings.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

const db::Table& SystemSetting::table() {
    static const db::Table t{"system_settings",
                             {{"setting_key", "varchar(128)", true, {}, false, "settingKey"},
                              {"setting_value", "text", false, {}, false, "settingValue"},
                              col::updated_at()},
                             {"setting_key"},
                             {}};
    return t;
}

}  // namespace tavrin::models
