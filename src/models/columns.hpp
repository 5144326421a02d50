// Column descriptions shared by many tables.
#pragma once

#include "db/schema.hpp"

namespace tavrin::models::col {

// The second true marks the column auto-increment; the table must still name "id" as its primary
// key.
inline db::Column id() {
    return {"id", "bigint unsigned", true, {}, true, "id"};
}
inline db::Column created_at() {
    return {"created_at", "datetime(3)", false, {}, false, "createdAt"};
}
// Nullable and without a default, so the database supplies no time itself.
inline db::Column updated_at() {
    return {"updated_at", "datetime(3)", false, {}, false, "updatedAt"};
}

}  // namespace tavrin::models::col
