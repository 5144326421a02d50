// The local copy of each class's courses, kept so that staff can pick a
// course for a timetable slot while the portal is unreachable. Stored
// courses are never deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "portal/client.hpp"

namespace tavrin::portal {

struct ClassCourseDTO {
    std::int64_t id = 0;  // the course's portal identifier
    std::string name;
    std::string course_code;
};

// One multi-row insert-or-update of the entries with id > 0; an existing
// (class, course) gets name and code replaced. `Db` is a Database or a
// Connection inside a transaction.
template <class Db>
Status UpsertClassCourses(Db& db, std::int64_t class_rk_id,
                          const std::vector<ClassCourseDTO>& courses);

// The stored courses of a class ordered by name.
Result<std::vector<ClassCourseDTO>> ListClassCourses(db::Database& db, std::int64_t class_rk_id);

// `base` with `extra` folded in by id: a known id takes the extra's non-empty
// name and code, an unknown one is added. Entries with id <= 0 are dropped.
// The order of the result is not significant.
std::vector<ClassCourseDTO> MergeClassCourses(const std::vector<ClassCourseDTO>& base,
                                              const std::vector<ClassCourseDTO>& extra);

// The portal's items with id > 0, in their order.
std::vector<ClassCourseDTO> qldtCourseItemsToDTO(const std::vector<CourseItem>& items);

}  // namespace tavrin::portal
