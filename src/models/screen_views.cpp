/*
 * Describes the screen_view_audit table, built on first use and shared by later callers. ended_at
 * is the one column that may be null, which is how a view still in progress is told from a
 * finished one; end_reason is required and so holds an empty string until then.
 */
#include "models/screen_views.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

const db::Table& ScreenViewAudit::table() {
    // The two-column indexes lead with the person and continue with started_at, so the views of
    // one student or one staff member can be read in time order without a separate sort.
    static const db::Table t{
        "screen_view_audit",
        {col::id(),
         {"staff_id", "bigint unsigned", true, {}, false, "staffId"},
         {"staff_email", "varchar(255)", true, {}, false, "staffEmail"},
         {"student_rk_id", "bigint", true, {}, false, "studentRkId"},
         {"client_address", "varchar(64)", true, {}, false, "clientAddress"},
         {"started_at", "datetime(3)", true, {}, false, "startedAt"},
         {"ended_at", "datetime(3)", false, {}, false, "endedAt"},
         {"end_reason", "varchar(32)", true, {}, false, "endReason"},
         {"instance_id", "varchar(64)", true, {}, false, "instanceId"}},
        {"id"},
        // Named after their leading column, as every index of the schema
        // that has no name of its own.
        {{"idx_screen_view_audit_student_rk_id", false, {"student_rk_id", "started_at"}},
         {"idx_screen_view_audit_staff_id", false, {"staff_id", "started_at"}},
         {"idx_screen_view_audit_started_at", false, {"started_at"}}}};
    return t;
}

}  // namespace tavrin::models
