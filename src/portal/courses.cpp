/*
 * Carries class courses between the portal's answers, an in-memory merge and the class_courses
 * table. qldtCourseItemsToDTO turns portal items into ClassCourseDTO, the form that the merge and
 * the upsert take and the list query gives back. An id of zero or less is dropped wherever entries
 * come in, so no such row is written from here.
 */
#include "portal/courses.hpp"

#include <unordered_map>

#include "db/record.hpp"
#include "db/update.hpp"
#include "models/classes.hpp"

namespace tavrin::portal {

template <class Db>
Status UpsertClassCourses(Db& db, std::int64_t class_rk_id,
                          const std::vector<ClassCourseDTO>& courses) {
    // Each row below must give its values in this column order. created_at is left out of the
    // update columns, so a course already stored keeps its first stamp.
    db::Upsert u{"class_courses",
                 {"created_at", "updated_at", "class_rk_id", "course_rk_id", "name", "course_code"},
                 {},
                 {"name", "course_code", "updated_at"},
                 {}};
    const Time stamp = round_ms(now());
    for (auto& c : courses)
        if (c.id > 0) u.rows.push_back({stamp, stamp, class_rk_id, c.id, c.name, c.course_code});
    auto res = db::upsert(db, u);  // nothing to do for an empty list
    if (!res) return res.error();
    return {};
}

// The template's body is in this source file, so other files can link only against the Db types
// instantiated here.
template Status UpsertClassCourses(db::Database&, std::int64_t, const std::vector<ClassCourseDTO>&);
template Status UpsertClassCourses(db::Connection&, std::int64_t,
                                   const std::vector<ClassCourseDTO>&);

Result<std::vector<ClassCourseDTO>> ListClassCourses(db::Database& db, std::int64_t class_rk_id) {
    auto rows =
        db::find<models::ClassCourse>(db, "WHERE class_rk_id = ? ORDER BY name asc", {class_rk_id});
    if (!rows) return rows.error();
    std::vector<ClassCourseDTO> out;
    out.reserve(rows->size());
    for (auto& r : *rows)
        out.push_back({r.course_rk_id, std::move(r.name), std::move(r.course_code)});
    return out;
}

std::vector<ClassCourseDTO> MergeClassCourses(const std::vector<ClassCourseDTO>& base,
                                              const std::vector<ClassCourseDTO>& extra) {
    std::vector<ClassCourseDTO> merged;
    // Maps a course id to its index in merged; an index stays valid when push_back reallocates,
    // where a pointer would not.
    std::unordered_map<std::int64_t, std::size_t> at;
    for (auto& b : base) {
        if (b.id <= 0) continue;
        if (auto it = at.find(b.id); it != at.end()) {
            merged[it->second] = b;  // of two base entries the later counts
        } else {
            at.emplace(b.id, merged.size());
            merged.push_back(b);
        }
    }
    for (auto& e : extra) {
        if (e.id <= 0) continue;
        if (auto it = at.find(e.id); it != at.end()) {
            // Base {7, "Math", "M1"} with extra {7, "", "M2"} gives {7, "Math", "M2"}: an empty
            // text never wipes a known one.
            auto& m = merged[it->second];
            if (!e.name.empty()) m.name = e.name;
            if (!e.course_code.empty()) m.course_code = e.course_code;
        } else {
            at.emplace(e.id, merged.size());
            merged.push_back(e);
        }
    }
    return merged;
}

std::vector<ClassCourseDTO> qldtCourseItemsToDTO(const std::vector<CourseItem>& items) {
    std::vector<ClassCourseDTO> out;
    for (auto& i : items)
        if (i.id > 0) out.push_back({i.id, i.name, i.course_code});
    return out;
}

}  // namespace tavrin::portal
