/*
 * Describes two tables to the database layer: a pool of reported applications and a set of named
 * keyword lists. Neither method takes input; the description is built on the first call and the
 * same object is returned afterwards, so references to it stay valid while the program runs.
 */
#include "models/apps.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

using db::JsonMode;

// The unique index holds one row per process_key, so reports of "Chrome.EXE" and " chrome.exe"
// meet in the row keyed "chrome.exe". Nothing here normalises the key; the writer must do that
// before looking up or inserting.
const db::Table& AppPoolEntry::table() {
    static const db::Table t{
        "app_pool",
        {col::id(),
         col::created_at(),
         col::updated_at(),
         {"process_name", "varchar(255)", true, {}, false, "processName"},
         {"process_key", "varchar(255)", true, {}, false, "processKey", JsonMode::hidden},
         {"window_title", "text", false, {}, false, "windowTitle"},
         {"keyword", "varchar(100)", true, {}, false, "keyword"},
         {"hit_count", "bigint", false, "1", false, "hitCount"},
         {"last_seen_at", "datetime(3)", false, {}, false, "lastSeenAt"},
         {"last_student_rk_id",
          "bigint",
          false,
          {},
          false,
          "lastStudentRkId",
          JsonMode::omit_empty},
         {"last_class_rk_id", "bigint", false, {}, false, "lastClassRkId", JsonMode::omit_empty}},
        {"id"},
        {{"idx_app_pool_process_key", true, {"process_key"}}}};
    return t;
}

const db::Table& AppTemplate::table() {
    static const db::Table t{"app_templates",
                             {col::id(),
                              col::created_at(),
                              col::updated_at(),
                              {"name", "varchar(120)", true, {}, false, "name"},
                              {"description", "text", false, {}, false, "description"},
                              {"keywords", "text", true, {}, false, "keywords"}},
                             {"id"},
                             {}};
    return t;
}

}  // namespace tavrin::models
