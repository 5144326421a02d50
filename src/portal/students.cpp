/*
 * Builds Student rows from two portal sources and writes them in one batch. StudentRowFromDTO
 * takes entries already decoded by the strict rules, while extractStudentsFromDashboard walks raw
 * JSON leniently, skipping what it cannot use. Both give the same row type, which UpsertStudents
 * writes keyed by the portal's id in rk_id.
 */
#include "portal/students.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cmath>

#include "db/update.hpp"
#include "portal/avatar.hpp"
#include "portal/qldt.hpp"
#include "portal/strict_json.hpp"

namespace tavrin::portal {

namespace json = boost::json;
using models::Student;

models::Student StudentRowFromDTO(const StudentDTO& s) {
    Student row;
    row.rk_id = s.id;
    row.student_code = s.student_code;
    row.full_name = s.full_name;
    row.email = s.email;
    row.phone = s.phone;
    row.gender = s.gender;
    row.status = s.status;
    row.location = s.location;
    // An absent or empty date, or one that is not a real calendar day, leaves the column unset
    // rather than failing the row.
    if (s.date_of_birth && !s.date_of_birth->empty())
        row.date_of_birth = ParsePortalDate(*s.date_of_birth);
    if (s.avatar) {
        auto url = NormalizeAvatarURL(*s.avatar);
        // An avatar that normalizes to nothing is left unset, not stored as empty text.
        if (!url.empty()) row.avatar = std::move(url);
    }
    if (s.system) {
        row.system_id = s.system->id;
        row.system_name = s.system->name;
    }
    return row;
}

namespace {

// The order is a precedence: when several keys hold arrays the earlier one is used, and a key
// holding anything else is passed over.
constexpr std::string_view kListKeys[] = {"studentsInClass", "students", "rows", "items"};

// The first of the list keys whose value is an array (even an empty one).
const json::array* first_list(const json::object& o) {
    for (auto key : kListKeys)
        if (auto* v = o.if_contains(key); v && v->is_array()) return &v->get_array();
    return nullptr;
}

// A JSON number with its fraction dropped; anything else is 0.
std::int64_t whole_number(const json::value& v) {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return static_cast<std::int64_t>(v.get_uint64());
    if (v.is_double()) {
        // trunc drops the fraction towards zero: 12.9 gives 12 and -12.9 gives -12.
        double d = std::trunc(v.get_double());
        // Converting a double outside the int64 range is undefined behaviour, so the bounds sit
        // just inside it. Written as a negation, the test also turns away NaN.
        if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
        return static_cast<std::int64_t>(d);
    }
    return 0;
}

// A missing key, a null and a value of another type all give empty text; unlike the strict reader,
// none of them is an error.
std::string text_of(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v || !v->is_string()) return {};
    return std::string(v->get_string());
}

}  // namespace

Result<std::vector<Student>> extractStudentsFromDashboard(std::string_view body) {
    auto parsed = strict::parse(body);
    if (!parsed) return parsed.error();

    // Points into parsed, which must stay alive and unchanged until the loop below has finished.
    const json::array* list = nullptr;
    if (parsed->is_object()) {
        const auto& top = parsed->get_object();
        // The list may be the "data" array itself, or sit under one of the list keys inside a
        // "data" object.
        if (auto* data = top.if_contains("data")) {
            if (data->is_array())
                list = &data->get_array();
            else if (data->is_object())
                list = first_list(data->get_object());
        }
        // An empty list under "data" does not settle the matter: {"data": [], "students": [...]}
        // takes the students. If the top level has no list either, the pointer becomes null and
        // the result is empty.
        if (!list || list->empty()) list = first_list(top);
    } else if (parsed->is_array()) {
        list = &parsed->get_array();
    }

    std::vector<Student> out;
    if (!list) return out;
    for (auto& element : *list) {
        if (!element.is_object()) continue;
        // Each element wraps its student in a "student" object; fields beside that object are not
        // read.
        auto* inner_v = element.get_object().if_contains("student");
        if (!inner_v || !inner_v->is_object()) continue;
        const auto& s = inner_v->get_object();
        Student row;
        if (auto* id = s.if_contains("id")) row.rk_id = whole_number(*id);
        // whole_number gives 0 for an id that is missing, null or text such as "17", so those
        // elements are skipped along with a real 0.
        if (row.rk_id == 0) continue;
        row.student_code = text_of(s, "studentCode");
        row.full_name = text_of(s, "fullName");
        row.email = text_of(s, "email");
        // An empty phone stays unset, so the row does not tell a missing phone from an empty one.
        if (auto phone = text_of(s, "phone"); !phone.empty()) row.phone = std::move(phone);
        if (auto dob = text_of(s, "dateOfBirth"); !dob.empty())
            row.date_of_birth = ParsePortalDate(dob);
        if (auto* g = s.if_contains("gender")) row.gender = whole_number(*g);
        row.status = text_of(s, "status");
        row.location = text_of(s, "location");
        if (auto avatar = PickAvatarFromMap(&s); !avatar.empty()) row.avatar = std::move(avatar);
        if (auto* sys = s.if_contains("system"); sys && sys->is_object()) {
            const auto& so = sys->get_object();
            std::int64_t sid = 0;
            if (auto* idv = so.if_contains("id")) sid = whole_number(*idv);
            // The system's id and name are set together or not at all; a name without a positive
            // id is ignored.
            if (sid > 0) {
                row.system_id = sid;
                row.system_name = text_of(so, "name");
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

template <class Db>
Status UpsertStudents(Db& db, const std::vector<Student>& rows) {
    // Returns before any statement is built, so an empty batch counts as success.
    if (rows.empty()) return {};
    // The update columns are the same for every row, so a field left unset in a row replaces the
    // stored value too.
    db::Upsert u{
        "students",
        {"created_at", "updated_at", "rk_id", "student_code", "full_name", "phone", "email",
         "date_of_birth", "gender", "status", "location", "avatar", "system_id", "system_name"},
        {},
        {"student_code", "full_name", "phone", "email", "date_of_birth", "gender", "status",
         "location", "avatar", "system_id", "system_name", "updated_at"},
        {}};
    // One stamp serves the whole batch, so a new row starts with created_at equal to updated_at.
    const Time stamp = round_ms(now());
    u.rows.reserve(rows.size());
    for (auto& r : rows) {
        // The values follow the column list above by position; a new column has to be added at the
        // same place in both, and to the update columns if it is mirrored.
        u.rows.push_back({stamp, stamp, r.rk_id, r.student_code, r.full_name, db::to_value(r.phone),
                          r.email, db::to_value(r.date_of_birth), db::to_value(r.gender),
                          db::to_value(r.status), db::to_value(r.location), db::to_value(r.avatar),
                          db::to_value(r.system_id), db::to_value(r.system_name)});
    }
    auto res = db::upsert(db, u);
    if (!res) return res.error();
    return {};
}

// The body is visible only in this file, so each Db type that callers use needs its instantiation
// here.
template Status UpsertStudents(db::Database&, const std::vector<Student>&);
template Status UpsertStudents(db::Connection&, const std::vector<Student>&);

}  // namespace tavrin::portal
