// Student rows mirrored from the portal, from its student list or from class
// dashboards, and their batch write.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "models/classes.hpp"
#include "portal/client.hpp"

namespace tavrin::portal {

// The `students` row of a student of the portal's list.
models::Student StudentRowFromDTO(const StudentDTO& s);

// The students found in a class dashboard answer, in element order. The
// dashboard's shape varies, so the list is looked for under a few keys (see
// the .cpp); elements that do not hold a student with a numeric id are
// skipped. Fails only when the body is not JSON.
Result<std::vector<models::Student>> extractStudentsFromDashboard(std::string_view body);

// One multi-row insert; a row whose rk_id exists gets the mirrored columns
// replaced (never id or created_at). `Db` is a Database or a Connection
// inside a transaction.
template <class Db>
Status UpsertStudents(Db& db, const std::vector<models::Student>& rows);

}  // namespace tavrin::portal
