/*
 * Describes two small tables keyed by name rather than by a generated id, so instances that use
 * the same name meet in the same row.
 */
#include "models/coordination.hpp"

namespace tavrin::models {

// The primary key on name is what limits a piece of work to one holder. At four bytes a character,
// 191 characters take 764 bytes, just under the old limit of 767.
const db::Table& Lease::table() {
    // 191 characters of utf8mb4 keep the key within the index limit of
    // the old row formats.
    static const db::Table t{"leases",
                             {{"name", "varchar(191)", true, {}, false, "name"},
                              {"holder", "varchar(64)", true, {}, false, "holder"},
                              {"expires_at", "datetime(6)", true, {}, false, "expiresAt"}},
                             {"name"},
                             {}};
    return t;
}

// One row per job name, so a new report replaces the previous status and no history builds up.
const db::Table& JobStatus::table() {
    static const db::Table t{"job_status",
                             {{"name", "varchar(64)", true, {}, false, "name"},
                              {"status", "text", true, {}, false, "status"},
                              {"updated_at", "datetime(6)", true, {}, false, "updatedAt"}},
                             {"name"},
                             {}};
    return t;
}

}  // namespace tavrin::models
