// The classes and students mirrored from the portal as staff browse them:
// counters, filtered pages, one class's members, and the studying switch
// with its two preconditions. Knows nothing of HTTP: refusals are values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"
#include "db/database.hpp"
#include "models/classes.hpp"

namespace tavrin::directory {

struct Paging {
    std::int64_t page = 1;
    std::int64_t page_size = 20;
};

// `page` and `pageSize` query texts; a text that does not read as an integer,
// or is 0 or less, takes the default. No upper bound.
Paging ReadPaging(std::string_view page, std::string_view page_size);

struct Stats {
    std::int64_t total_classes = 0;
    std::int64_t active_classes = 0;
    std::int64_t total_students = 0;
};
// Each count that fails reads 0.
Stats ReadStats(db::Database& db);

struct ClassFilter {
    std::optional<std::int64_t> system_rk_id;
    std::string q;  // trimmed; matched as "%q%" (% and _ keep their meaning)
    bool studying_only = false;
};
// From the query texts: an unreadable systemRkId is ignored; studyingOnly is
// on only for exactly "1" or "true".
ClassFilter ReadClassFilter(std::optional<std::string_view> system_rk_id, std::string_view q,
                            std::string_view studying_only);

template <class Row>
struct PageOf {
    std::vector<Row> rows;
    std::int64_t total = 0;
};

// Errors carry the texts staff see ("Failed to count classes: ...").
Result<PageOf<models::Class>> ListClasses(db::Database& db, const ClassFilter& f, const Paging& p);
Result<PageOf<models::Student>> ListStudents(db::Database& db, std::string_view q, const Paging& p);
// The class's members that have a students row, ordered by full name.
Result<std::vector<models::Student>> ListClassStudents(db::Database& db, std::int64_t class_rk_id);

enum class StudyingRefusal {
    not_found,
    no_allowed_apps,
    out_of_hours,
    lookup_failed,  // detail: the error's text
    save_failed,    // detail: the error's text
};
struct StudyingRefused {
    StudyingRefusal reason;
    std::string detail;
};

// Switches the class's studying flag. Switching on needs a non-blank list of
// allowed applications and `at` inside one of the class's slots (active or
// not). Writes only is_studying; gives the row as stored afterwards.
std::variant<models::Class, StudyingRefused> SetClassStudying(db::Database& db,
                                                              std::int64_t class_rk_id, bool on,
                                                              Time at);

}  // namespace tavrin::directory
