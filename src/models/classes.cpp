/*
 * Describes the tables for classes, students and the records attached to them. Class and Student
 * have their own generated id, but the other tables refer to them through class_rk_id and
 * student_rk_id, which hold portal identifiers. Joining those columns to id instead of rk_id would
 * match unrelated rows. Each description is a local static built on the first call, so its address
 * stays fixed and can be kept in a list of tables.
 */
#include "models/classes.hpp"

#include "models/columns.hpp"

namespace tavrin::models {

// The unique index on rk_id stops the same portal class from being stored twice under different
// ids. The specialisation and system columns must stay nullable, because the struct keeps their
// absence apart from 0 and "". The name, code and type columns are nullable too, but map to plain
// strings, which cannot express that difference.
const db::Table& Class::table() {
    static const db::Table t{
        "classes",
        {col::id(),
         col::created_at(),
         col::updated_at(),
         {"rk_id", "bigint", true, {}, false, "rkId"},
         {"name", "varchar(512)", false, {}, false, "name"},
         {"class_code", "varchar(128)", false, {}, false, "classCode"},
         {"type", "varchar(64)", false, {}, false, "type"},
         {"student_count", "bigint", false, "0", false, "studentCount"},
         {"specialize_rk_id", "bigint", false, {}, false, "specializeRkId"},
         {"specialize_name", "varchar(255)", false, {}, false, "specializeName"},
         {"system_rk_id", "bigint", false, {}, false, "systemRkId"},
         {"system_code", "varchar(64)", false, {}, false, "systemCode"},
         {"system_name", "varchar(512)", false, {}, false, "systemName"},
         {"is_studying", "boolean", false, "false", false, "isStudying"}},
        {"id"},
        {{"idx_classes_rk_id", true, {"rk_id"}},
         {"idx_classes_system_rk_id", false, {"system_rk_id"}},
         {"idx_classes_is_studying", false, {"is_studying"}}}};
    return t;
}

// Only rk_id is unique. The indexes on code, name and email merely speed up searches, so two
// students may share a full name or an email, and a lookup by one of these can return several
// rows.
const db::Table& Student::table() {
    static const db::Table t{"students",
                             {col::id(),
                              col::created_at(),
                              col::updated_at(),
                              {"rk_id", "bigint", true, {}, false, "rkId"},
                              {"student_code", "varchar(64)", false, {}, false, "studentCode"},
                              {"full_name", "varchar(255)", false, {}, false, "fullName"},
                              {"phone", "varchar(32)", false, {}, false, "phone"},
                              {"email", "varchar(255)", false, {}, false, "email"},
                              {"date_of_birth", "datetime(3)", false, {}, false, "dateOfBirth"},
                              {"gender", "bigint", false, {}, false, "gender"},
                              {"status", "varchar(64)", false, {}, false, "status"},
                              {"location", "varchar(32)", false, {}, false, "location"},
                              {"system_id", "bigint", false, {}, false, "systemId"},
                              {"system_name", "varchar(255)", false, {}, false, "systemName"},
                              {"avatar", "varchar(512)", false, {}, false, "avatar"}},
                             {"id"},
                             {{"idx_students_rk_id", true, {"rk_id"}},
                              {"idx_students_student_code", false, {"student_code"}},
                              {"idx_students_full_name", false, {"full_name"}},
                              {"idx_students_email", false, {"email"}}}};
    return t;
}

// The pair itself is the primary key, so there is no separate id and adding student 7 to class 3
// twice is rejected. That key starts with the class; finding the classes of a student needs the
// index on student_rk_id.
const db::Table& ClassStudent::table() {
    static const db::Table t{"class_students",
                             {{"class_rk_id", "bigint", true, {}, false, "classRkId"},
                              {"student_rk_id", "bigint", true, {}, false, "studentRkId"}},
                             {"class_rk_id", "student_rk_id"},
                             {{"idx_class_students_class_rk_id", false, {"class_rk_id"}},
                              {"idx_class_students_student_rk_id", false, {"student_rk_id"}}}};
    return t;
}

// The index is not unique, so a class may have several rows for the same day and period. The
// column defaults, period 1 and active, apply only when an insert leaves those columns out. A new
// ClassSchedule object starts with period 0 and is_active false, so code that fills one must set
// both.
const db::Table& ClassSchedule::table() {
    static const db::Table t{"class_schedules",
                             {col::id(),
                              {"class_rk_id", "bigint", true, {}, false, "classRkId"},
                              {"day_of_week", "bigint", true, {}, false, "dayOfWeek"},
                              {"period", "bigint", true, "1", false, "period"},
                              {"start_time", "varchar(8)", true, {}, false, "startTime"},
                              {"end_time", "varchar(8)", true, {}, false, "endTime"},
                              {"course_id", "bigint", true, {}, false, "courseId"},
                              {"course_name", "varchar(512)", true, {}, false, "courseName"},
                              {"is_active", "boolean", true, "true", false, "isActive"}},
                             {"id"},
                             {{"idx_class_schedules_class_rk_id", false, {"class_rk_id"}}}};
    return t;
}

// A course may appear under many classes but once in each: (3, 10) and (4, 10) can coexist, while
// a second (3, 10) is rejected. The index starts with the class, so it also serves listing the
// courses of one class.
const db::Table& ClassCourse::table() {
    static const db::Table t{"class_courses",
                             {col::id(),
                              col::created_at(),
                              col::updated_at(),
                              {"class_rk_id", "bigint", true, {}, false, "classRkId"},
                              {"course_rk_id", "bigint", true, {}, false, "courseRkId"},
                              {"name", "varchar(512)", false, {}, false, "name"},
                              {"course_code", "varchar(128)", false, {}, false, "courseCode"}},
                             {"id"},
                             {{"uq_class_course", true, {"class_rk_id", "course_rk_id"}}}};
    return t;
}

// The class identifier is the primary key, so a class has at most one keyword list. MySQL stores a
// non-zero value in an auto-increment column as given, but by default replaces 0 with a generated
// number. A row written with class_rk_id left at 0 would therefore land under an unrelated key.
const db::Table& ClassAllowedApp::table() {
    static const db::Table t{"class_allowed_apps",
                             {{"class_rk_id", "bigint", true, {}, true, "classRkId"},
                              {"keywords", "text", false, {}, false, "keywords"}},
                             {"class_rk_id"},
                             {}};
    return t;
}

}  // namespace tavrin::models
